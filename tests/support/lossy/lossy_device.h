#pragma once

#include "core/wire/ipstack/device.h"

namespace kestrune::test {

// What the device writes loses one packet in `loss`, holds one in `reorder` back behind the next,
// and writes one in `duplicate` twice; 0 turns each off.
ipstack::PacketDevicePtr WithLoss(ipstack::PacketDevicePtr device, int loss, int reorder,
                                  int duplicate = 0);
// What the device reads loses one packet in `loss` and comes twice for one in `duplicate`; 0 turns
// either off.
ipstack::PacketDevicePtr WithReadLoss(ipstack::PacketDevicePtr device, int loss, int duplicate);

}  // namespace kestrune::test
