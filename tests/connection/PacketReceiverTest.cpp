// Catches a receive path that routes a response to a device that does not wait for it, queues a
// callback that nothing would run, frames a split or joined stream wrongly, goes on after a
// length byte below 8 without reporting the loss, or lets a late response through to a request
// that holds no claim to it. Bytes in, queues out: no socket, no thread.
// Linked with connection/ alone, so it also fails when connection/ needs anything of devices/.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <deviceaccess/connection/BlockingQueue.h>
#include <deviceaccess/connection/DeviceEntry.h>
#include <deviceaccess/connection/DeviceTable.h>
#include <deviceaccess/connection/HandlerProperty.h>
#include <deviceaccess/connection/PacketReceiver.h>

#include "tests/support/Packets.h"

using deviceaccess::IPCON_CALLBACK_ENUMERATE;
using deviceaccess::IPCON_DISCONNECT_REASON_ERROR;
using deviceaccess::IPCON_DISCONNECT_REASON_SHUTDOWN;
using deviceaccess::TByteArray;
using deviceaccess::TDeviceTable;
using deviceaccess::TIPConnection;
using deviceaccess::TIPConnectionNotifyEnumerate;
using deviceaccess::TVersionNumber;
using deviceaccess::detail::IPCON_CALLBACK_DISCONNECTED;
using deviceaccess::detail::IPCON_QUEUE_KIND_META;
using deviceaccess::detail::IPCON_QUEUE_KIND_PACKET;
using deviceaccess::detail::TBlockingQueue;
using deviceaccess::detail::TDeviceEntry;
using deviceaccess::detail::THandlerProperty;
using deviceaccess::detail::TPacketReceiver;
using deviceaccess::detail::TReceiveTargets;

namespace {

constexpr uint32_t UID = 33968;

// A packet of Length bytes whose payload is zeros.
TByteArray Packet(uint32_t Uid, uint8_t FunctionID, uint8_t SequenceNumber, uint8_t Length = 8)
{
    return TPacket(FunctionID, TByteArray(Length - 8u, 0)).UID(Uid).Sequence(SequenceNumber);
}

class PacketReceiver : public ::testing::Test {
protected:
    // Everything the receiver has queued for the callback thread, as (kind, bytes).
    std::vector<std::pair<uint8_t, TByteArray>> Queued()
    {
        std::vector<std::pair<uint8_t, TByteArray>> Items;
        uint8_t Kind = 0;
        TByteArray Item;
        while (CallbackQueue.Dequeue(Kind, Item, 0)) {
            Items.emplace_back(Kind, std::move(Item));
        }
        return Items;
    }

    std::vector<TByteArray> Responses()
    {
        std::vector<TByteArray> Items;
        uint8_t Kind = 0;
        TByteArray Item;
        while (Entry->ResponseQueue.Dequeue(Kind, Item, 0)) {
            Items.push_back(std::move(Item));
        }
        return Items;
    }

    bool Feed(const TByteArray& Bytes) { return Receiver.Feed(Bytes.data(), Bytes.size()); }

    TDeviceTable Devices;
    std::shared_ptr<TDeviceEntry> Entry = Devices.Insert(UID, nullptr);
    TBlockingQueue CallbackQueue;
    THandlerProperty<TIPConnectionNotifyEnumerate> EnumerateCallback;
    std::atomic<bool> ProbeFlag{true};
    std::atomic<bool> ReconnectAllowed{false};
    std::atomic<uint64_t> Dropped{0};
    TPacketReceiver Receiver{
        TReceiveTargets{Devices, CallbackQueue, EnumerateCallback, ProbeFlag, ReconnectAllowed, Dropped}, 7};
};

TEST_F(PacketReceiver, RoutesOnlyTheAwaitedResponseAndClearsTheProbeFlag)
{
    Entry->ExpectedResponseFunctionID.store(2);
    Entry->ExpectedResponseSequenceNumber.store(3);
    // Wrong sequence number, wrong function, wrong UID, then the right one split over three reads.
    TByteArray Stream = Packet(UID, 2, 4);
    for (const auto& Other : {Packet(UID, 5, 3), Packet(UID + 1, 2, 3)}) {
        Stream.insert(Stream.end(), Other.begin(), Other.end());
    }
    const TByteArray Right = Packet(UID, 2, 3, 9);
    Stream.insert(Stream.end(), Right.begin(), Right.begin() + 3);
    EXPECT_TRUE(Feed(Stream));
    EXPECT_FALSE(ProbeFlag.load());
    EXPECT_TRUE(Responses().empty());
    EXPECT_TRUE(Feed(TByteArray(Right.begin() + 3, Right.begin() + 7)));
    EXPECT_TRUE(Responses().empty());
    EXPECT_TRUE(Feed(TByteArray(Right.begin() + 7, Right.end())));
    EXPECT_EQ(Responses(), std::vector<TByteArray>{Right});
    EXPECT_TRUE(Queued().empty());

    // Waiting for nothing: even a response with sequence number 0 and function 0 is dropped.
    Entry->ExpectedResponseFunctionID.store(0);
    Entry->ExpectedResponseSequenceNumber.store(0);
    EXPECT_TRUE(Feed(Packet(UID, 0, 0)));
    EXPECT_TRUE(Responses().empty());
}

// The hold against late responses, on bytes: a response routed before its request gave up is its
// answer after all; one that comes after frees its number and reaches nobody, not even a later
// request that waits with the same pair; a number whose response never came is free again once
// its hold has passed, or at once when the connection is replaced.
TEST_F(PacketReceiver, HoldsTheNumberOfARequestThatGaveUpUntilItsLateResponse)
{
    using TClock = TDeviceEntry::TClock;
    const auto Hold = TClock::now() + std::chrono::hours(1);
    TByteArray Response;

    Entry->Expect(2, 3);
    EXPECT_TRUE(Feed(Packet(UID, 2, 3, 9)));
    EXPECT_TRUE(Entry->GiveUp(Response, Hold));
    EXPECT_EQ(Response, Packet(UID, 2, 3, 9));
    EXPECT_FALSE(Entry->IsHeld(2, 3));

    Entry->Expect(2, 4);
    EXPECT_FALSE(Entry->GiveUp(Response, Hold));
    EXPECT_TRUE(Response.empty());
    EXPECT_TRUE(Entry->IsHeld(2, 4));
    EXPECT_FALSE(Entry->IsHeld(5, 4));
    EXPECT_EQ(Entry->HeldCount(2), 1u);
    // Another pair's wait does not free it; the late response does, and goes nowhere.
    Entry->Expect(2, 5);
    EXPECT_TRUE(Feed(Packet(UID, 2, 4, 9)));
    EXPECT_TRUE(Responses().empty());
    EXPECT_FALSE(Entry->IsHeld(2, 4));
    Entry->Expect(0, 0);

    Entry->Expect(2, 6);
    EXPECT_FALSE(Entry->GiveUp(Response, TClock::now() + std::chrono::milliseconds(50)));
    Entry->Expect(2, 7);
    EXPECT_FALSE(Entry->GiveUp(Response, Hold));
    EXPECT_TRUE(Entry->IsHeld(2, 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Entry->IsHeld(2, 6));
    EXPECT_TRUE(Entry->IsHeld(2, 7));
    Devices.ForgetHeldNumbers();
    EXPECT_EQ(Entry->HeldCount(2), 0u);
}

TEST_F(PacketReceiver, QueuesOnlyCallbacksThatSomethingWouldRun)
{
    const TByteArray Interrupt = Packet(UID, 9, 0, 11);
    const TByteArray Enumerate = Packet(0, IPCON_CALLBACK_ENUMERATE, 0, 34);
    const TByteArray Unknown = Packet(UID + 1, 9, 0, 11);
    TByteArray Stream = Interrupt;
    Stream.insert(Stream.end(), Enumerate.begin(), Enumerate.end());
    Stream.insert(Stream.end(), Unknown.begin(), Unknown.end());
    EXPECT_TRUE(Feed(Stream));
    EXPECT_TRUE(Queued().empty());

    Entry->SetCallbackWrapper(9, [](const TByteArray&) {});
    EnumerateCallback.Set([](TIPConnection*, const std::string&, const std::string&, char, const TVersionNumber&,
                             const TVersionNumber&, uint16_t, uint8_t) {});
    EXPECT_TRUE(Feed(Stream));
    const auto Items = Queued();
    ASSERT_EQ(Items.size(), 2u);
    EXPECT_EQ(Items[0], std::make_pair(IPCON_QUEUE_KIND_PACKET, Interrupt));
    EXPECT_EQ(Items[1], std::make_pair(IPCON_QUEUE_KIND_PACKET, Enumerate));
}

TEST_F(PacketReceiver, ALengthBelowEightEndsTheStreamAndQueuesTheLoss)
{
    Entry->ExpectedResponseFunctionID.store(2);
    Entry->ExpectedResponseSequenceNumber.store(1);
    TByteArray Stream = Packet(UID, 2, 1);
    // A whole header whose length byte says 7.
    TByteArray Broken = Packet(UID, 2, 1);
    Broken[4] = 7;
    Stream.insert(Stream.end(), Broken.begin(), Broken.end());
    EXPECT_FALSE(Feed(Stream));
    EXPECT_EQ(Responses().size(), 1u);
    EXPECT_TRUE(ReconnectAllowed.load());
    const auto Items = Queued();
    ASSERT_EQ(Items.size(), 1u);
    EXPECT_EQ(Items[0], std::make_pair(IPCON_QUEUE_KIND_META, TByteArray{IPCON_CALLBACK_DISCONNECTED,
                                                                         IPCON_DISCONNECT_REASON_ERROR, 7, 0, 0, 0}));
    // Nothing after it is framed.
    EXPECT_FALSE(Feed(Packet(UID, 2, 1)));
    EXPECT_TRUE(Responses().empty());
}

TEST_F(PacketReceiver, TheEndOfTheStreamQueuesTheLossWithItsReason)
{
    Receiver.End(IPCON_DISCONNECT_REASON_SHUTDOWN);
    EXPECT_TRUE(ReconnectAllowed.load());
    const auto Items = Queued();
    ASSERT_EQ(Items.size(), 1u);
    EXPECT_EQ(Items[0],
              std::make_pair(IPCON_QUEUE_KIND_META,
                             TByteArray{IPCON_CALLBACK_DISCONNECTED, IPCON_DISCONNECT_REASON_SHUTDOWN, 7, 0, 0, 0}));
}

} // namespace
