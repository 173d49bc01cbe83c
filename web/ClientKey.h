#pragma once

#include <sys/socket.h>

#include <string>

// What the service's per-client limits count by (wrong passwords, connections open at once):
// IPv4, also as an IPv4-mapped IPv6 address, by the whole address; IPv6 by its /64, the least a
// household or a host gets, so that one client cannot take a fresh address for each try or each
// connection. "?" for any other family.
std::string ClientKey(const sockaddr* Address);
