#include "core/Corvane/transport/mieru/request.h"

#include <gtest/gtest.h>

#include "core/Corvane/transport/socks5/addr.h"
#include "core/runtime/pipe.h"
#include "tests/support/result_matchers.h"

namespace kestrune::mieru {
namespace {

using namespace test;

Bytes Framed(ByteView datagram) {
  ByteWriter frame;
  frame.U8(0x00).U16(uint16_t(datagram.size())).Put(datagram).U8(0xff);
  return frame.Take();
}

// A whole frame whose SOCKS5 datagram cannot be taken, as the peer may send, costs that datagram
// alone: the association reads on to the next.
TEST(MieruAssociation, DropsADatagramThatItCannotTakeAndReadsOn) {
  const auto [ours, theirs] = Pipe(1 << 16);
  const PacketStreamPtr association = NewAssociation(ours);
  const Bytes unusable[] = {
      {0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'x'},  // a fragment
      {0, 1, 0, 1, 127, 0, 0, 1, 0, 53, 'x'},  // reserved bytes that are not zero
      {0, 0, 0, 9, 127, 0, 0, 1, 0, 53, 'x'},  // no address type
      {0, 0, 0, 1, 127, 0},                    // an address cut short
  };
  for (const Bytes& datagram : unusable) ASSERT_OK(theirs->Write(Framed(datagram)));
  const NetAddr from = AddrPort{IpAddr::V4(192, 0, 2, 7), 53};
  ASSERT_OK(theirs->Write(Framed(Must(socks5::EncodeUDPPacket(from, AsBytes("answer"))).view())));
  const Packet packet = Must(association->ReadPacket());
  EXPECT_EQ(AsText(packet.data.view()), "answer");
  EXPECT_EQ(packet.addr, from);
  // One whose frame is broken leaves nothing to read on from.
  ASSERT_OK(theirs->Write(std::array<uint8_t, 4>{0x01, 0, 0, 0xff}));
  EXPECT_FALSE(association->ReadPacket());
}

}  // namespace
}  // namespace kestrune::mieru
