#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

#include <deviceaccess/connection/ByteArray.h>

// The Vexa board the tests talk to: "b6E".
inline constexpr uint32_t VEXA_UID = 33968;

// The one place the tests put a packet together: function ID and payload, then whatever differs
// from a packet to the board with sequence number 0, no flags and no error.
//   TByteArray Bytes = TPacket(2, {'a'}).Sequence(3).ResponseExpected();
class TPacket {
public:
    explicit TPacket(uint8_t FunctionID, deviceaccess::TByteArray Payload = {});

    TPacket& UID(uint32_t Value);
    TPacket& Sequence(uint8_t Value);
    TPacket& ResponseExpected(bool Value = true);
    TPacket& ErrorCode(uint8_t Value);
    // A length byte other than the packet's own, for a peer that lies about it.
    TPacket& Length(uint8_t Value);

    deviceaccess::TByteArray Bytes() const;
    operator deviceaccess::TByteArray() const { return Bytes(); }

private:
    uint32_t ToUID = VEXA_UID;
    uint8_t FunctionID;
    uint8_t SequenceNumber = 0;
    bool Expected = false;
    uint8_t Error = 0;
    deviceaccess::TByteArray Payload;
    std::optional<uint8_t> LengthByte;
};

// A request to the board with sequence number Sequence.
deviceaccess::TByteArray Request(uint8_t FunctionID, const deviceaccess::TByteArray& Payload, bool ResponseExpected = true, uint8_t Sequence = 1,
                   uint32_t UID = VEXA_UID);
// The answer to Request: its UID, function ID and sequence number, with this payload.
deviceaccess::TByteArray ResponseTo(const deviceaccess::TByteArray& Request, const deviceaccess::TByteArray& Payload, uint8_t ErrorCode = 0);
// A callback the board sends on its own (sequence number 0).
deviceaccess::TByteArray CallbackPacket(uint8_t CallbackID, const deviceaccess::TByteArray& Payload, uint32_t UID = VEXA_UID);

deviceaccess::TByteArray Concat(std::initializer_list<deviceaccess::TByteArray> Parts);
