#pragma once

#include <string>
#include <utility>
#include <vector>

#include "web/HttpServer.h"

// The checks every request passes before any route sees it, and the headers every answer carries.
// - Host: one of the names the service answers to, so that a page of another site whose name was
//   made to resolve to this machine (DNS rebinding) is refused (421): the loopback names, the
//   listen address, the address the client reached, this machine's name and the --server-name
//   names, each with or without a port.
// - Origin and Sec-Fetch-Site of a POST: the page's own, so that no other site can make a
//   browser press (403). A POST with neither is taken on the strength of its form token or its
//   content type, which the routes check.
class TRequestChecks {
public:
    TRequestChecks(const std::string& ListenAddress, const std::vector<std::string>& ServerNames, bool Tls);

    bool HostAllowed(const THttpRequest& Request) const;
    bool OriginAllowed(const THttpRequest& Request) const;
    // Whether the request carries either header: a browser that sends neither is judged by the
    // form token alone.
    static bool SaysWhereFrom(const THttpRequest& Request);

    // Content-Security-Policy and the rest: on every answer of the service.
    static const std::vector<std::pair<std::string, std::string>>& SecurityHeaders();

private:
    // The Host header's name, lower case, without its port ("[::1]" with its brackets); empty when
    // it is no host[:port] at all.
    static std::string HostName(const std::string& Host);

    std::vector<std::string> Names;
    std::string Scheme;
};
