#include "options/ArgumentChecks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <deviceaccess/connection/Base58.h>
#include <deviceaccess/devices/Device.h>

using deviceaccess::TDevice;
using deviceaccess::detail::BASE58_ALPHABET;
using deviceaccess::detail::Base58Decode;
using deviceaccess::detail::Base58Encode;

namespace {

// The largest 64-bit value has 11 Base58 digits; a few leading '1's (zeros) may come before them.
constexpr size_t MAX_UID_DIGITS = 16;

bool IsIPv4Shaped(const std::string& Host)
{
    return Host.find_first_not_of("0123456789.") == std::string::npos;
}

bool IsIPv4(const std::string& Host)
{
    size_t Start = 0;
    for (int Part = 0; Part < 4; ++Part) {
        // The last part runs to the end of the text, so in "1.2.3.4.5" it is "4.5" and fails the
        // digit check.
        const size_t End = Part < 3 ? Host.find('.', Start) : Host.size();
        if (End == std::string::npos) {
            return false;
        }
        const std::string Octet = Host.substr(Start, End - Start);
        // Digits only: a number reader would take "4.5" for 4 and "." for an error of its own.
        if (Octet.empty() || Octet.size() > 3 || Octet.find_first_not_of("0123456789") != std::string::npos ||
            (Octet.size() > 1 && Octet[0] == '0') || std::stoi(Octet) > 255) {
            return false;
        }
        Start = End + 1;
    }
    return true;
}

bool IsIPv6(const std::string& Host)
{
    in6_addr Address{};
    return Host.find(':') != std::string::npos && ::inet_pton(AF_INET6, Host.c_str(), &Address) == 1;
}

bool IsHostName(const std::string& Host)
{
    size_t Start = 0;
    for (;;) {
        // Without a further dot, find gives npos and min turns it into the end. A trailing dot
        // leaves an empty last label, so "host." is refused.
        const size_t End = std::min(Host.find('.', Start), Host.size());
        const std::string Label = Host.substr(Start, End - Start);
        const bool LabelValid = !Label.empty() && Label.size() <= 63 && Label.front() != '-' && Label.back() != '-' &&
                                std::all_of(Label.begin(), Label.end(), [](unsigned char C) {
                                    // The 0x80 limit keeps the answer independent of the locale,
                                    // which could count other bytes as letters.
                                    return (C < 0x80 && std::isalnum(C) != 0) || C == '-';
                                });
        if (!LabelValid) {
            return false;
        }
        if (End == Host.size()) {
            return true;
        }
        Start = End + 1;
    }
}

} // namespace

uint64_t ParseNumber(const std::string& Option, const std::string& Text, uint64_t Min, uint64_t Max)
{
    // Ten digits are at most 9,999,999,999, which fits 64 bits, so stoull cannot throw.
    const bool Digits = !Text.empty() && Text.size() <= 10 && Text.find_first_not_of("0123456789") == std::string::npos &&
                        (Text[0] != '0' || Text.size() == 1);
    const uint64_t Value = Digits ? std::stoull(Text) : 0;
    if (!Digits || Value < Min || Value > Max) {
        throw EUsage("--" + Option + " must be a number from " + std::to_string(Min) + " to " + std::to_string(Max) +
                     ", not '" + Text + "'");
    }
    return Value;
}

std::string ParseHost(const std::string& Option, const std::string& Host, THostForms Forms)
{
    bool Valid = !Host.empty() && Host.size() <= 253;
    if (Valid && IsIPv4Shaped(Host)) {
        // All digits and dots is an address or nothing: "1.2.3.4.5" is no host name either.
        Valid = IsIPv4(Host);
    } else if (Valid) {
        Valid = IsHostName(Host) || (Forms == THostForms::NameOrIPAddress && IsIPv6(Host));
    }
    if (!Valid) {
        throw EUsage("--" + Option + " must be a host name or an " +
                     (Forms == THostForms::NameOrIPv4 ? "IPv4" : "IP") + " address, not '" + Host + "'");
    }
    return Host;
}

std::string ParseUID(const std::string& Option, const std::string& UID)
{
    const bool Digits = !UID.empty() && UID.size() <= MAX_UID_DIGITS && UID.find_first_not_of(BASE58_ALPHABET) == std::string::npos;
    // '1' is the zero digit, and encoding does not bring leading ones back: "11b6E" is compared as
    // "b6E". A UID of ones alone has no significant digit and is left to the fold check.
    const size_t Significant = UID.find_first_not_of('1');
    // A value beyond 64 bits would wrap: it does not survive the way back.
    const bool Fits =
        Digits && (Significant == std::string::npos || Base58Encode(Base58Decode(UID)) == UID.substr(Significant));
    // Fits comes first, so that only text made of Base58 digits is decoded here.
    if (!Fits || TDevice::FoldUID(Base58Decode(UID)) == 0) {
        throw EUsage("--" + Option + " must be a board's UID in Base58 (such as b6E), not '" + UID + "'");
    }
    return UID;
}
