/*
 * Reduces a socket address to a text key, so that addresses counted as one client give equal
 * strings.
 */
#include "web/ClientKey.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

std::string ClientKey(const sockaddr* Address)
{
    char Text[INET6_ADDRSTRLEN] = "";
    if (Address == nullptr) {
        return "?";
    }
    if (Address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(Address)->sin_addr, Text, sizeof Text);
        return Text;
    }
    if (Address->sa_family == AF_INET6) {
        in6_addr Bytes = reinterpret_cast<const sockaddr_in6*>(Address)->sin6_addr;
        // Tested before the mask below, which would zero the IPv4 bytes and give mapped clients
        // one shared key.
        if (IN6_IS_ADDR_V4MAPPED(&Bytes)) {
            inet_ntop(AF_INET, &Bytes.s6_addr[12], Text, sizeof Text);
            return Text;
        }
        // Clears the host half in a copy; the caller's address stays whole.
        std::memset(&Bytes.s6_addr[8], 0, 8);
        inet_ntop(AF_INET6, &Bytes, Text, sizeof Text);
        return std::string(Text) + "/64";
    }
    return "?";
}
