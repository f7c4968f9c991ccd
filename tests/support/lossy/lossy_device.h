#pragma once

#include "core/wire/ipstack/device.h"

namespace kestrune::test {

// What the device writes loses one packet in `loss` and holds one in `reorder` back behind the
// next; 0 turns either off.
ipstack::PacketDevicePtr WithLoss(ipstack::PacketDevicePtr device, int loss, int reorder);

}  // namespace kestrune::test
