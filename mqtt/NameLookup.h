#pragma once

#include <memory>
#include <string>
#include <vector>

// One lookup of the broker's name that never blocks its caller: getaddrinfo runs on a thread of
// its own (it takes no limit, and a name server that does not answer holds it for its own
// retries), and the caller polls Descriptor beside its other work and gives up when its bound
// passes. A lookup given up on finishes alone and frees what it used. A numeric address needs no
// thread and is done at once.
class TNameLookup {
public:
    struct TAddress {
        int Family;          // AF_INET or AF_INET6
        std::string Numeric; // "192.0.2.1", "2001:db8::1"
    };

    // Raises std::system_error when no thread or descriptor can be had.
    explicit TNameLookup(const std::string& Host);
    ~TNameLookup();
    TNameLookup(const TNameLookup&) = delete;
    TNameLookup& operator=(const TNameLookup&) = delete;

    // Readable once the lookup is done.
    int Descriptor() const;
    bool Done() const;
    // Once Done: the first address of each family, in the resolver's order, or nothing, with
    // Why saying what the name server said ("it does not know the name", ...).
    std::vector<TAddress> Addresses(std::string& Why) const;

private:
    struct TShared;
    std::shared_ptr<TShared> Shared;
};
