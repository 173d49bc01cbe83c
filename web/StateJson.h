#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "web/WebState.h"

// The state as the page's script and the API's clients read it: the whole of it, and one socket
// ('a' to 'd'). Times in ms since the epoch or null, program names or null;
// the fields in the order the documentation gives them.
nlohmann::ordered_json StateJson(const TWebState& State);
nlohmann::ordered_json SocketJson(const TWebState& State, char Socket);

// The JSON's text; anything that is not UTF-8 (it never should be) replaced, not thrown about.
std::string JsonText(const nlohmann::ordered_json& Json);

// {"error":Code,"message":Message}
std::string ErrorJson(const std::string& Code, const std::string& Message);
