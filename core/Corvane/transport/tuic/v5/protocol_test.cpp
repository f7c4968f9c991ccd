#include "core/Corvane/transport/tuic/v5/protocol.h"

#include <gtest/gtest.h>

#include <set>

#include "core/Corvane/transport/tuic/v5/association.h"
#include "core/Corvane/transport/tuic/v5/client.h"
#include "core/Corvane/transport/tuic/v5/defragger.h"
#include "core/wire/quic/errors.h"
#include "tests/support/hex.h"
#include "tests/support/quic/fake_connection.h"
#include "tests/support/result_matchers.h"

namespace kestrune::tuic::v5 {
namespace {

using test::Hex;
using test::Must;

const Address kV4 = Address::FromAddrPort(Must(AddrPort::Parse("192.0.2.1:53")));

TEST(V5Commands, HaveTheirLayouts) {
  const Packet packet{.assoc_id = 0x0102, .pkt_id = 0x0304, .addr = kV4, .data = Bytes(100, 'x')};
  const Bytes encoded = packet.Encode();
  ASSERT_EQ(encoded.size(), 117u);  // 10 + 7 + 100
  EXPECT_EQ(ToBytes(ByteView(encoded).first(17)),
            Hex("05 02 0102 0304 01 00 0064 01 c0000201 0035"));

  const UUID uuid = Must(UUID::Parse("3b1e5f4c-8d21-4f6a-9c3e-7a2b8d9e0f11"));
  const Bytes authenticate = EncodeAuthenticate(uuid, Token{});
  ASSERT_EQ(authenticate.size(), 50u);
  EXPECT_EQ(ToBytes(ByteView(authenticate).first(18)),
            Hex("05 00 3b1e5f4c8d214f6a9c3e7a2b8d9e0f11"));
  EXPECT_EQ(EncodeConnect(Must(Address::FromName("example.com", 443))),
            Hex("05 01 00 0b 6578616d706c652e636f6d 01bb"));
  EXPECT_EQ(EncodeDissociate(7), Hex("05 03 0007"));

  EXPECT_EQ(CommandName(9, false), "UnknowCommand: 0x9");
  EXPECT_EQ(test::ErrorText(ReadPacket(Hex("05 01 00"))), "error command type: Connect");
}

TEST(V5Addresses, ReadWhatTheyHoldAndRefuseWhatNamesNothing) {
  struct Case {
    std::string_view wire;
    size_t read;  // bytes taken, 0 for a failure
    bool names_something;
  };
  const Case cases[] = {
      {"ff 1234", 1, false},     // none: no port
      {"07 1234 99", 3, false},  // an unknown type still has a port
      {"00 00 0050", 4, false},  // an empty name
      {"01 c0000201 0035", 7, true}, {"02 20010db8000000000000000000000001 0035", 19, true},
      {"00 03 6162", 0, false},  // cut short
  };
  for (const Case& c : cases) {
    const Bytes wire = Hex(c.wire);
    ByteReader in(wire);
    const Result<Address> address = ReadAddress(in, true);
    if (c.read == 0) {
      EXPECT_FALSE(address) << c.wire;
      continue;
    }
    ASSERT_TRUE(address) << c.wire;
    EXPECT_EQ(wire.size() - in.remaining(), c.read) << c.wire;
    EXPECT_EQ(address->ToNetAddr().has_value(), c.names_something) << c.wire;
  }

  EXPECT_FALSE(Address::FromName(std::string(256, 'a'), 1));
  const Address longest = Must(Address::FromName(std::string(255, 'a'), 1));
  EXPECT_EQ(longest.WireLen(), 259u);
  Metadata nameless;
  EXPECT_EQ(Must(Address::FromMetadata(nameless)).addr, Hex("00"));
  Metadata mapped{.dst_ip = Must(IpAddr::Parse("::ffff:192.0.2.1")), .dst_port = 1};
  EXPECT_EQ(Must(Address::FromMetadata(mapped)).type, Address::kIPv6);
  EXPECT_EQ(Must(Address::FromNetAddr(mapped.Destination())).type, Address::kIPv4);
}

TEST(V5Fragments, SplitAndJoinAgain) {
  test::FakeQuicConnection connection;
  Bytes data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const Packet packet{.assoc_id = 1, .pkt_id = 9, .addr = kV4, .data = data};
  ASSERT_OK(Association::SendFragments(connection, packet, kMaxFragmentPayload));
  const std::vector<Bytes> sent = connection.Datagrams();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<Packet> fragments;
  const size_t sizes[] = {1168, 1168, 664};
  for (size_t i = 0; i < 3; ++i) {
    fragments.push_back(Must(ReadPacket(sent[i])));
    EXPECT_EQ(fragments[i].frag_total, 3);
    EXPECT_EQ(fragments[i].frag_id, i);
    EXPECT_EQ(fragments[i].data.size(), sizes[i]);
    EXPECT_EQ(fragments[i].addr.type, i == 0 ? Address::kIPv4 : Address::kNone);
  }

  // In the order 2, 0, 1, with a duplicate of 2 before the end.
  Defragger defragger(std::make_shared<ReassemblyBudget>(kReassemblyLimit));
  EXPECT_FALSE(defragger.Feed(fragments[2]));
  EXPECT_FALSE(defragger.Feed(fragments[0]));
  EXPECT_FALSE(defragger.Feed(fragments[2]));
  const std::optional<Packet> whole = defragger.Feed(fragments[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, data);
  EXPECT_EQ(whole->addr.addr, kV4.addr);
  EXPECT_EQ(whole->frag_total, 1);

  // A fragment that counts the packet otherwise starts it afresh.
  Packet other = fragments[0];
  other.frag_total = 2;
  EXPECT_FALSE(defragger.Feed(fragments[0]));
  EXPECT_FALSE(defragger.Feed(other));
  other.frag_id = 1;
  const std::optional<Packet> restarted = defragger.Feed(other);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->data.size(), 2 * other.data.size());

  EXPECT_FALSE(Association::SendFragments(connection, packet, 0));
  EXPECT_FALSE(Association::SendFragments(connection, packet, 11));  // 273 fragments
}

// Once PKT_IDs wrap, a packet may reuse the id of one that lost a fragment within the last 10 s;
// what it brings to a place already filled is its own, and its packet comes out whole without the
// old one's fragments. A fragment that comes twice is still taken once.
TEST(V5Fragments, APacketThatReusesAnIdTakesNoneOfTheOldOnesFragments) {
  const auto fragment = [](uint8_t id, uint8_t fill) {
    return Packet{.pkt_id = 7, .frag_total = 2, .frag_id = id, .addr = kV4, .data = Bytes(4, fill)};
  };
  Defragger defragger(std::make_shared<ReassemblyBudget>(kReassemblyLimit));
  EXPECT_FALSE(defragger.Feed(fragment(0, 0xa0)));  // its second fragment is lost
  EXPECT_FALSE(defragger.Feed(fragment(0, 0xb0)));
  EXPECT_FALSE(defragger.Feed(fragment(0, 0xb0)));
  const std::optional<Packet> whole = defragger.Feed(fragment(1, 0xb1));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, (Bytes{0xb0, 0xb0, 0xb0, 0xb0, 0xb1, 0xb1, 0xb1, 0xb1}));
}

// Our ids count up, so one comes again after the 65535 packets of the association that follow it:
// a packet that reuses the id of one that lost a fragment, and whose later fragments come before
// its first, takes none of the old one's and loses none of its own.
TEST(V5Fragments, APacketWhoseIdCameBackAfterTheIdsWrappedTakesNoneOfTheOldOnesFragments) {
  const auto fragment = [](uint8_t id, uint8_t fill) {
    return Packet{.pkt_id = 7, .frag_total = 3, .frag_id = id, .addr = kV4, .data = Bytes(4, fill)};
  };
  Defragger defragger(std::make_shared<ReassemblyBudget>(kReassemblyLimit));
  EXPECT_FALSE(defragger.Feed(fragment(0, 0xa0)));  // the rest of it is lost
  EXPECT_FALSE(defragger.Feed(fragment(1, 0xa1)));
  for (uint16_t id = 8; id != 7; ++id) {
    ASSERT_TRUE(defragger.Feed({.pkt_id = id, .addr = kV4, .data = Bytes(1)}));
  }
  EXPECT_FALSE(defragger.Feed(fragment(2, 0xb2)));
  EXPECT_FALSE(defragger.Feed(fragment(1, 0xb1)));
  const std::optional<Packet> whole = defragger.Feed(fragment(0, 0xb0));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, Hex("b0b0b0b0 b1b1b1b1 b2b2b2b2"));
}

TEST(V5Fragments, HoldNoMoreThanTheirBudget) {
  const auto budget = std::make_shared<ReassemblyBudget>(10'000);
  {
    Defragger defragger(budget);
    for (uint16_t id = 0; id < 100; ++id) {
      EXPECT_FALSE(defragger.Feed({.pkt_id = id, .frag_total = 2, .data = Bytes(1000)}));
    }
    // The first nine were kept and the rest dropped, so that this one can't join either.
    EXPECT_FALSE(defragger.Feed({.pkt_id = 50, .frag_total = 2, .frag_id = 1, .data = Bytes(1)}));
    EXPECT_FALSE(budget->Reserve(1000));
  }
  EXPECT_TRUE(budget->Reserve(10'000));  // all given back

  // Joined data that SIZE can't hold is dropped.
  Defragger defragger(std::make_shared<ReassemblyBudget>(kReassemblyLimit));
  for (uint8_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(defragger.Feed({.frag_total = 2, .frag_id = i, .data = Bytes(40'000)}));
  }
}

// A server that leaves its packets unfinished holds at most one budget of a client's memory with
// all the associations of its connection, as it does of a server's.
TEST(V5Client, ShareOneReassemblyBudgetAmongTheAssociationsOfAConnection) {
  const auto connection = std::make_shared<test::FakeQuicConnection>();
  const ClientPtr client = NewClient(
      {.uuid = Must(UUID::Parse("3b1e5f4c-8d21-4f6a-9c3e-7a2b8d9e0f11")), .password = "secret"},
      true, [&](const Context&) -> Result<quic::ConnectionPtr> { return connection; });
  const Context ctx = Context().WithTimeout(std::chrono::seconds(10));
  PacketStreamPtr hoarder = Must(client->ListenPacket(ctx, {.network = NetWork::kUdp}));
  const PacketStreamPtr victim = Must(client->ListenPacket(ctx, {.network = NetWork::kUdp}));
  const NetAddr to = Must(NetAddr::Parse("192.0.2.1:53"));
  ASSERT_OK(hoarder->WriteTo(Bytes(1), to));
  ASSERT_OK(victim->WriteTo(Bytes(1), to));
  const std::vector<Bytes> sent = connection->Datagrams();
  ASSERT_EQ(sent.size(), 2u);
  const uint16_t hoarder_id = Must(ReadPacket(sent[0])).assoc_id;
  const uint16_t victim_id = Must(ReadPacket(sent[1])).assoc_id;
  // Each is read up to a whole packet of one byte that follows what the test sends before it.
  const auto read_through = [&](PacketStream& packets, uint16_t id) {
    connection->Arrive(Packet{.assoc_id = id, .addr = kV4, .data = Bytes(1)}.Encode());
    std::vector<size_t> sizes;
    packets.SetReadDeadline(After(std::chrono::seconds(5)));
    for (size_t size = 0; size != 1;) {
      const Result<kestrune::Packet> packet = packets.ReadPacket();
      if (!packet) return std::vector<size_t>{};
      sizes.push_back(size = packet->data.size());
    }
    return sizes;
  };
  const auto send_two_fragments = [&](uint16_t id) {
    for (uint8_t i = 0; i < 2; ++i) {
      connection->Arrive(Packet{.assoc_id = id,
                                .pkt_id = 7,
                                .frag_total = 2,
                                .frag_id = i,
                                .addr = kV4,
                                .data = Bytes(10)}
                             .Encode());
    }
  };

  // Halves of packets that never get their other half, each of them 64 KiB with what a fragment
  // costs besides its data: the first 64 take the whole budget.
  for (uint16_t pkt_id = 100; pkt_id < 170; ++pkt_id) {
    connection->Arrive(Packet{.assoc_id = hoarder_id,
                              .pkt_id = pkt_id,
                              .frag_total = 2,
                              .addr = kV4,
                              .data = Bytes(65'536 - 64)}
                           .Encode());
  }
  EXPECT_EQ(read_through(*hoarder, hoarder_id), std::vector<size_t>{1});
  send_two_fragments(victim_id);
  EXPECT_EQ(read_through(*victim, victim_id), std::vector<size_t>{1});

  // Once that association is gone, what it held is free again.
  hoarder->Close();
  hoarder.reset();
  send_two_fragments(victim_id);
  EXPECT_EQ(read_through(*victim, victim_id), (std::vector<size_t>{20, 1}));
  victim->Close();
  client->Close();
}

TEST(V5Association, RefusesWhatItCannotSend) {
  const auto connection = std::make_shared<test::FakeQuicConnection>(500);
  Association association({.connection = connection, .max_packet_size = 1168},
                          std::make_shared<ReassemblyBudget>(kReassemblyLimit));
  const NetAddr to = Must(NetAddr::Parse("192.0.2.1:53"));
  const Status big = association.WriteTo(Bytes(70'000), to);
  EXPECT_TRUE(big.error().Is(quic::kErrDatagramTooLarge));
  EXPECT_NE(big.error().text().find("at most 65535"), std::string::npos);

  // The path takes less than the setting: fragments sized by what fits.
  ASSERT_OK(association.WriteTo(Bytes(1000), to));
  const std::vector<Bytes> sent = connection->Datagrams();
  ASSERT_EQ(sent.size(), 3u);
  for (const Bytes& datagram : sent) EXPECT_LE(datagram.size(), 500u);
  EXPECT_FALSE(association.WriteTo(Bytes(1000), NetAddr::FromHost(std::string(300, 'a'), 1)));

  association.Close();
  EXPECT_TRUE(association.WriteTo(Bytes(10), to).error().Is(kErrClosed));
}

// The peer joins the fragments of two packets that share a PKT_ID, so no two packets within many
// of each other may share one, nor may the replies of one server association, each written
// through an association of its own.
TEST(V5Association, GivesNoTwoPacketsOneId) {
  const auto connection = std::make_shared<test::FakeQuicConnection>();
  const auto budget = std::make_shared<ReassemblyBudget>(kReassemblyLimit);
  const auto ids = std::make_shared<PacketIds>();
  Association first({.connection = connection, .max_packet_size = 1168}, budget, ids);
  Association second({.connection = connection, .max_packet_size = 1168}, budget, ids);
  const NetAddr to = Must(NetAddr::Parse("192.0.2.1:53"));
  for (int i = 0; i < 1000; ++i) ASSERT_OK((i % 2 ? first : second).WriteTo(Bytes(10), to));
  std::set<uint16_t> seen;
  for (const Bytes& datagram : connection->Datagrams())
    seen.insert(Must(ReadPacket(datagram)).pkt_id);
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace kestrune::tuic::v5
