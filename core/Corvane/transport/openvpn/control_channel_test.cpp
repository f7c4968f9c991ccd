#include "core/Corvane/transport/openvpn/control_channel.h"

#include "tests/support/result_matchers.h"

namespace kestrune::openvpn {
namespace {

using namespace std::chrono_literals;
using test::Must;

// A carrier that the test feeds, and that keeps what the channel writes.
class FakeIO final : public PacketIO {
 public:
  explicit FakeIO(bool reliable) : reliable_(reliable) {}
  Result<Buffer> ReadPacket() override {
    Result<Buffer> packet = incoming_.Receive();
    if (!packet) return Fail(kErrClosed);
    return packet;
  }
  Status WritePacket(const Context&, ByteView packet) override {
    const std::lock_guard lock(mutex_);
    written_.push_back(ToBytes(packet));
    return {};
  }
  void Close() override { incoming_.Close(); }
  NetAddr LocalAddr() const override { return {}; }
  bool reliable() const override { return reliable_; }

  std::vector<Bytes> Raw() {
    const std::lock_guard lock(mutex_);
    return std::exchange(written_, {});
  }
  void Feed(ByteView packet) { ASSERT_TRUE(incoming_.TrySend(Buffer::CopyOf(packet))); }
  std::vector<ControlPacket> Written() {
    const std::lock_guard lock(mutex_);
    std::vector<ControlPacket> packets;
    for (const Bytes& wire : written_)
      packets.push_back(Must(DecodeControlPacket(nullptr, wire)).packet);
    written_.clear();
    return packets;
  }

 private:
  const bool reliable_;
  Channel<Buffer> incoming_{1024};
  std::mutex mutex_;
  std::vector<Bytes> written_;
};

const SessionId kClient = {1, 1, 1, 1, 1, 1, 1, 1};
const SessionId kServer = {2, 2, 2, 2, 2, 2, 2, 2};
Context Soon() { return Context().WithTimeout(200ms); }

Bytes FromServer(Opcode opcode, uint32_t message_id, std::string_view payload = "",
                 uint8_t key_id = 0, SessionId session = kServer, std::vector<uint32_t> acks = {}) {
  ControlPacket packet{.opcode = opcode,
                       .key_id = key_id,
                       .local_session = session,
                       .ack_ids = std::move(acks),
                       .ack_remote_session = kClient,
                       .message_id = message_id,
                       .payload = ToBytes(payload)};
  return Must(packet.Encode(nullptr, 0, 0));
}

struct Rig {
  explicit Rig(bool reliable = false, ControlCryptorPtr crypt = nullptr)
      : io(std::make_shared<FakeIO>(reliable)),
        mux(std::make_shared<PacketMux>(io, tasks)),
        channel(std::make_shared<ControlChannel>(mux, std::move(crypt), kClient)) {}
  ~Rig() { mux->Close(); }

  // The hard resets of both sides, after which the server's session is known.
  void Open() {
    ASSERT_OK(channel->SendReset(Soon()));
    io->Feed(FromServer(Opcode::kControlHardResetServerV2, 0, "", 0, kServer, {0}));
    EXPECT_EQ(Must(channel->Read(Soon())).opcode, Opcode::kControlHardResetServerV2);
    ASSERT_OK(channel->SendAck(Soon()));
    io->Written();
  }

  TaskGroup tasks;
  std::shared_ptr<FakeIO> io;
  std::shared_ptr<PacketMux> mux;
  std::shared_ptr<ControlChannel> channel;
};

TEST(ControlChannel, PutsMessagesInOrderAndAcknowledgesThem) {
  Rig rig;
  ASSERT_OK(rig.channel->SendReset(Soon()));
  const std::vector<ControlPacket> reset = rig.io->Written();
  ASSERT_EQ(reset.size(), 1);
  EXPECT_EQ(reset[0].opcode, Opcode::kControlHardResetClientV2);
  EXPECT_EQ(reset[0].message_id, 0);
  EXPECT_TRUE(reset[0].ack_ids.empty());

  rig.io->Feed(FromServer(Opcode::kControlHardResetServerV2, 0, "", 0, kServer, {0}));
  EXPECT_EQ(Must(rig.channel->Read(Soon())).message_id, 0);
  EXPECT_EQ(rig.channel->remote(), kServer);
  rig.io->Feed(FromServer(Opcode::kControlV1, 2, "two"));
  rig.io->Feed(FromServer(Opcode::kControlV1, 1, "one"));
  rig.io->Feed(FromServer(Opcode::kControlV1, 1, "one again"));
  EXPECT_EQ(AsText(Must(rig.channel->Read(Soon())).payload), "one");
  EXPECT_EQ(AsText(Must(rig.channel->Read(Soon())).payload), "two");
  EXPECT_FALSE(rig.channel->Read(Soon())) << "a duplicate is not given again";
  std::vector<uint32_t> acked;
  for (const ControlPacket& packet : rig.io->Written()) {
    EXPECT_EQ(packet.ack_remote_session, kServer);
    acked.insert(acked.end(), packet.ack_ids.begin(), packet.ack_ids.end());
  }
  // Message 0 rode on the ack for 2, which came out of order; 1 waited for the duplicate.
  EXPECT_EQ(acked, (std::vector<uint32_t>{0, 2, 1}));
}

TEST(ControlChannel, ResendsUntilAcknowledged) {
  Rig rig;
  rig.Open();
  EXPECT_EQ(Must(rig.channel->Send(Soon(), Opcode::kControlV1, AsBytes("hello"))), 1);
  rig.io->Written();
  ASSERT_OK(rig.channel->RetransmitPending(Soon(), 1h));
  EXPECT_TRUE(rig.io->Written().empty()) << "too soon";
  ASSERT_OK(rig.channel->RetransmitPending(Soon()));
  const std::vector<ControlPacket> again = rig.io->Written();
  ASSERT_EQ(again.size(), 1);
  EXPECT_EQ(AsText(again[0].payload), "hello");

  ControlPacket ack{.opcode = Opcode::kAckV1,
                    .local_session = kServer,
                    .ack_ids = {1},
                    .ack_remote_session = kClient};
  rig.io->Feed(Must(ack.Encode(nullptr, 0, 0)));
  EXPECT_FALSE(rig.channel->Read(Soon()));
  EXPECT_EQ(rig.channel->PendingMessages(), 0);
}

// A server that keeps no state until the client acknowledges its reset sends that reset once: the
// acknowledgement, if lost, must come again with the messages that follow, and their resends.
TEST(ControlChannel, RepeatsTheLatestAcknowledgementsOnItsMessages) {
  Rig rig;
  rig.Open();  // its acknowledgement of the server's reset is lost
  ASSERT_OK(rig.channel->Send(Soon(), Opcode::kControlV1, AsBytes("hello")));
  ASSERT_OK(rig.channel->RetransmitPending(Soon()));
  const std::vector<ControlPacket> sent = rig.io->Written();
  ASSERT_EQ(sent.size(), 2);
  for (const ControlPacket& packet : sent) {
    EXPECT_EQ(packet.ack_ids, std::vector<uint32_t>{0});
    EXPECT_EQ(packet.ack_remote_session, kServer);
  }
  // Within the room of one packet, the newest first; a bare acknowledgement holds only what is due.
  for (uint32_t id = 1; id <= ControlChannel::kMaxAcks; ++id) {
    rig.io->Feed(FromServer(Opcode::kControlV1, id, "x"));
    ASSERT_TRUE(rig.channel->Read(Soon()));
  }
  ASSERT_OK(rig.channel->SendAck(Soon()));
  ASSERT_OK(rig.channel->Send(Soon(), Opcode::kControlV1, AsBytes("again")));
  const std::vector<ControlPacket> later = rig.io->Written();
  ASSERT_EQ(later.size(), 2);
  EXPECT_EQ(later[0].ack_ids, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(later[1].ack_ids, (std::vector<uint32_t>{8, 7, 6, 5, 4, 3, 2, 1}));

  // A new key numbers its messages afresh, and the old key's acknowledgements are not its own.
  rig.io->Feed(FromServer(Opcode::kControlSoftResetV1, 0, "", 1));
  EXPECT_EQ(Must(rig.channel->WaitForSoftReset(Soon())), 1);
  ASSERT_OK(rig.channel->SendSoftReset(Soon(), 1));
  ASSERT_OK(rig.channel->Send(Soon(), Opcode::kControlV1, AsBytes("new key")));
  for (const ControlPacket& packet : rig.io->Written()) {
    EXPECT_EQ(packet.ack_ids, std::vector<uint32_t>{0}) << OpcodeName(packet.opcode);
  }
}

TEST(ControlChannel, DropsWhatIsNotTheServersOverUdp) {
  for (const bool reliable : {false, true}) {
    Rig rig(reliable);
    rig.Open();
    rig.io->Feed(Bytes{0x20, 1});
    rig.io->Feed(FromServer(Opcode::kControlV1, 1, "stranger", 0, {9, 9, 9, 9, 9, 9, 9, 9}));
    // Far ahead of the window: it is dropped, unacknowledged, for the server to send again.
    rig.io->Feed(FromServer(Opcode::kControlV1, 1 + ControlChannel::kReceiveWindow, "far"));
    rig.io->Feed(FromServer(Opcode::kControlV1, 1, "ours"));
    const Result<ControlPacket> read = rig.channel->Read(Soon());
    if (reliable) {
      EXPECT_EQ(test::ErrorText(read), "control packet too short");
      continue;
    }
    EXPECT_EQ(AsText(Must(read).payload), "ours");
    EXPECT_FALSE(rig.channel->Read(Soon()));
    for (const ControlPacket& packet : rig.io->Written()) {
      EXPECT_EQ(packet.ack_ids, std::vector<uint32_t>{1});
    }
  }
}

// Data packets that nobody reads yet, as before the first key, hold up no control packet over UDP,
// where anyone who can send with the server's address can send them.
TEST(ControlChannel, DataPacketsNobodyReadsHoldUpNothingOverUdp) {
  Rig rig;
  ASSERT_OK(rig.channel->SendReset(Soon()));
  for (size_t i = 0; i < PacketMux::kDataQueue + 10; ++i) rig.io->Feed(Bytes{0x48, 0, 0, 0, 1});
  rig.io->Feed(FromServer(Opcode::kControlHardResetServerV2, 0, "", 0, kServer, {0}));
  EXPECT_EQ(Must(rig.channel->Read(Soon())).opcode, Opcode::kControlHardResetServerV2);
  size_t queued = 0;
  while (rig.mux->TryReadDataPacket()) ++queued;
  EXPECT_EQ(queued, PacketMux::kDataQueue) << "those beyond the queue are dropped";
}

TEST(ControlChannel, StartsEachKeyAfresh) {
  Rig rig;
  rig.Open();
  EXPECT_EQ(Must(rig.channel->Send(Soon(), Opcode::kControlV1, {})), 1);
  rig.io->Feed(FromServer(Opcode::kControlV1, 1, "old key"));
  rig.io->Feed(FromServer(Opcode::kControlSoftResetV1, 0, "", 3));
  EXPECT_EQ(Must(rig.channel->WaitForSoftReset(Soon())), 3);
  rig.io->Written();
  ASSERT_OK(rig.channel->SendSoftReset(Soon(), 3));
  const std::vector<ControlPacket> soft = rig.io->Written();
  ASSERT_EQ(soft.size(), 1);
  EXPECT_EQ(soft[0].opcode, Opcode::kControlSoftResetV1);
  EXPECT_EQ(soft[0].key_id, 3);
  EXPECT_EQ(soft[0].message_id, 0);
  EXPECT_EQ(rig.channel->PendingMessages(), 1) << "only the soft reset";
  // The server's own soft reset is taken, and acknowledged by ours, so it need not come again.
  EXPECT_EQ(soft[0].ack_ids, std::vector<uint32_t>{0});
  rig.io->Feed(FromServer(Opcode::kControlV1, 0, "stale", 0));
  rig.io->Feed(FromServer(Opcode::kControlV1, 1, "new key", 3));
  EXPECT_EQ(AsText(Must(rig.channel->Read(Soon())).payload), "new key");
}

// Under tls-auth or tls-crypt each packet of the server's is taken once, by its packet id and
// time: a recording of its soft reset, sent again by anyone once the key has moved on, starts no
// key, and neither does a packet older than the newest one taken.
TEST(ControlChannel, TakesEachProtectedPacketOnce) {
  const Bytes key(kStaticKeySize, 5);
  Rig rig(false, Must(TLSAuth::New(key, "1")));
  const auto server = Must(TLSAuth::New(key, "0"));
  uint32_t packet_id = 0;
  const auto from_server = [&](Opcode opcode, uint8_t key_id, uint32_t net_time,
                               std::vector<uint32_t> acks = {}) {
    const ControlPacket packet{.opcode = opcode,
                               .key_id = key_id,
                               .local_session = kServer,
                               .ack_ids = std::move(acks),
                               .ack_remote_session = kClient};
    return Must(packet.Encode(server.get(), ++packet_id, net_time));
  };
  ASSERT_OK(rig.channel->SendReset(Soon()));
  rig.io->Feed(from_server(Opcode::kControlHardResetServerV2, 0, 1000, {0}));
  EXPECT_EQ(Must(rig.channel->Read(Soon())).opcode, Opcode::kControlHardResetServerV2);
  const Bytes first = from_server(Opcode::kControlSoftResetV1, 1, 1000);
  rig.io->Feed(first);
  EXPECT_EQ(Must(rig.channel->WaitForSoftReset(Soon())), 1);
  ASSERT_OK(rig.channel->SendSoftReset(Soon(), 1));
  rig.io->Feed(from_server(Opcode::kControlSoftResetV1, 2, 1000));
  EXPECT_EQ(Must(rig.channel->WaitForSoftReset(Soon())), 2);
  ASSERT_OK(rig.channel->SendSoftReset(Soon(), 2));

  rig.io->Feed(first);
  rig.io->Feed(from_server(Opcode::kControlSoftResetV1, 3, 999));
  rig.io->Feed(from_server(Opcode::kControlSoftResetV1, 4, 1001));
  EXPECT_EQ(Must(rig.channel->WaitForSoftReset(Soon())), 4);
}

// The server's session is learnt only from an answer to this client's reset: a recording of its
// packets to another client, valid under the shared tls-auth key and sent again by anyone, must not
// take the place of the server's own answer.
TEST(ControlChannel, LearnsTheServersSessionOnlyFromAnAnswerToItsReset) {
  const Bytes key(kStaticKeySize, 5);
  Rig rig(false, Must(TLSAuth::New(key, "1")));
  const auto server = Must(TLSAuth::New(key, "0"));
  const SessionId other_client = {7, 7, 7, 7, 7, 7, 7, 7};
  const SessionId other_server = {8, 8, 8, 8, 8, 8, 8, 8};
  const auto from_server = [&](Opcode opcode, SessionId session, std::vector<uint32_t> acks,
                               SessionId acked) {
    const ControlPacket packet{.opcode = opcode,
                               .local_session = session,
                               .ack_ids = std::move(acks),
                               .ack_remote_session = acked};
    return Must(packet.Encode(server.get(), 1, 1000));
  };
  ASSERT_OK(rig.channel->SendReset(Soon()));
  rig.io->Feed(from_server(Opcode::kControlHardResetServerV2, other_server, {0}, other_client));
  rig.io->Feed(from_server(Opcode::kControlV1, other_server, {}, {}));
  rig.io->Feed(from_server(Opcode::kControlHardResetServerV2, kServer, {0}, kClient));
  const ControlPacket answer = Must(rig.channel->Read(Soon()));
  EXPECT_EQ(answer.local_session, kServer);
  EXPECT_EQ(rig.channel->remote(), kServer);
}

TEST(ControlChannel, SendsTheWrappedKeyWithTheFirstReset) {
  const Bytes key(kStaticKeySize, 3);
  Rig rig(false, Must(TLSCryptV2::New(key, Bytes{0xee, 0xff})));
  ASSERT_OK(rig.channel->SendReset(Soon()));
  ASSERT_OK(rig.channel->RetransmitPending(Soon()));
  ASSERT_OK(rig.channel->Send(Soon(), Opcode::kControlV1, AsBytes("x")));
  const auto server = Must(TLSCrypt::New(key, false));
  const std::vector<Bytes> wires = rig.io->Raw();
  ASSERT_EQ(wires.size(), 3);
  for (int i = 0; i < 3; ++i) {
    ByteView wire = wires[i];
    const bool reset = i < 2;
    EXPECT_EQ(ToBytes(wire.last(2)) == (Bytes{0xee, 0xff}), reset) << i;
    if (reset) wire = wire.first(wire.size() - 2);
    const DecodedControl opened = Must(DecodeControlPacket(server.get(), wire));
    EXPECT_EQ(opened.packet.opcode, reset ? Opcode::kControlHardResetClientV3 : Opcode::kControlV1);
    EXPECT_EQ(opened.packet_id, i + 1) << "each sending has an id of its own";
  }
}

TEST(ControlConn, GivesPayloadsAsAStreamAndSplitsLargeWrites) {
  Rig rig;
  rig.Open();
  auto conn = std::make_shared<ControlConn>(rig.channel);
  rig.io->Feed(FromServer(Opcode::kControlV1, 1, "0123456789abcdefghijklmno"));
  std::array<uint8_t, 10> buffer;
  EXPECT_EQ(Must(conn->Read(buffer)), 10);
  EXPECT_EQ(Must(conn->Read(buffer)), 10);
  EXPECT_EQ(Must(conn->Read(buffer)), 5);
  EXPECT_EQ(AsText(ByteView(buffer).first(5)), "klmno");
  rig.io->Written();
  ASSERT_OK(conn->Write(Bytes(ControlConn::kMaxMessage * 2 + 1, 'w')));
  std::vector<size_t> sizes;
  for (const ControlPacket& packet : rig.io->Written()) sizes.push_back(packet.payload.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{ControlConn::kMaxMessage, ControlConn::kMaxMessage, 1}));
  conn->SetReadDeadline(After(50ms));
  EXPECT_TRUE(test::FailedWith(conn->Read(buffer), kErrTimeout));
  conn->Close();
  EXPECT_TRUE(test::FailedWith(conn->Read(buffer), kErrClosed));
}

}  // namespace
}  // namespace kestrune::openvpn
