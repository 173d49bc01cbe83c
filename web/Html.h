#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Text for an HTML element or a quoted attribute: & < > " ' as character references. Everything
// the pages show that is not their own (program names from the record, a board's problem) passes
// through it.
std::string EscapeHtml(std::string_view Text);

// A time (ms since the epoch) as the server's local clock shows it: "14:30" on the local day of
// NowMs, "5 Jan 14:30" on any other.
std::string FormatClock(int64_t Ms, int64_t NowMs);
