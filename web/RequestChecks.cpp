/*
 * Decides from a request's headers whether it was meant for this service and came from its own
 * pages. The constructor collects the accepted host names once, in a normal form; each request's
 * Host is brought to the same form, so that plain string comparison is enough. The origin check
 * compares against the Host header as sent, so it means something only once HostAllowed has
 * accepted that header.
 */
#include "web/RequestChecks.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "web/AsciiLower.h"

namespace {

// An IPv6 literal as a Host header carries it: in brackets.
std::string AsHostName(const std::string& Address)
{
    in6_addr V6{};
    // Parsing and printing again gives one spelling for each address: "0:0:0:0:0:0:0:1" becomes
    // "[::1]". Other names are only put in lower case.
    if (inet_pton(AF_INET6, Address.c_str(), &V6) == 1) {
        char Text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &V6, Text, sizeof Text);
        return "[" + std::string(Text) + "]";
    }
    return Lower(Address);
}

// At least one digit and at most five, the length of the largest port, 65535; the value itself is
// not checked.
bool AllDigits(const std::string& Text)
{
    return !Text.empty() && Text.size() <= 5 &&
           std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; });
}

} // namespace

TRequestChecks::TRequestChecks(const std::string& ListenAddress, const std::vector<std::string>& ServerNames, bool Tls)
    : Scheme(Tls ? "https://" : "http://")
{
    Names = {"localhost", "127.0.0.1", "[::1]"};
    Names.push_back(AsHostName(ListenAddress));
    for (const auto& Name : ServerNames) {
        Names.push_back(AsHostName(Name));
    }
    char Machine[HOST_NAME_MAX + 1] = "";
    if (gethostname(Machine, sizeof Machine) == 0 && Machine[0] != '\0') {
        // gethostname need not terminate a name it had to cut, so the last byte is set before the
        // buffer is read as a string.
        Machine[HOST_NAME_MAX] = '\0';
        Names.push_back(Lower(Machine));
        Names.push_back(Lower(Machine) + ".local");
    }
}

std::string TRequestChecks::HostName(const std::string& Host)
{
    std::string Name = Host;
    std::string Port;
    // An IPv6 literal is full of colons, so it is handled by its brackets before any search for a
    // port.
    if (!Name.empty() && Name.front() == '[') {
        const size_t Close = Name.find(']');
        if (Close == std::string::npos) {
            return "";
        }
        const std::string Rest = Name.substr(Close + 1);
        Name = Name.substr(0, Close + 1);
        if (!Rest.empty()) {
            if (Rest.front() != ':') {
                return "";
            }
            Port = Rest.substr(1);
            if (!AllDigits(Port)) {
                return "";
            }
        }
        // Brackets must hold a real IPv6 address, which is then respelled as the stored names are:
        // "[0:0:0:0:0:0:0:1]:8080" gives "[::1]".
        in6_addr V6{};
        const std::string Inner = Name.substr(1, Name.size() - 2);
        return inet_pton(AF_INET6, Inner.c_str(), &V6) == 1 ? AsHostName(Inner) : "";
    }
    const size_t Colon = Name.find(':');
    if (Colon != std::string::npos) {
        Port = Name.substr(Colon + 1);
        Name = Name.substr(0, Colon);
        // Also refuses "localhost:", whose port is empty, and a bare "::1", where all after the
        // first colon would be the port.
        if (!AllDigits(Port)) {
            return "";
        }
    }
    return Lower(Name);
}

bool TRequestChecks::HostAllowed(const THttpRequest& Request) const
{
    const auto Host = Request.Header("Host");
    if (!Host) {
        return false;
    }
    const std::string Name = HostName(*Host);
    if (Name.empty()) {
        return false;
    }
    if (std::find(Names.begin(), Names.end(), Name) != Names.end()) {
        return true;
    }
    // The address the client reached: an address literal, which no other site can make a browser
    // send for a name of its own.
    return !Request.LocalAddress.empty() && Name == AsHostName(Request.LocalAddress);
}

bool TRequestChecks::OriginAllowed(const THttpRequest& Request) const
{
    // "none" is a request the user started, such as a typed address. "same-site" is refused too,
    // since another host of the same domain is not this service.
    if (const auto Site = Request.Header("Sec-Fetch-Site"); Site && *Site != "same-origin" && *Site != "none") {
        return false;
    }
    if (const auto Origin = Request.Header("Origin")) {
        const auto Host = Request.Header("Host");
        return Host && Lower(*Origin) == Scheme + Lower(*Host);
    }
    return true;
}

bool TRequestChecks::SaysWhereFrom(const THttpRequest& Request)
{
    return Request.Header("Origin") || Request.Header("Sec-Fetch-Site");
}

const std::vector<std::pair<std::string, std::string>>& TRequestChecks::SecurityHeaders()
{
    static const std::vector<std::pair<std::string, std::string>> Headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
         "manifest-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        // Not no-referrer: under it a browser sends "Origin: null" with the page's own POSTs (forms
        // and fetch alike), which OriginAllowed refuses. same-origin sends no Referer to any other
        // site, and lets the Origin of the page's own requests be the page's.
        {"Referrer-Policy", "same-origin"},
        {"X-Frame-Options", "DENY"},
    };
    return Headers;
}
