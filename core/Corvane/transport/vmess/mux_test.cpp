#include "core/Corvane/transport/vmess/mux_server.h"

#include "core/Corvane/common/net/relay.h"
#include "core/Corvane/transport/vmess/packet_encodings.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/pipe.h"
#include "core/wire/framing/packets_over_stream.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::vmess {
namespace {

using namespace test;

NetAddr Peer(uint8_t last) { return AddrPort{IpAddr::V4(192, 0, 2, last), 53}; }

// Our server on the far end of a pipe, to whose near end a client's `frames` have been written.
struct ServerReading {
  explicit ServerReading(std::string_view frames) : pipe(Pipe(4096)), server(pipe.second) {
    EXPECT_OK(pipe.first->Write(Hex(frames)));
  }
  ~ServerReading() { pipe.first->Close(); }

  Stream& near() { return *pipe.first; }
  Request Accept() { return Must(server.Accept()); }

  std::pair<StreamPtr, StreamPtr> pipe;
  MuxServer server;
};

TEST(MuxCool, ServesSubConnectionsAndAnswersAnUnknownOne) {
  const LeakCheck leaks;
  auto [near, far] = Pipe(4096);
  MuxServer server(WithFaults(far, {.max_read = 1}));
  const auto expect_reply = [near = near](std::string_view hex) {
    EXPECT_EQ(Must(ReadBytes(*near, Hex(hex).size())), Hex(hex));
  };

  ASSERT_OK(
      near->Write(Hex("0014 0001 01 01 01 0050 02 0b 6578616d706c652e636f6d 0002 6869"
                      "0004 0001 04 01 0001 00")));  // a keep-alive with data
  const Request tcp = Must(server.Accept());
  EXPECT_EQ(tcp.destination.ToString(), "example.com:80");
  ASSERT_OK(tcp.stream->Write(AsBytes("hi")));
  expect_reply("0004 0001 02 01 0002 6869");
  ASSERT_OK(near->Write(Hex("0004 0001 03 01 0001 21  0004 0009 02 01 0001 00")));
  EXPECT_EQ(AsText(Must(ReadAll(*tcp.stream, 10))), "hi!");
  expect_reply("0004 0009 03 00");

  const PacketStreamPtr client = NewXudpClient(near, {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_OK(client->WriteTo(AsBytes("a"), Peer(1)));
  ASSERT_OK(client->WriteTo(AsBytes("b"), Peer(2)));
  const Request udp = Must(server.Accept());
  for (const uint8_t last : {1, 2}) {
    const Packet packet = Must(udp.packets->ReadPacket());
    ASSERT_OK(udp.packets->WriteTo(packet.data, packet.addr));
    EXPECT_EQ(Must(client->ReadPacket()).addr, Peer(last));
  }

  ASSERT_OK(near->Write(Hex("0201")));
  EXPECT_EQ(ErrorText(server.Accept()), "invalid metalen");
  near->Close();
}

// A client ends a sub-connection with the error flag where its own program's connection broke:
// the destination gets what came before it, and then a reset rather than a clean end.
TEST(MuxCool, ReadsAnEndByAnErrorAsAReset) {
  ServerReading reading(
      "0014 0001 01 01 01 0050 02 0b 6578616d706c652e636f6d 0002 6869  0004 0001 03 02");
  const Request tcp = reading.Accept();
  EXPECT_EQ(AsText(Must(ReadBytes(*tcp.stream, 2))), "hi");
  EXPECT_TRUE(FailedWith(ReadU8(*tcp.stream), kErrConnectionReset));
}

// Where the way to the destination breaks, the client hears so by the error flag of the End, and
// takes what came before for no whole; a destination that ends in order still gives a clean End.
TEST(MuxCool, EndsASubConnectionWhoseDestinationWasResetWithTheErrorFlag) {
  for (const auto& [faults, end] :
       {std::pair(Faults{}, "0004 0001 03 00"), {Faults{.fail_at_step = 1}, "0004 0001 03 02"}}) {
    ServerReading reading("0014 0001 01 00 01 0050 02 0b 6578616d706c652e636f6d");
    const Request tcp = reading.Accept();
    // As the engine relays a client's connection: what it read ahead waits in a BufferedConn.
    BufferedConn client(tcp.stream);
    const StreamPtr destination =
        WithFaults(std::make_shared<ScriptedStream>(AsBytes("ab")), faults);
    Relay(client, *destination);
    const Bytes expected = Hex(fmt::format("0004 0001 02 01 0002 6162 {}", end));
    EXPECT_EQ(Must(ReadBytes(reading.near(), expected.size())), expected);
  }
}

TEST(Xudp, NamesEachPeerAndReadsOldServers) {
  Bytes sent;
  const Decoder client = [&](StreamPtr in) -> Result<StreamPtr> {
    const PacketStreamPtr packets = NewXudpClient(in, {1, 2, 3, 4, 5, 6, 7, 8});
    TRY(packets->WriteTo(AsBytes("a"), Peer(1)));
    TRY(packets->WriteTo(AsBytes("b"), Peer(2)));
    EXPECT_TRUE(FailedWith(packets->WriteTo(Bytes(65536), Peer(2)), kErrMessageTooLong));
    sent = FindUpstream<ScriptedStream>(*in)->written();
    return DescribePackets(packets);
  };
  EXPECT_OK(CheckDecoder(client,
                         Hex("0004 0000 02 01 0001 78  0004 0000 04 01 0001 00"
                             "000e 0000 02 01 02 0035 01 c0000203 ffff 0001 79  0004 0000 03 00"),
                         AsBytes("192.0.2.1:53=x;192.0.2.3:53=y;")));
  EXPECT_EQ(sent, Hex("0014 0000 01 01 02 0035 01 c0000201 0102030405060708 0001 61"
                      "000c 0000 02 01 02 0035 01 c0000202 0001 62"));
}

// An End that carries data ends the sub-connection after it, on either side.
TEST(Xudp, GivesTheDatagramOfTheEndBeforeTheEnd) {
  const Decoder client = [](StreamPtr in) -> Result<StreamPtr> {
    const PacketStreamPtr packets = NewXudpClient(in, {1, 2, 3, 4, 5, 6, 7, 8});
    TRY(packets->WriteTo(AsBytes("a"), Peer(1)));
    return DescribePackets(packets);
  };
  EXPECT_OK(CheckDecoder(
      client, Hex("0004 0000 02 01 0001 78  0004 0000 03 01 0001 79  0004 0000 02 01 0001 7a"),
      AsBytes("192.0.2.1:53=x;192.0.2.1:53=y;")));

  ServerReading reading("000c 0001 01 01 02 0035 01 c0000201 0001 61  0004 0001 03 01 0001 62");
  const Request udp = reading.Accept();
  for (const std::string_view text : {"a", "b"}) {
    EXPECT_EQ(AsText(Must(udp.packets->ReadPacket()).data.view()), text);
  }
  EXPECT_TRUE(FailedWith(udp.packets->ReadPacket(), kErrEof));
}

TEST(PacketAddresses, PrefixEachDatagram) {
  const Bytes frame = Hex("0009 01 c0000201 0035 6869");
  const auto wire = std::make_shared<ScriptedStream>(frame);
  const PacketStreamPtr packets = WithPacketAddresses(NewLengthPrefixedPackets(wire, {}));
  const Packet packet = Must(packets->ReadPacket());
  EXPECT_EQ(packet.addr, Peer(1));
  EXPECT_FALSE(packets->WriteTo(packet.data, NetAddr::FromHost("example.com", 53)));
  ASSERT_OK(packets->WriteTo(packet.data, packet.addr));
  EXPECT_EQ(wire->written(), frame);
}

// A whole frame or datagram whose peer can't be read, as the other end may send, costs that
// datagram alone: the session reads on to the next.
TEST(Xudp, DropsAFrameWhosePeerItCannotReadAndReadsOn) {
  const Decoder client = [](StreamPtr in) -> Result<StreamPtr> {
    return DescribePackets(NewXudpClient(in, {1, 2, 3, 4, 5, 6, 7, 8}));
  };
  EXPECT_OK(CheckDecoder(client,
                         Hex("000c 0000 02 01 02 0035 09 c0000203 0001 7a"  // no address type
                             "000a 0000 02 01 02 0035 01 c000 0001 7a"      // an address cut short
                             "0004 0000 07 01 0001 7a"                      // no status
                             "000c 0000 02 01 02 0035 01 c0000203 0001 79"),
                         AsBytes("192.0.2.3:53=y;")));
  // One whose length is broken leaves nothing to read on from.
  const PacketStreamPtr broken =
      NewXudpClient(std::make_shared<ScriptedStream>(Hex("0201 0000")), {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(ErrorText(broken->ReadPacket()), "invalid metalen");
}

TEST(PacketAddresses, DropADatagramWhosePeerTheyCannotReadAndReadOn) {
  const auto wire = std::make_shared<ScriptedStream>(
      Hex("0009 03 c0000201 0035 6869  0003 01 c000  0009 01 c0000202 0035 6869"));
  const PacketStreamPtr packets = WithPacketAddresses(NewLengthPrefixedPackets(wire, {}));
  const Packet packet = Must(packets->ReadPacket());
  EXPECT_EQ(packet.addr, Peer(2));
  EXPECT_EQ(AsText(packet.data.view()), "hi");
}

}  // namespace
}  // namespace kestrune::vmess
