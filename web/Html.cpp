/*
 * Prepares values for a page: text is escaped character by character, and times are worded in the
 * server's local zone.
 */
#include "web/Html.h"

#include <array>
#include <cstdio>
#include <ctime>

std::string EscapeHtml(std::string_view Text)
{
    std::string Out;
    Out.reserve(Text.size());
    // Input is read once and never rescanned, so the & of a reference just written is not escaped
    // again.
    for (char Character : Text) {
        switch (Character) {
        case '&': Out += "&amp;"; break;
        case '<': Out += "&lt;"; break;
        case '>': Out += "&gt;"; break;
        case '"': Out += "&quot;"; break;
        case '\'': Out += "&#39;"; break;
        default: Out += Character;
        }
    }
    return Out;
}

namespace {

// Broken-down local time of Ms; -1 gives second -1, not 0.
std::tm LocalTime(int64_t Ms)
{
    // Floor, so that a time before the epoch does not round up into the next minute.
    std::time_t Seconds = static_cast<std::time_t>(Ms >= 0 ? Ms / 1000 : (Ms - 999) / 1000);
    std::tm Local{};
    localtime_r(&Seconds, &Local);
    return Local;
}

} // namespace

std::string FormatClock(int64_t Ms, int64_t NowMs)
{
    static constexpr std::array<const char*, 12> Months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm When = LocalTime(Ms);
    std::tm Now = LocalTime(NowMs);
    char Text[32];
    // tm_yday starts again each year, so without the year test the same day of another year would
    // show no date.
    if (When.tm_year == Now.tm_year && When.tm_yday == Now.tm_yday)
        std::snprintf(Text, sizeof Text, "%02d:%02d", When.tm_hour, When.tm_min);
    else
        std::snprintf(Text, sizeof Text, "%d %s %02d:%02d", When.tm_mday, Months[static_cast<size_t>(When.tm_mon)],
                      When.tm_hour, When.tm_min);
    return Text;
}
