#pragma once

#include "ByteArray.h"
#include "DeviceTable.h"
#include "HandlerProperty.h"
#include "IPConnection.h"

namespace deviceaccess::detail {

// Runs one queued callback packet on the callback thread: an enumerate callback through the
// enumerate handler, a device's callback through that device's callback wrapper. Both are looked
// up again now, since either may have changed since the packet was queued. Exceptions they raise
// are discarded; a short enumerate callback, which cannot be decoded, is dropped.
void DispatchCallbackPacket(TIPConnection* Sender, TDeviceTable& Devices,
                            const THandlerProperty<TIPConnectionNotifyEnumerate>& EnumerateCallback,
                            const TByteArray& Packet);

} // namespace deviceaccess::detail
