// Feeds a recorded conversation to a decoder in every awkward way that a network can.
#pragma once

#include <functional>
#include <string>

#include "core/runtime/stream.h"
#include "tests/support/hex.h"

namespace kestrune::test {

// Puts the decoder on a stream. It is called once for each delivery.
using Decoder = std::function<Result<StreamPtr>(StreamPtr wire)>;

// Delivered whole or a byte at a time, with a time-out before each byte once the decoder stands,
// `wire` must give `plain`. Cut anywhere, it must give a beginning of it.
Status CheckDecoder(const Decoder& decoder, ByteView wire, ByteView plain);

// With a bit flipped anywhere, `wire` must give a beginning of `plain` and then an error.
Status CheckTamperProof(const Decoder& decoder, ByteView wire, ByteView plain);

// A stream of the datagrams' texts, each as "address=payload;", for checking their decoder.
StreamPtr DescribePackets(PacketStreamPtr packets);

}  // namespace kestrune::test
