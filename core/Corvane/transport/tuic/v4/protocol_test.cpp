#include "core/Corvane/transport/tuic/v4/protocol.h"

#include <gtest/gtest.h>

#include "core/Corvane/transport/tuic/v4/association.h"
#include "core/wire/quic/errors.h"
#include "tests/support/hex.h"
#include "tests/support/quic/fake_connection.h"
#include "tests/support/result_matchers.h"

namespace kestrune::tuic::v4 {
namespace {

using test::Hex;
using test::Must;

TEST(V4Commands, HaveTheirLayouts) {
  // The published BLAKE3 hash of nothing.
  EXPECT_EQ(EncodeAuthenticate(GenTKN("")),
            Hex("04 00 af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"));
  const Address v4 = Address::FromAddrPort(Must(AddrPort::Parse("192.0.2.1:53")));
  const Bytes packet = Packet{.assoc_id = 0x01020304, .addr = v4, .data = Bytes(100, 'x')}.Encode();
  ASSERT_EQ(packet.size(), 115u);  // 8 + 7 + 100
  EXPECT_EQ(ToBytes(ByteView(packet).first(15)), Hex("04 02 01020304 0064 01 c0000201 0035"));
  EXPECT_EQ(EncodeResponse(kSucceeded), Hex("04 ff 00"));
  EXPECT_EQ(EncodeDissociate(7), Hex("04 03 00000007"));

  EXPECT_EQ(test::ErrorText(ReadPacket(Hex("04 04"))), "error command type: Heartbeat");
  EXPECT_EQ(CommandName(kResponse, true), "Response");
  // Version 4 has no address without a port.
  const Bytes unknown = Hex("07 1234");
  ByteReader in(unknown);
  EXPECT_OK(ReadAddress(in, false));
  EXPECT_TRUE(in.empty());
}

TEST(V4Association, SendsWhatFitsOneDatagramAndNothingLarger) {
  const auto connection = std::make_shared<test::FakeQuicConnection>(2000);
  Association association({.id = 7, .connection = connection, .max_packet_size = 1000});
  const NetAddr to = Must(NetAddr::Parse("192.0.2.1:53"));
  const Status big = association.WriteTo(Bytes(1001), to);
  EXPECT_TRUE(big.error().Is(quic::kErrDatagramTooLarge));
  EXPECT_NE(big.error().text().find("at most 1000"), std::string::npos);
  EXPECT_TRUE(connection->Datagrams().empty());
  ASSERT_OK(association.WriteTo(Bytes(1000), to));
  ASSERT_EQ(connection->Datagrams().size(), 1u);
  EXPECT_EQ(Must(ReadPacket(connection->Datagrams()[0])).assoc_id, 7u);

  association.Close();
  EXPECT_TRUE(association.WriteTo(Bytes(1), to).error().Is(kErrClosed));
}

// The dispatcher ends a UDP session whose reply fails, unless the failure says that the reply was
// too long for the way back, which loses that reply alone.
TEST(V4Association, RepliesTooLargeForADatagramFailAsTooLongMessages) {
  const auto connection = std::make_shared<test::FakeQuicConnection>(1200);
  AssociationReplies replies(std::make_shared<Association>(
      AssociationSettings{.id = 7, .connection = connection, .max_packet_size = 1500}));
  const NetAddr from = Must(NetAddr::Parse("192.0.2.1:53"));
  // Above the setting, and within it but above what the path takes.
  for (const size_t size : {size_t{1501}, size_t{1400}}) {
    const Status sent = replies.WriteBack(Bytes(size), from);
    EXPECT_TRUE(!sent && sent.error().Is(kErrMessageTooLong)) << size;
  }
  ASSERT_OK(replies.WriteBack(Bytes(100), from));
  EXPECT_EQ(connection->Datagrams().size(), 1u);
}

}  // namespace
}  // namespace kestrune::tuic::v4
