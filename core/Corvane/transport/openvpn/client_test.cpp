/*
 * Checks which opened payloads OpenPayload passes on as IP packets and which it drops, with
 * compression framing on and off.
 */
#include "core/Corvane/transport/openvpn/client.h"

#include "core/Corvane/transport/openvpn/lzo.h"
#include "tests/support/result_matchers.h"

namespace kestrune::openvpn {
namespace {

// Puts one byte before the payload, the shape that WriteData seals when framing is on.
Buffer Framed(uint8_t byte, ByteView payload) {
  Buffer out = Buffer::CopyOf(std::array<uint8_t, 1>{byte});
  out.Append(payload);
  return out;
}

// The server sends its pings through the compression framing when that is on.
TEST(OpenPayload, PassesOverPingsFramedOrNot) {
  const Bytes ip = {0x45, 0, 0, 20};
  EXPECT_FALSE(OpenPayload(Buffer::CopyOf(kPingPayload), false));
  EXPECT_FALSE(OpenPayload(Buffer::CopyOf(kPingPayload), true));
  EXPECT_FALSE(OpenPayload(Framed(kNotCompressed, kPingPayload), true));
  // Not a ping, as the bytes behind 0x2a differ, so this reaches the decompressor and is dropped
  // there.
  EXPECT_FALSE(OpenPayload(Framed(0x2a, ip), true)) << "no framing byte";
  EXPECT_EQ(ToBytes(OpenPayload(Framed(kNotCompressed, ip), true)->view()), ip);
  EXPECT_EQ(ToBytes(OpenPayload(Buffer::CopyOf(ip), false)->view()), ip);
}

}  // namespace
}  // namespace kestrune::openvpn
