#pragma once

#include <cstddef>
#include <cstdint>

#include "ByteArray.h"

namespace deviceaccess::detail {

// Cuts a received byte stream into packets by the length byte at offset 4 of each header.
// Bytes of an incomplete packet wait for the next Feed. A length below 8 cannot frame a packet:
// Feed then returns false, hands on nothing more, and the stream is unusable from there on.
class TPacketFramer {
public:
    template <typename OnPacket>
    bool Feed(const uint8_t* Bytes, size_t Count, OnPacket&& Deliver)
    {
        if (Broken) {
            return false;
        }
        Pending.insert(Pending.end(), Bytes, Bytes + Count);
        size_t Start = 0;
        while (Pending.size() - Start >= 8) {
            const uint8_t Length = Pending[Start + 4];
            if (Length < 8) {
                Broken = true;
                Pending.clear();
                return false;
            }
            if (Pending.size() - Start < Length) {
                break;
            }
            Deliver(TByteArray(Pending.begin() + static_cast<std::ptrdiff_t>(Start),
                               Pending.begin() + static_cast<std::ptrdiff_t>(Start + Length)));
            Start += Length;
        }
        Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(Start));
        return true;
    }

    void Clear()
    {
        Pending.clear();
        Broken = false;
    }

    size_t PendingSize() const { return Pending.size(); }

private:
    TByteArray Pending;
    bool Broken = false;
};

} // namespace deviceaccess::detail
