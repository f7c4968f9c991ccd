#include "core/Corvane/transport/openvpn/packet.h"

#include "core/Corvane/transport/openvpn/packet_io.h"
#include "core/runtime/socket.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/task.h"

#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::openvpn {
namespace {

using test::ErrorText;
using test::Hex;
using test::Must;

TEST(ControlPacket, EncodesAndDecodes) {
  ControlPacket ack{.opcode = Opcode::kAckV1,
                    .local_session = {1, 2, 3, 4, 5, 6, 7, 8},
                    .ack_ids = {1, 2},
                    .ack_remote_session = {9, 9, 9, 9, 9, 9, 9, 9}};
  const Bytes wire = Must(ack.Encode(nullptr, 0, 0));
  EXPECT_EQ(wire, Hex("28 0102030405060708 02 00000001 00000002 0909090909090909"));
  const ControlPacket decoded = Must(DecodeControlPacket(nullptr, wire)).packet;
  EXPECT_EQ(decoded.ack_ids, ack.ack_ids);
  EXPECT_EQ(decoded.ack_remote_session, ack.ack_remote_session);
  Bytes trailing = wire;
  trailing.push_back(0);
  EXPECT_EQ(ErrorText(DecodeControlPacket(nullptr, trailing)), "ack packet has trailing payload");

  const ControlPacket message{.opcode = Opcode::kControlV1, .key_id = 1, .message_id = 5};
  const Bytes empty = Must(message.Encode(nullptr, 0, 0));
  EXPECT_EQ(empty, Hex("21 0000000000000000 00 00000005"));
  const ControlPacket back = Must(DecodeControlPacket(nullptr, empty)).packet;
  EXPECT_EQ(back.key_id, 1);
  EXPECT_EQ(back.message_id, 5);
  EXPECT_TRUE(back.payload.empty());

  ControlPacket many{.opcode = Opcode::kAckV1};
  many.ack_ids.resize(255);
  EXPECT_OK(many.Encode(nullptr, 0, 0));
  many.ack_ids.resize(256);
  EXPECT_EQ(ErrorText(many.Encode(nullptr, 0, 0)), "too many ack ids: 256");
  EXPECT_EQ(ErrorText(ControlPacket{.opcode = Opcode::kDataV2}.Encode(nullptr, 0, 0)),
            "opcode P_DATA_V2 is not a control opcode");
}

TEST(ControlPacket, RefusesWhatIsCutShort) {
  const struct {
    std::string hex;
    std::string error;
  } rows[] = {
      {"48 0000000000000000 00", "opcode P_DATA_V2 is not a control opcode"},
      {"60 0000000000000000 00", "opcode P_UNKNOWN is not a control opcode"},
      {"20 0000000000000000", "control packet too short"},
      {"20 0000000000000000 02 00000001", "control ack array truncated"},
      {"20 0000000000000000 01 00000001 0000", "control ack remote session truncated"},
      {"20 0000000000000000 00 0000", "control message id truncated"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ErrorText(DecodeControlPacket(nullptr, Hex(row.hex))), row.error) << row.hex;
  }
}

// A server that restarts leaves an ICMP refusal of what came meanwhile for the client's next read
// of its connected socket: that datagram is lost, and the carrier reads on.
TEST(DatagramPacketIO, ReadsOnPastARefusalOfAnEarlierDatagram) {
  PacketStreamPtr server = Must(ListenUdp({IpAddr::LoopbackV4(), 0}));
  const AddrPort at = server->LocalAddr().endpoint();
  const PacketIOPtr io = NewDatagramPacketIO(Must(ConnectUdp(at)));
  server->Close();
  ASSERT_OK(io->WritePacket({}, AsBytes("while away")));
  Sleep(50ms);  // for the refusal to come back
  server = Must(ListenUdp(at));
  ASSERT_OK(server->WriteTo(AsBytes("back"), io->LocalAddr()));
  EXPECT_EQ(AsText(Must(io->ReadPacket())), "back");
  server->Close();
  io->Close();
}

// A connected socket whose read tells, once, of what became of an earlier datagram.
class TellingOnce final : public StreamWrapper {
 public:
  TellingOnce(StreamPtr socket, std::errc told) : StreamWrapper(std::move(socket)), told_(told) {}
  Result<size_t> Read(MutableBytes buffer) override {
    if (!std::exchange(told_once_, true)) return Fail(DatagramError(std::make_error_code(told_)));
    return inner_->Read(buffer);
  }

 private:
  const std::errc told_;
  bool told_once_ = false;
};

// Nor do the other words in which a system tells of one datagram, among them Windows' reset of the
// network, its word for one that outlived its hops on the way.
TEST(DatagramPacketIO, ReadsOnPastWhatTheSystemSaysOfAnEarlierDatagram) {
  for (const std::errc told : {std::errc::connection_refused, std::errc::connection_reset,
                               std::errc::network_reset, std::errc::host_unreachable}) {
    SCOPED_TRACE(std::make_error_code(told).message());
    const PacketStreamPtr server = Must(ListenUdp({IpAddr::LoopbackV4(), 0}));
    const PacketIOPtr io = NewDatagramPacketIO(
        std::make_shared<TellingOnce>(Must(ConnectUdp(server->LocalAddr().endpoint())), told));
    ASSERT_OK(server->WriteTo(AsBytes("next"), io->LocalAddr()));
    EXPECT_EQ(AsText(Must(io->ReadPacket())), "next");
    server->Close();
    io->Close();
  }
}

}  // namespace
}  // namespace kestrune::openvpn
