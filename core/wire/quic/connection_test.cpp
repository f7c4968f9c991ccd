// Our client against our server over loopback: what no outside peer shows us.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "core/runtime/socket.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/task_group.h"
#include "core/wire/mux/yamux.h"
#include "core/wire/quic/endpoint.h"
#include "core/wire/quic/handles.h"
#include "core/wire/quic/new_reno.h"
#include "core/wire/tls/fingerprint.h"
#include "core/wire/tls/hello.h"
#include "core/wire/tls/session_cache.h"
#include "core/wire/tls/session_ticket.h"
#include "platform/random.h"
#include "tests/support/mux/slow_upload.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/handshakes.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::quic {
namespace {

using test::Must;

// Passes datagrams on, but may drop what is written, or flip a bit in one datagram read.
class TamperingPackets final : public PacketStreamWrapper {
 public:
  using PacketStreamWrapper::PacketStreamWrapper;

  Result<Packet> ReadPacket() override {
    Packet packet = TRY(inner_->ReadPacket());
    if (const ErrorCode* failure = fail_reads.load()) return Fail(*failure);
    if (delay_next_read.exchange(false)) (void)Sleep(Context(), std::chrono::milliseconds(100));
    while (drop_every > 0 && ++read_ % drop_every == 0) packet = TRY(inner_->ReadPacket());
    // Only a datagram with a packet's worth to damage takes the flip; a smaller one leaves it for
    // the next.
    if (packet.data.size() > 40 && flip_next_read.exchange(false)) {
      packet.data.data()[packet.data.size() / 2] ^= 0x10;
      flipped++;
    }
    return packet;
  }
  Status WriteTo(ByteView payload, const NetAddr& to) override {
    if (mute) return {};
    if (stall_next_write.exchange(false)) (void)Sleep(Context(), std::chrono::milliseconds(300));
    if (hold_next_write.exchange(false)) {
      // As a send still under way when its socket is closed.
      std::unique_lock lock(mutex_);
      held = true;
      closed_signal_.Wait(lock, [&] { return closed_; });
      return Fail(kErrClosed);
    }
    if (lose_above > 0 && payload.size() > lose_above) {
      lost_above++;
      return {};
    }
    if (const size_t above = lose_first_above.load();
        above > 0 && payload.size() > above && lose_first_above.exchange(0) == above) {
      return {};
    }
    if (lose_first_to_new_address) {
      const std::lock_guard lock(mutex_);
      if (!first_to_) first_to_ = to;
      if (!(to == *first_to_) && !lost_to_new_address.exchange(true)) return {};
    }
    if (record) {
      const std::lock_guard lock(mutex_);
      written.push_back(ToBytes(payload));
    }
    // Coalesced packets: each long header gives its size, and a short one runs to the end.
    for (ByteView rest = payload; !rest.empty();) {
      auto header = ParseHeader(rest, 8);
      if (!header || !header->long_header) break;
      if (header->type == PacketType::kZeroRtt) zero_rtt_sent++;
      rest = rest.subspan(std::min(rest.size(), header->size));
    }
    return inner_->WriteTo(payload, to);
  }
  std::vector<Bytes> Written() {
    const std::lock_guard lock(mutex_);
    return written;
  }
  void Close() override {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    closed_signal_.NotifyAll();
    inner_->Close();
  }

  std::atomic<bool> delay_next_read = false;
  // Once set, reads fail with it from the next datagram on, as those of a layer beneath whose
  // carrier ended or broke.
  std::atomic<const ErrorCode*> fail_reads = nullptr;
  std::atomic<bool> stall_next_write = false;
  // The next write waits for the stream's close, and then fails; `held` once it waits.
  std::atomic<bool> hold_next_write = false;
  std::atomic<bool> held = false;
  std::atomic<bool> record = false;
  std::atomic<int> zero_rtt_sent = 0;
  std::mutex mutex_;
  std::vector<Bytes> written;
  std::atomic<bool> mute = false;
  std::atomic<int> drop_every = 0;  // of the datagrams read
  int read_ = 0;
  std::atomic<bool> flip_next_read = false;
  std::atomic<int> flipped = 0;
  // Loses the first datagram written that is larger than this, and no other.
  std::atomic<size_t> lose_first_above = 0;
  // Loses every datagram written that is larger than this, and counts them.
  std::atomic<size_t> lose_above = 0;
  std::atomic<int> lost_above = 0;
  // Loses the first datagram written to an address other than the first one written to.
  std::atomic<bool> lose_first_to_new_address = false;
  std::atomic<bool> lost_to_new_address = false;

 private:
  std::optional<NetAddr> first_to_;
  bool closed_ = false;
  Condition closed_signal_;
};

// A client socket that can be swapped for a new one underneath, as a NAT or a port-hopping layer
// would: the connection's peer stays the same.
class RebindingPackets final : public PacketStream {
 public:
  explicit RebindingPackets(PacketStreamPtr first) : current_(std::move(first)) {}

  void Rebind() {
    PacketStreamPtr old = Must(ListenUdp(test::Loopback()));
    {
      const std::lock_guard lock(mutex_);
      std::swap(old, current_);
    }
    old->Close();
  }

  Result<Packet> ReadPacket() override {
    for (;;) {
      const PacketStreamPtr socket = current();
      auto packet = socket->ReadPacket();
      if (!packet && packet.error().Is(kErrClosed) && socket != current()) continue;
      return packet;
    }
  }
  Status WriteTo(ByteView payload, const NetAddr& to) override {
    if (rebind_before_next_write.exchange(false)) Rebind();
    return current()->WriteTo(payload, to);
  }
  void Close() override { current()->Close(); }

  // The next datagram, whatever the connection sends next, goes from a new socket.
  std::atomic<bool> rebind_before_next_write = false;
  void SetReadDeadline(TimePoint deadline) override { current()->SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint deadline) override { current()->SetWriteDeadline(deadline); }
  NetAddr LocalAddr() const override { return current()->LocalAddr(); }

 private:
  PacketStreamPtr current() const {
    const std::lock_guard lock(mutex_);
    return current_;
  }

  mutable std::mutex mutex_;
  PacketStreamPtr current_;
};

class QuicPairTest : public testing::Test {
 protected:
  void StartServer(Config config, const std::vector<std::string>& alpn = {"test"},
                   const std::function<void(tls::ServerConfig&)>& edit = {}) {
    server_config_ = config;
    // A restarted server takes the port of the one before it.
    auto socket = Must(test::ListenUdpAgain(test::Loopback(port_)));
    port_ = socket->LocalAddr().endpoint().port;
    server_packets_ = std::make_shared<TamperingPackets>(Refusing(socket));
    tls::ServerConfig tls = authority_.ServerConfig({"localhost"});
    tls.alpn = alpn;
    if (edit) edit(tls);
    listener_ = Must(Listen(server_packets_, tls, config));
  }

  Result<ConnectionPtr> Dial(Config config, std::vector<std::string> alpn = {"test"},
                             const std::function<void(tls::ClientConfig&)>& edit = {},
                             bool early = false) {
    auto socket = TRY(ListenUdp(test::Loopback()));
    client_packets_ = std::make_shared<TamperingPackets>(Refusing(socket));
    tls::ClientConfig tls = authority_.ClientConfig("localhost");
    tls.alpn = std::move(alpn);
    if (edit) edit(tls);
    return quic::Dial(Context().WithTimeout(std::chrono::seconds(10)), client_packets_,
                      test::Loopback(port_), tls, config, early);
  }

  ConnectionPtr Accept() {
    return Must(listener_->Accept(Context().WithTimeout(std::chrono::seconds(10))));
  }

  // A client and the server's end of its connection, which have agreed on datagrams. Without MTU
  // discovery, what fits stays what it is at the start.
  std::pair<ConnectionPtr, ConnectionPtr> ConnectWithDatagrams(bool mtu_discovery = true) {
    Config config;
    config.datagrams = true;
    config.mtu_discovery = mtu_discovery;
    StartServer(config);
    ConnectionPtr client = Must(Dial(config));
    return {std::move(client), Accept()};
  }

  struct Pair {
    ConnectionPtr client, server;
    StreamPtr out, in;  // the client's stream and the server's end of it
  };
  // Both ends, with a stream between them that has carried a first write.
  Pair Connect(std::string_view first, Config client_config = {}) {
    Pair pair{Must(Dial(client_config)), Accept(), nullptr, nullptr};
    pair.out = Must(pair.client->OpenStream());
    Must(pair.out->Write(AsBytes(first)));
    pair.in = Must(pair.server->AcceptStream(Context().WithTimeout(std::chrono::seconds(5))));
    return pair;
  }

  // Both ends, with a stream whose answer has begun: "partial" has come to the client, unread.
  Pair AnswerBegun(Config client_config = {}) {
    Pair pair = Connect("?", client_config);
    EXPECT_OK(pair.in->Write(AsBytes("partial")));
    pair.out->SetReadDeadline(After(std::chrono::seconds(5)));
    EXPECT_OK(pair.out->WaitReadable());
    return pair;
  }

  // Reads the stream to its end into `came`, and gives the read that ended it.
  static Result<size_t> ReadToItsEnd(Stream& stream, std::string& came) {
    uint8_t room[64];
    Result<size_t> read = stream.Read(room);
    for (; read; read = stream.Read(room)) came.append(reinterpret_cast<const char*>(room), *read);
    return read;
  }

  void TearDown() override {
    if (listener_) listener_->Close();
  }

  // Beneath either end's socket where `refuse_every_` is set.
  PacketStreamPtr Refusing(PacketStreamPtr socket) const {
    if (refuse_every_ == 0) return socket;
    return std::make_shared<test::RefusingSocket>(std::move(socket), refuse_every_);
  }

  int refuse_every_ = 0;
  const test::TestAuthority authority_;
  Config server_config_;
  uint16_t port_ = 0;
  std::shared_ptr<TamperingPackets> server_packets_;
  std::shared_ptr<TamperingPackets> client_packets_;
  ListenerPtr listener_;
};

Status WriteAndFinish(Stream& stream, ByteView bytes) {
  TRY(stream.Write(bytes));
  return stream.CloseWrite();
}

class QuicVersionTest : public QuicPairTest, public testing::WithParamInterface<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Versions, QuicVersionTest, testing::Values(kVersion1, kVersion2),
                         [](const auto& info) { return info.param == kVersion1 ? "V1" : "V2"; });

TEST_P(QuicVersionTest, EchoesStreamsOfBothKindsAndAgreesOnKeys) {
  Config config;
  config.versions = {GetParam()};
  StartServer(config);
  const ConnectionPtr client = Must(Dial(config));
  const ConnectionPtr server = Accept();
  EXPECT_EQ(client->State().version, GetParam());
  EXPECT_EQ(server->State().tls.alpn, "test");

  const Bytes payload = platform::RandomBytes(300 * 1000);
  const StreamPtr out = Must(client->OpenStream());
  ASSERT_OK(WriteAndFinish(*out, payload));
  const StreamPtr in = Must(server->AcceptStream(Context().WithTimeout(std::chrono::seconds(5))));
  EXPECT_EQ(in->id(), out->id());
  const Bytes received = Must(ReadAll(*in, 1 << 20));
  EXPECT_TRUE(received == payload);
  ASSERT_OK(WriteAndFinish(*in, AsBytes("back")));
  EXPECT_EQ(AsText(Must(ReadAll(*out, 100))), "back");

  const StreamPtr uni = Must(server->OpenUniStream());
  ASSERT_OK(WriteAndFinish(*uni, AsBytes("one way")));
  EXPECT_FALSE(uni->Read(MutableBytes()).has_value());
  const StreamPtr got =
      Must(client->AcceptUniStream(Context().WithTimeout(std::chrono::seconds(5))));
  EXPECT_EQ(AsText(Must(ReadAll(*got, 100))), "one way");
  EXPECT_TRUE(test::FailedWith(got->Write(AsBytes("x")), kErrUnsupported));

  const auto a = Must(client->ExportKeyingMaterial("EXPORTER-test", AsBytes("c"), 32));
  const auto b = Must(server->ExportKeyingMaterial("EXPORTER-test", AsBytes("c"), 32));
  EXPECT_TRUE(a == b);
}

TEST_F(QuicPairTest, NegotiatesAVersionThatBothEndsHave) {
  Config server;
  server.versions = {kVersion1};
  StartServer(server);
  Config client;
  client.versions = {kVersion2, kVersion1};
  EXPECT_EQ(Must(Dial(client))->State().version, kVersion1);
  client.versions = {kVersion2};
  EXPECT_TRUE(test::FailedWith(Dial(client), kErrNoCompatibleVersion));
}

TEST_F(QuicPairTest, HidesTheHelloInEncryptedClientHello) {
  const test::TestEchKey ech;
  StartServer({}, {"test"}, [&](tls::ServerConfig& tls) {
    tls.ech_keys = [key = ech.key] { return std::vector{key}; };
  });
  const ConnectionPtr client = Must(Dial({}, {"test"}, [&](tls::ClientConfig& tls) {
    tls.ech_config_list = ech.config_list;
    tls.fingerprint = tls::FindFingerprint("chrome");
    tls.hello_edits.push_back([](tls::ClientHello& hello) {
      hello.extensions.Set(tls::extension::kAlpn, tls::EncodeAlpn({"test"}));
    });
  }));
  const ConnectionPtr server = Accept();
  EXPECT_TRUE(client->State().tls.ech_accepted);
  EXPECT_TRUE(server->State().tls.ech_accepted);
  EXPECT_EQ(server->State().tls.server_name, "localhost");
}

TEST_F(QuicPairTest, OpensStreamsUpToThePeersLimitAndWaitsForMore) {
  Config config;
  config.max_incoming_streams = 2;
  StartServer(config);
  const ConnectionPtr client = Must(Dial({}));
  const ConnectionPtr server = Accept();
  std::vector<StreamPtr> open = {Must(client->OpenStream()), Must(client->OpenStream())};
  EXPECT_TRUE(test::FailedWith(client->OpenStream(), kErrStreamLimit));
  // Waiting gives up with the context.
  EXPECT_TRUE(
      test::FailedWith(client->OpenStreamSync(Context().WithTimeout(50ms)), kErrDeadlineExceeded));
  // Once one ends on both sides, the server allows another.
  ASSERT_OK(WriteAndFinish(*open[0], AsBytes("a")));
  const StreamPtr first = Must(server->AcceptStream(Context().WithTimeout(5s)));
  (void)Must(ReadAll(*first, 10));
  ASSERT_OK(first->CloseWrite());
  (void)Must(ReadAll(*open[0], 10));
  const StreamPtr third = Must(client->OpenStreamSync(Context().WithTimeout(5s)));
  EXPECT_EQ(third->id(), 8);
}

TEST_F(QuicPairTest, AStreamLimitAtTheCeilingIsNotSentAgainWhenAStreamEnds) {
  Config config;
  config.max_incoming_streams = kMaxStreamLimit;
  config.mtu_discovery = false;
  StartServer(config);
  Config quiet;
  quiet.mtu_discovery = false;
  const ConnectionPtr client = Must(Dial(quiet));
  const ConnectionPtr server = Accept();
  const StreamPtr out = Must(client->OpenStream());
  ASSERT_OK(WriteAndFinish(*out, AsBytes("ping")));
  const StreamPtr in = Must(server->AcceptStream(Context().WithTimeout(5s)));
  EXPECT_EQ(AsText(Must(ReadBytes(*in, 4))), "ping");
  ASSERT_OK(WriteAndFinish(*in, AsBytes("pong")));
  EXPECT_EQ(AsText(Must(ReadAll(*out, 10))), "pong");
  // Once each end has had all that the other sent, the server has nothing of its own to say...
  const auto describe = [](const ConnectionPtr& end) {
    return static_cast<ConnectionHandle&>(*end).core().Describe();
  };
  ASSERT_TRUE(test::WaitFor([&] {
    return describe(client).starts_with("in flight 0 ") &&
           describe(server).starts_with("in flight 0 ");
  }));
  const uint64_t sent = server->GetStats().packets_sent;
  // ...and the end of its reading, which ends the stream, grants the client no stream more.
  uint8_t buffer[8];
  EXPECT_TRUE(test::FailedWith(in->Read(buffer), kErrEof));
  Sleep(200ms);
  EXPECT_EQ(server->GetStats().packets_sent, sent) << describe(server);
}

TEST_F(QuicPairTest, AStreamNamedFirstOpensThoseBelowItInOrder) {
  Config config;
  config.max_incoming_streams = kMaxStreamLimit;
  StartServer(config);
  const ConnectionPtr client = Must(Dial({}));
  const ConnectionPtr server = Accept();
  std::vector<StreamPtr> opened;
  for (int i = 0; i < 3; ++i) opened.push_back(Must(client->OpenStream()));
  // Only the last one says anything; the server learns of the others from it.
  ASSERT_OK(WriteAndFinish(*opened[2], AsBytes("third")));
  for (const StreamId expected : {0, 4, 8}) {
    const StreamPtr accepted = Must(server->AcceptStream(Context().WithTimeout(5s)));
    EXPECT_EQ(accepted->id(), expected);
    if (expected == 8) {
      EXPECT_EQ(AsText(Must(ReadAll(*accepted, 100))), "third");
    }
  }
}

TEST_F(QuicPairTest, ClosingAStreamEndsAPendingReadAndSendsItsEnd) {
  StartServer({});
  const ConnectionPtr client = Must(Dial({}));
  const ConnectionPtr server = Accept();
  const StreamPtr out = Must(client->OpenStream());
  ASSERT_OK(out->Write(AsBytes("last words")));
  Result<size_t> pending;
  TaskGroup reader;
  reader.Spawn([&] {
    uint8_t buffer[8];
    pending = out->Read(buffer);
  });
  Sleep(20ms);
  out->Close();
  reader.Wait();
  EXPECT_TRUE(test::FailedWith(pending, kErrClosed)) << test::ErrorText(pending);
  EXPECT_TRUE(test::FailedWith(out->Write(AsBytes("x")), kErrClosed));
  const StreamPtr in = Must(server->AcceptStream(Context().WithTimeout(5s)));
  in->SetReadDeadline(After(5s));
  EXPECT_EQ(AsText(Must(ReadAll(*in, 100))), "last words");
}

TEST_F(QuicPairTest, AStreamResetBothWaysReadsAsItsResetNotItsEnd) {
  StartServer({});
  const auto [client, server, out, in] = Connect("partial");
  in->CancelWrite(5);
  out->CancelWrite(6);
  in->SetReadDeadline(After(5s));
  uint8_t buffer[16];
  Result<size_t> read = in->Read(buffer);
  while (read) read = in->Read(buffer);
  EXPECT_TRUE(test::FailedWith(read, kErrStreamReset)) << test::ErrorText(read);
  // Both resets have been acknowledged by now, and the stream is done with on both sides.
  out->SetReadDeadline(After(5s));
  ASSERT_TRUE(test::WaitFor([&] { return out->ResetCode().has_value(); }));
  (void)Sleep(Context(), 100ms);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(test::FailedWith(out->Read(buffer), kErrStreamReset)) << i;
    EXPECT_TRUE(test::FailedWith(in->Read(buffer), kErrStreamReset)) << i;
  }
  EXPECT_EQ(out->ResetCode(), 5u);
}

// A stream that broke rather than ended, as a relay's does whose other side was reset, is reset,
// and its reader fails as on a socket that its peer reset, so that it takes what came for no whole.
TEST_F(QuicPairTest, AStreamThatBrokeIsResetAndReadsAsAResetConnection) {
  StartServer({});
  const Pair pair = AnswerBegun();
  uint8_t room[7];
  ASSERT_OK(ReadFull(*pair.out, room));
  pair.in->Abort();
  const Result<size_t> read = pair.out->Read(room);
  EXPECT_TRUE(test::FailedWith(read, kErrConnectionReset)) << test::ErrorText(read);
  EXPECT_EQ(pair.out->ResetCode(), 0u);
}

TEST_F(QuicPairTest, ClosingTheListenerEndsWhatItAccepted) {
  StartServer({});
  const auto [client, server, out, in] = Connect("x");
  listener_->Close();
  EXPECT_TRUE(test::WaitFor([&] { return server->context().IsDone(); }));
  EXPECT_TRUE(server->Reason().has_value());
  uint8_t buffer[4];
  in->SetReadDeadline(After(5s));
  Result<size_t> read = in->Read(buffer);
  while (read) read = in->Read(buffer);
  EXPECT_FALSE(read.error().Is(kErrTimeout)) << test::ErrorText(read);
  // The client hears of it.
  EXPECT_TRUE(test::WaitFor([&] { return client->Reason().has_value(); }));
}

// The connection's sender may have taken its close and not yet written it when the listener closes
// the socket under it; the client must hear of it all the same, and not wait out its idle time.
TEST_F(QuicPairTest, ClosingTheListenerTellsAClientWhoseCloseTheSenderStillHolds) {
  StartServer({});
  const auto [client, server, out, in] = Connect("x");
  // What the handshake and the write leave to send goes first.
  (void)Sleep(Context(), 100ms);
  server_packets_->hold_next_write = true;
  server->CloseWithError(3, "bye");
  ASSERT_TRUE(test::WaitFor([&] { return server_packets_->held.load(); }));
  listener_->Close();
  uint8_t byte;
  out->SetReadDeadline(After(5s));
  const Result<size_t> read = out->Read({&byte, 1});
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().Is(kErrTimeout)) << test::ErrorText(read);
  EXPECT_EQ(client->Reason().value_or(CloseReason{}).code, 3u);
}

// A sender held in a send (a full socket, a busy loop) for longer than the closing period still
// sends the close once it is back: else the peer would wait out its idle time-out.
TEST_F(QuicPairTest, ACloseGoesOutWhenTheSenderComesBackLate) {
  StartServer({});
  const ConnectionPtr client = Must(Dial({}));
  const ConnectionPtr server = Accept();
  client_packets_->stall_next_write = true;
  const StreamPtr out = Must(client->OpenStream());
  ASSERT_OK(out->Write(AsBytes("x")));
  (void)Sleep(Context(), 50ms);
  client->CloseWithError(7, "done");
  EXPECT_TRUE(test::WaitFor([&] { return server->Reason().has_value(); }, 5s));
  EXPECT_EQ(server->Reason().value_or(CloseReason{}).code, 7u);
}

// A peer may leave a few answers unread for as long as it likes, as a paused program does; past
// those, a stream let go of whose answer it never makes room for is reset after the idle time, so
// that a stranger can't fill the server's memory with them.
TEST_F(QuicPairTest, StreamsLetGoWhoseAnswersThePeerNeverMakesRoomForAreResetPastAFew) {
  Config config;
  config.max_idle_timeout = 1s;
  StartServer(config);
  // A client that gives the server's answers no room, and keeps the connection alive.
  Config stalling;
  stalling.initial_stream_window = 0;
  stalling.keep_alive_period = 100ms;
  const ConnectionPtr client = Must(Dial(stalling));
  const ConnectionPtr server = Accept();
  std::vector<StreamPtr> asked;
  for (size_t i = 0; i <= kStreamsLetGoKept; ++i) {
    asked.push_back(Must(client->OpenStream()));
    ASSERT_OK(WriteAndFinish(*asked.back(), AsBytes("hello")));
    const StreamPtr in = Must(server->AcceptStream(Context().WithTimeout(5s)));
    EXPECT_EQ(AsText(Must(ReadBytes(*in, 5))), "hello");
    ASSERT_OK(WriteAndFinish(*in, AsBytes("refused")));
  }
  const auto describe = [&] { return static_cast<ConnectionHandle&>(*server).core().Describe(); };
  const auto held = [&] {
    const std::string text = describe();
    size_t count = 0;
    for (size_t at = text.find("; stream "); at != std::string::npos;
         at = text.find("; stream ", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(held(), kStreamsLetGoKept + 1);
  EXPECT_TRUE(test::WaitFor([&] { return held() == kStreamsLetGoKept; }, 5s)) << describe();
  EXPECT_TRUE(test::FailedWith(ReadAll(*asked.front(), 10), kErrStreamReset));
  // The rest wait on, however long.
  Sleep(1500ms);
  EXPECT_EQ(held(), kStreamsLetGoKept);
  EXPECT_FALSE(client->Reason().has_value());
}

TEST_F(QuicPairTest, ResetAndStopSendingReachThePeerWithTheirCodes) {
  StartServer({});
  const ConnectionPtr client = Must(Dial({}));
  const ConnectionPtr server = Accept();
  const StreamPtr out = Must(client->OpenStream());
  ASSERT_OK(out->Write(AsBytes("partial")));
  const StreamPtr in = Must(server->AcceptStream(Context().WithTimeout(5s)));
  uint8_t buffer[16];
  ASSERT_OK(in->Read(buffer));
  out->CancelWrite(7);
  in->SetReadDeadline(After(5s));
  Result<size_t> read;
  do read = in->Read(buffer);
  while (read);
  EXPECT_TRUE(test::FailedWith(read, kErrStreamReset)) << test::ErrorText(read);
  EXPECT_EQ(in->ResetCode(), 7u);
  EXPECT_TRUE(test::FailedWith(out->Write(AsBytes("x")), kErrStreamCanceled));

  // The other way: the server stops reading, and the client's writes fail with its code.
  in->CancelRead(9);
  const StreamPtr second = Must(client->OpenStream());
  ASSERT_OK(second->Write(AsBytes("hello")));
  const StreamPtr second_in = Must(server->AcceptStream(Context().WithTimeout(5s)));
  second_in->CancelRead(11);
  Status written;
  const TimePoint give_up = After(5s);
  while ((written = second->Write(AsBytes("more"))) && Now() < give_up) Sleep(5ms);
  EXPECT_TRUE(test::FailedWith(written, kErrStreamStopped)) << test::ErrorText(written);
  EXPECT_EQ(second->StopCode(), 11u);
}

TEST_F(QuicPairTest, DatagramsGoBothWaysAndAnOversizeOneNamesWhatFits) {
  // What fits grows as the path is found to carry more; here it stays.
  const auto [client, server] = ConnectWithDatagrams(false);
  const size_t largest = client->MaxDatagramPayload();
  EXPECT_GT(largest, 1000u);
  EXPECT_LT(largest, Config().initial_packet_size);
  const Status oversize = client->SendDatagram(Bytes(largest + 1));
  EXPECT_TRUE(test::FailedWith(oversize, kErrDatagramTooLarge));
  EXPECT_NE(test::ErrorText(oversize).find(std::to_string(largest)), std::string::npos);
  ASSERT_OK(client->SendDatagram(Bytes(largest, 0x5a)));
  const Buffer got = Must(server->ReceiveDatagram(Context().WithTimeout(5s)));
  EXPECT_EQ(got.size(), largest);
  ASSERT_OK(server->SendDatagram(AsBytes("pong")));
  EXPECT_EQ(AsText(Must(client->ReceiveDatagram(Context().WithTimeout(5s))).view()), "pong");
}

TEST_F(QuicPairTest, DatagramsFailWhereTheyWereNotAgreed) {
  StartServer({});
  Config config;
  config.datagrams = true;
  const ConnectionPtr client = Must(Dial(config));
  EXPECT_EQ(client->MaxDatagramPayload(), 0u);
  EXPECT_TRUE(test::FailedWith(client->SendDatagram(AsBytes("x")), kErrDatagramsDisabled));
}

// A client that gives no datagram size, and goes without a connection ID of its own, as browsers
// do: it may send datagrams, but RFC 9221 lets it have none unless the server is told what to take
// it to accept.
TEST_F(QuicPairTest, AClientThatGivesNoDatagramSizeGetsThemOnlyFromAServerThatAssumesOne) {
  Config shy;
  shy.datagrams = true;
  shy.max_datagram_frame_size = 0;
  shy.zero_length_connection_id = true;
  for (const uint64_t assumed : {uint64_t{0}, uint64_t{1200}}) {
    SCOPED_TRACE(assumed);
    if (listener_) listener_->Close();
    port_ = 0;
    Config config;
    config.datagrams = true;
    config.assumed_peer_datagram_frame_size = assumed;
    StartServer(config);
    server_packets_->record = true;
    const ConnectionPtr client = Must(Dial(shy));
    const ConnectionPtr server = Accept();
    // The server's first packet has a long header, whose sixth byte is the length of the ID of
    // the client's that it names.
    ASSERT_FALSE(server_packets_->Written().empty());
    EXPECT_EQ(server_packets_->Written().front()[5], 0);
    ASSERT_OK(client->SendDatagram(AsBytes("ping")));
    EXPECT_EQ(AsText(Must(server->ReceiveDatagram(Context().WithTimeout(5s))).view()), "ping");
    if (assumed == 0) {
      EXPECT_EQ(server->MaxDatagramPayload(), 0u);
      EXPECT_TRUE(test::FailedWith(server->SendDatagram(AsBytes("pong")), kErrDatagramsDisabled));
      continue;
    }
    EXPECT_EQ(server->MaxDatagramPayload(), 1200u - 3);
    ASSERT_OK(server->SendDatagram(AsBytes("pong")));
    EXPECT_EQ(AsText(Must(client->ReceiveDatagram(Context().WithTimeout(5s))).view()), "pong");
    // Streams pass in short-header packets, which carry the client no ID.
    const StreamPtr out = Must(client->OpenStream());
    ASSERT_OK(WriteAndFinish(*out, Bytes(100'000, 7)));
    const StreamPtr in = Must(server->AcceptStream(Context().WithTimeout(5s)));
    in->SetReadDeadline(After(5s));
    EXPECT_EQ(Must(ReadAll(*in, 1 << 20)), Bytes(100'000, 7));
  }
}

TEST_F(QuicPairTest, TellsApartAnApplicationCloseATimeOutAndAnAlert) {
  StartServer({});
  {
    const ConnectionPtr client = Must(Dial({}));
    const ConnectionPtr server = Accept();
    client->CloseWithError(42, "bye");
    ASSERT_TRUE(test::WaitFor([&] { return server->Reason().has_value(); }, 5s));
    const auto reason = server->Reason();
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->kind, kErrApplicationClose);
    EXPECT_TRUE(reason->remote);
    EXPECT_EQ(reason->code, 42u);
    EXPECT_EQ(reason->reason, "bye");
    EXPECT_TRUE(test::FailedWith(server->OpenStream(), kErrApplicationClose));
  }
  {
    Config quick;
    quick.max_idle_timeout = 300ms;
    const ConnectionPtr client = Must(Dial(quick));
    // The server goes silent; the client gives up on it.
    server_packets_->mute = true;
    ASSERT_TRUE(test::WaitFor([&] { return client->Reason().has_value(); }, 5s));
    EXPECT_EQ(client->Reason()->kind, kErrIdleTimeout);
    server_packets_->mute = false;
  }
  {
    const auto refused = Dial({}, {"other"});
    EXPECT_TRUE(test::FailedWith(refused, kErrTlsAlert)) << test::ErrorText(refused);
  }
}

// A peer that falls silent mid-answer: a reader takes every byte that came, and then a failure of
// a timed-out connection, rather than an end that would pass what came for the whole answer.
TEST_F(QuicPairTest, AStreamOfAConnectionThatWentSilentFailsAsTimedOutAfterWhatCame) {
  StartServer({});
  Config quick;
  quick.max_idle_timeout = 300ms;
  const Pair pair = AnswerBegun(quick);
  server_packets_->mute = true;
  std::string came;
  const Result<size_t> read = ReadToItsEnd(*pair.out, came);
  EXPECT_EQ(came, "partial");
  EXPECT_TRUE(test::FailedWith(read, kErrConnectionTimedOut)) << test::ErrorText(read);
  EXPECT_EQ(pair.client->Reason().value_or(CloseReason{}).kind, kErrIdleTimeout);
  server_packets_->mute = false;
}

// The socket beneath failed mid-answer, as a layer beneath does whose carrier ended or broke: a
// reader takes every byte that came, and then the failure of a reset connection, whatever the
// socket said, where an end of the socket's own passed what came for the whole answer.
TEST_F(QuicPairTest, AStreamOfAConnectionWhoseSocketFailedFailsAsResetAfterWhatCame) {
  StartServer({});
  for (const ErrorCode* failure : {&kErrEof, &kErrNetworkUnreachable}) {
    SCOPED_TRACE(failure->text);
    const Pair pair = AnswerBegun();
    client_packets_->fail_reads = failure;
    ASSERT_OK(pair.in->Write(AsBytes("more")));
    ASSERT_TRUE(test::WaitFor([&] { return pair.client->Reason().has_value(); }, 5s));
    std::string came;
    const Result<size_t> read = ReadToItsEnd(*pair.out, came);
    EXPECT_EQ(came, "partial");
    EXPECT_TRUE(test::FailedWith(read, kErrConnectionReset)) << test::ErrorText(read);
  }
}

// A peer that broke the connection off mid-answer, by a stateless reset since it had forgotten the
// connection or by a close for a fault: a reader takes every byte that came, and then the failure
// of a reset connection, where one that the peer's application closed in order ends as it did.
TEST_F(QuicPairTest, AStreamOfAConnectionThatItsPeerBrokeOffFailsAsResetAfterWhatCame) {
  enum class End { kStatelessReset, kViolation, kApplicationClose };
  for (const End end : {End::kStatelessReset, End::kViolation, End::kApplicationClose}) {
    SCOPED_TRACE(static_cast<int>(end));
    if (listener_) listener_->Close();
    // The restart binds the port again: one that no other test program is given.
    port_ = test::FreePort();
    Config config;
    config.static_key = StaticKeyFrom(std::vector<std::string>{"key"});
    StartServer(config);
    // A server without datagrams takes one from a client that assumed otherwise for a violation.
    Config client_config;
    client_config.datagrams = true;
    client_config.assumed_peer_datagram_frame_size = 1200;
    const auto [client, server, out, in] = AnswerBegun(client_config);
    switch (end) {
      case End::kStatelessReset:
        // The server restarts with the same key, and has no word of the connection.
        server_packets_->mute = true;
        listener_->Close();
        StartServer(config);
        (void)out->Write(AsBytes("anyone?"));
        break;
      case End::kViolation:
        ASSERT_OK(client->SendDatagram(AsBytes("x")));
        break;
      case End::kApplicationClose:
        server->CloseWithError(0, "done");
        break;
    }
    ASSERT_TRUE(test::WaitFor([&] { return client->Reason().has_value(); }, 5s));
    std::string came;
    const Result<size_t> read = ReadToItsEnd(*out, came);
    EXPECT_EQ(came, "partial");
    const ErrorCode failures[] = {kErrConnectionReset, kErrConnectionReset, kErrApplicationClose};
    EXPECT_TRUE(test::FailedWith(read, failures[static_cast<int>(end)])) << test::ErrorText(read);
    const ErrorCode kinds[] = {kErrStatelessReset, kErrTransport, kErrApplicationClose};
    EXPECT_EQ(client->Reason()->kind, kinds[static_cast<int>(end)]);
    EXPECT_TRUE(client->Reason()->remote);
  }
}

// The clock that tests move on: the time-out falls due at once, though only a moment has passed.
TEST_F(QuicPairTest, SkippingTheClockSetsOffTheTimersDueByThen) {
  StartServer({});
  const ConnectionPtr client = Must(Dial({}));
  server_packets_->mute = true;
  // A packet of the handshake's that arrives late starts the idle time anew, so skip until none
  // does: real time is what the wait gives it, far short of the 30 s time-out.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        static_cast<ConnectionHandle&>(*client).core().Skip(31s);
        return client->Reason().has_value();
      },
      2s));
  EXPECT_EQ(client->Reason()->kind, kErrIdleTimeout);
  server_packets_->mute = false;
}

TEST_F(QuicPairTest, AFlippedBitDropsOnlyItsPacket) {
  StartServer({});
  const ConnectionPtr client = Must(Dial({}));
  const ConnectionPtr server = Accept();
  const Bytes payload = platform::RandomBytes(200 * 1000);
  const StreamPtr out = Must(server->OpenStream());
  client_packets_->flip_next_read = true;
  ASSERT_OK(WriteAndFinish(*out, payload));
  const StreamPtr in = Must(client->AcceptStream(Context().WithTimeout(5s)));
  in->SetReadDeadline(After(10s));
  EXPECT_TRUE(Must(ReadAll(*in, 1 << 20)) == payload);
  EXPECT_EQ(client_packets_->flipped, 1);
  EXPECT_FALSE(client->Reason().has_value());
}

TEST_F(QuicPairTest, LostPacketsGoAgainUntilTheLastByteIsAcknowledged) {
  StartServer({});
  const ConnectionPtr client = Must(Dial({}));
  const ConnectionPtr server = Accept();
  for (const int every : {5, 9, 13}) {
    client_packets_->drop_every = every;
    const Bytes payload = platform::RandomBytes(300 * 1000);
    const StreamPtr out = Must(server->OpenStream());
    ASSERT_OK(out->Write(AsBytes("x")));
    const StreamPtr in = Must(client->AcceptStream(Context().WithTimeout(5s)));
    // The client's side ends first, so that the server's ends with its last acknowledgement.
    ASSERT_OK(in->CloseWrite());
    out->SetReadDeadline(After(5s));
    EXPECT_EQ(Must(ReadAll(*out, 10)).size(), 0u);
    ASSERT_OK(WriteAndFinish(*out, payload));
    in->SetReadDeadline(After(20s));
    const Bytes received = Must(ReadAll(*in, 1 << 20));
    EXPECT_TRUE(ByteView(received).subspan(1).size() == payload.size() &&
                std::equal(payload.begin(), payload.end(), received.begin() + 1))
        << every;
  }
  EXPECT_GT(server->GetStats().packets_lost, 10u);
}

// A datagram that the system refuses to send, as a firewall's drop on the way out does, is lost
// alone: the connection sends it again and carries on, both ways, from the handshake on.
TEST_F(QuicPairTest, DatagramsThatTheSystemRefusesToSendAreLostAlone) {
  refuse_every_ = 7;
  StartServer({});
  const Pair pair = Connect("x");
  const Bytes payload = platform::RandomBytes(1 << 20);
  pair.in->SetDeadline(After(20s));
  pair.out->SetDeadline(After(20s));
  Result<Bytes> at_client = Fail("unread");
  TaskGroup others;
  others.Spawn([&] { EXPECT_OK(WriteAndFinish(*pair.in, payload)); });
  others.Spawn([&] { EXPECT_OK(WriteAndFinish(*pair.out, payload)); });
  others.Spawn([&] { at_client = ReadAll(*pair.out, 2 << 20); });
  const Bytes at_server = Must(ReadAll(*pair.in, 2 << 20));
  others.Wait();
  EXPECT_TRUE(at_server.size() == payload.size() + 1 &&
              std::equal(payload.begin(), payload.end(), at_server.begin() + 1));
  EXPECT_TRUE(Must(std::move(at_client)) == payload);
  EXPECT_GT(pair.client->GetStats().packets_lost, 0u);
}

// A session over a stream counts its peer's patience from the packets that carry the stream's data
// and, while some of that waits its turn, any stream's: a stream opened behind an upload through a
// slow path is waited for while the path drains, and the session ends once it takes nothing.
TEST_F(QuicPairTest, ASessionOverAStreamWaitsForTheAnswerToAStreamOpenedBehindASlowUpload) {
  StartServer({});
  const auto uplink =
      std::make_shared<test::SlowPackets>(Must(ListenUdp(test::Loopback())), 4 << 10);
  tls::ClientConfig tls = authority_.ClientConfig("localhost");
  tls.alpn = {"test"};
  const ConnectionPtr client =
      Must(quic::Dial(Context().WithTimeout(10s), uplink, test::Loopback(port_), tls, {}));
  const ConnectionPtr server = Accept();
  test::ExpectYamuxPatienceThroughASlowUpload(Must(client->OpenStream()), *uplink, [&] {
    return server->AcceptStream(Context().WithTimeout(5s));
  });
  uplink->Close();
  client->CloseWithError(0, "");
}

// Passes all that a controller is told to NewReno, for controllers that change a part of it.
class ForwardingController : public CongestionController {
 public:
  void SetRttStats(const RttStats* stats) override { inner_->SetRttStats(stats); }
  void SetMaxDatagramSize(ByteCount size) override { inner_->SetMaxDatagramSize(size); }
  bool CanSend(ByteCount in_flight) override { return inner_->CanSend(in_flight); }
  bool HasPacingBudget(TimePoint now) override { return inner_->HasPacingBudget(now); }
  TimePoint TimeUntilSend(ByteCount in_flight) override { return inner_->TimeUntilSend(in_flight); }
  void OnPacketSent(TimePoint time, ByteCount in_flight, PacketNumber number, ByteCount bytes,
                    bool retransmittable) override {
    inner_->OnPacketSent(time, in_flight, number, bytes, retransmittable);
  }
  void MaybeExitSlowStart() override { inner_->MaybeExitSlowStart(); }
  void OnPacketAcked(PacketNumber number, ByteCount bytes, ByteCount prior,
                     TimePoint time) override {
    inner_->OnPacketAcked(number, bytes, prior, time);
  }
  void OnCongestionEvent(PacketNumber number, ByteCount bytes, ByteCount prior) override {
    inner_->OnCongestionEvent(number, bytes, prior);
  }
  void OnCongestionEventEx(ByteCount prior, TimePoint time, std::span<const AckedPacket> acked,
                           std::span<const LostPacket> lost) override {
    inner_->OnCongestionEventEx(prior, time, acked, lost);
  }
  void OnRetransmissionTimeout(bool retransmitted) override {
    inner_->OnRetransmissionTimeout(retransmitted);
  }
  ByteCount GetCongestionWindow() const override { return inner_->GetCongestionWindow(); }
  bool InSlowStart() const override { return inner_->InSlowStart(); }
  bool InRecovery() const override { return inner_->InRecovery(); }

 private:
  CongestionControllerPtr inner_ = NewNewReno();
};

// Counts the acknowledgements of packets sent before it came.
class CountingController final : public ForwardingController {
 public:
  explicit CountingController(std::atomic<int>& acked) : acked_(acked) {}
  void OnPacketSent(TimePoint time, ByteCount in_flight, PacketNumber number, ByteCount bytes,
                    bool retransmittable) override {
    if (first_sent_ == kNoPacket) first_sent_ = number;
    ForwardingController::OnPacketSent(time, in_flight, number, bytes, retransmittable);
  }
  void OnPacketAcked(PacketNumber number, ByteCount bytes, ByteCount prior,
                     TimePoint time) override {
    if (first_sent_ == kNoPacket || number < first_sent_) acked_++;
    ForwardingController::OnPacketAcked(number, bytes, prior, time);
  }

 private:
  std::atomic<int>& acked_;
  PacketNumber first_sent_ = kNoPacket;
};

// Lets nothing but acknowledgements go while it is shut, as a path that is full would.
class GateController final : public ForwardingController {
 public:
  explicit GateController(const std::atomic<bool>& open) : open_(open) {}
  bool CanSend(ByteCount in_flight) override {
    return open_ && ForwardingController::CanSend(in_flight);
  }

 private:
  const std::atomic<bool>& open_;
};

// Sends whatever is given, unpaced, whatever is in flight.
class UnboundController final : public ForwardingController {
 public:
  bool CanSend(ByteCount) override { return true; }
  bool HasPacingBudget(TimePoint) override { return true; }
  TimePoint TimeUntilSend(ByteCount) override { return {}; }
};

// A packet that comes again long after it was taken, with more gaps above it than the receiver
// keeps account of, is still refused: its datagram is not handed on twice.
TEST_F(QuicPairTest, APacketReplayedBehindManyGapsIsNotTakenAgain) {
  const auto [client, server] = ConnectWithDatagrams(false);
  client->SetCongestionController(std::make_unique<UnboundController>());
  const Bytes filler(1000, 'f');
  const ByteView parts[] = {filler};
  const auto send_fillers = [&] {
    for (int i = 0; i < 200; ++i)
      ASSERT_OK(client->SendDatagramSync(Context().WithTimeout(5s), parts));
  };
  const auto drain = [&] {
    while (server->ReceiveDatagram(Context().WithTimeout(300ms))) {
    }
  };
  // Unacknowledged, the client's packet numbers grow long enough to be read far behind.
  server_packets_->mute = true;
  send_fillers();
  drain();
  client_packets_->record = true;
  ASSERT_OK(client->SendDatagram(AsBytes("once")));
  EXPECT_EQ(AsText(Must(server->ReceiveDatagram(Context().WithTimeout(5s))).view()), "once");
  client_packets_->record = false;
  const std::vector<Bytes> once = client_packets_->Written();
  // Every other datagram lost, one packet each: a gap in the server's account for each.
  server_packets_->drop_every = 2;
  send_fillers();
  drain();
  server_packets_->drop_every = 0;
  for (const Bytes& datagram : once) {
    ASSERT_OK(client_packets_->WriteTo(datagram, test::Loopback(port_)));
  }
  const Result<Buffer> again = server->ReceiveDatagram(Context().WithTimeout(500ms));
  EXPECT_FALSE(again) << AsText(again->view());
  // The connection carries on.
  server_packets_->mute = false;
  ASSERT_OK(client->SendDatagram(AsBytes("after")));
  EXPECT_EQ(AsText(Must(server->ReceiveDatagram(Context().WithTimeout(5s))).view()), "after");
}

// What finds the queue full is dropped, unless its sender chose to wait for room.
TEST_F(QuicPairTest, ADatagramSenderThatWaitsLosesNoneToAFullQueue) {
  const auto [client, server] = ConnectWithDatagrams();
  std::atomic<bool> open = false;
  client->SetCongestionController(std::make_unique<GateController>(open));
  const auto numbered = [](int i) { return Bytes{uint8_t(i >> 8), uint8_t(i)}; };
  for (int i = 0; i < 100; ++i) ASSERT_OK(client->SendDatagram(numbered(i)));
  const ByteView one[] = {AsBytes("x")};
  EXPECT_TRUE(test::FailedWith(client->SendDatagramSync(Context().WithTimeout(50ms), one),
                               kErrDeadlineExceeded));
  std::atomic<int> sent = 0;
  Status waited;
  TaskGroup sender;
  sender.Spawn([&] {
    for (int i = 100; i < 300 && waited; ++i, ++sent) {
      const Bytes datagram = numbered(i);
      const ByteView parts[] = {ByteView(datagram).first(1), ByteView(datagram).subspan(1)};
      waited = client->SendDatagramSync(Context().WithTimeout(10s), parts);
    }
  });
  (void)Sleep(Context(), 50ms);
  EXPECT_EQ(sent, 0);
  open = true;
  // What arrives wakes the client's sender, which finds the gate open.
  ASSERT_OK(server->SendDatagram(AsBytes("go")));
  std::vector<int> received;
  while (received.size() < 264) {
    Result<Buffer> datagram = server->ReceiveDatagram(Context().WithTimeout(5s));
    if (!datagram) break;
    received.push_back(datagram->data()[0] << 8 | datagram->data()[1]);
  }
  sender.Wait();
  EXPECT_OK(waited);
  std::vector<int> expected;
  for (int i = 0; i < 300; ++i) {
    if (i < int(kMaxDatagramsOut) || i >= 100) expected.push_back(i);
  }
  EXPECT_EQ(received, expected);
}

// Datagrams given together go in order behind their prefix; those that find the queue full wait
// for room, and the call says how many it queued when it stops, at its deadline or at one too
// large, with the ones before that one sent.
TEST_F(QuicPairTest, DatagramsSentTogetherWaitForRoomAndStopWhereOneFails) {
  const auto [client, server] = ConnectWithDatagrams(false);
  std::atomic<bool> open = false;
  client->SetCongestionController(std::make_unique<GateController>(open));
  const auto numbered = [](int first, int count) {
    std::vector<Bytes> datagrams;
    for (int i = first; i < first + count; ++i) datagrams.push_back({uint8_t(i >> 8), uint8_t(i)});
    return datagrams;
  };
  const auto views = [](const std::vector<Bytes>& datagrams) {
    return std::vector<ByteView>(datagrams.begin(), datagrams.end());
  };
  const std::vector<Bytes> early = numbered(0, 100);
  size_t queued = 0;
  EXPECT_TRUE(test::FailedWith(
      client->SendDatagramsSync(Context().WithTimeout(50ms), AsBytes("p"), views(early), queued),
      kErrDeadlineExceeded));
  EXPECT_EQ(queued, kMaxDatagramsOut);

  const std::vector<Bytes> late = numbered(100, 150);
  std::atomic<bool> done = false;
  Status waited;
  size_t late_queued = 0;
  TaskGroup sender;
  sender.Spawn([&] {
    waited = client->SendDatagramsSync(Context().WithTimeout(10s), AsBytes("p"), views(late),
                                       late_queued);
    done = true;
  });
  (void)Sleep(Context(), 50ms);
  EXPECT_FALSE(done);
  open = true;
  ASSERT_OK(server->SendDatagram(AsBytes("go")));
  // Taken as they come, as many at a time as have come.
  std::vector<int> received;
  std::vector<Buffer> batch(16);
  while (received.size() < kMaxDatagramsOut + late.size()) {
    const Result<size_t> count = server->ReceiveDatagrams(Context().WithTimeout(5s), batch);
    if (!count) break;
    for (const Buffer& datagram : std::span(batch).first(*count)) {
      ASSERT_EQ(datagram.size(), 3u);
      EXPECT_EQ(datagram.data()[0], 'p');
      received.push_back(datagram.data()[1] << 8 | datagram.data()[2]);
    }
  }
  sender.Wait();
  EXPECT_OK(waited);
  EXPECT_EQ(late_queued, late.size());
  std::vector<int> expected;
  for (int i = 0; i < 250; ++i) {
    if (i < int(kMaxDatagramsOut) || i >= 100) expected.push_back(i);
  }
  EXPECT_EQ(received, expected);

  const Bytes too_large(client->MaxDatagramPayload(), 0);
  const ByteView mixed[] = {AsBytes("first"), too_large, AsBytes("never")};
  EXPECT_TRUE(test::FailedWith(
      client->SendDatagramsSync(Context().WithTimeout(5s), AsBytes("p"), mixed, queued),
      kErrDatagramTooLarge));
  EXPECT_EQ(queued, 1u);
  ASSERT_OK(client->SendDatagram(AsBytes("end")));
  EXPECT_EQ(AsText(Must(server->ReceiveDatagram(Context().WithTimeout(5s))).view()), "pfirst");
  EXPECT_EQ(AsText(Must(server->ReceiveDatagram(Context().WithTimeout(5s))).view()), "end");
}

TEST_F(QuicPairTest, ControllersChangeMidTransferAndHearOfEarlierPackets) {
  StartServer({});
  const ConnectionPtr client = Must(Dial({}));
  const ConnectionPtr server = Accept();
  const Bytes payload = platform::RandomBytes(4 << 20);
  std::atomic<int> earlier_acked = 0;
  TaskGroup swaps;
  swaps.Spawn([&] {
    for (int i = 0; i < 20 && !swaps.context().IsDone(); ++i) {
      server->SetCongestionController(std::make_unique<CountingController>(earlier_acked));
      (void)Sleep(swaps.context(), 5ms);
    }
  });
  const StreamPtr out = Must(server->OpenStream());
  Status written;
  swaps.Spawn([&] { written = WriteAndFinish(*out, payload); });
  const StreamPtr in = Must(client->AcceptStream(Context().WithTimeout(5s)));
  in->SetReadDeadline(After(20s));
  const auto received = ReadAll(*in, 8 << 20);
  if (!received) {
    ADD_FAILURE() << "server: " << static_cast<ConnectionHandle&>(*server).core().Describe()
                  << "\nclient: " << static_cast<ConnectionHandle&>(*client).core().Describe();
  }
  EXPECT_TRUE(received && *received == payload);
  swaps.Close();
  EXPECT_OK(written);
  EXPECT_GT(earlier_acked, 0);
  const Stats stats = server->GetStats();
  EXPECT_GT(stats.packets_sent, 2000u);  // four megabytes take some thousands
  EXPECT_GE(stats.path_mtu, 1252u);
}

TEST_F(QuicPairTest, BulkStreamsOfOneConnectionAllFinishTogether) {
  StartServer({});
  const ConnectionPtr client = Must(Dial({}));
  const ConnectionPtr server = Accept();
  constexpr int kStreams = 8;
  const Bytes payload = platform::RandomBytes(8 << 20);
  TaskGroup tasks;
  std::vector<Status> written(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    tasks.Spawn(
        [&, i, out = Must(server->OpenStream())] { written[i] = WriteAndFinish(*out, payload); });
  }
  std::vector<Result<Bytes>> received(kStreams, Fail(kErrClosed));
  TaskGroup readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.Spawn([&, i] {
      const StreamPtr in = Must(client->AcceptStream(Context().WithTimeout(5s)));
      // A stream that has heard nothing for ten seconds has stalled; one that moves, however
      // slowly a loaded machine lets 64 MiB through, has not.
      Bytes all;
      Buffer chunk(64 * 1024);
      Result<size_t> count;
      do {
        in->SetReadDeadline(After(10s));
        count = in->Read(chunk);
        if (count) Append(all, chunk.view().first(*count));
      } while (count);
      received[in->id() >> 2] = count.error().Is(kErrEof) ? Result<Bytes>(std::move(all))
                                                          : Result<Bytes>(Fail(count.error()));
    });
  }
  readers.Wait();
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_TRUE(received[i] && *received[i] == payload)
        << "stream " << i << ": " << (received[i] ? "wrong bytes" : received[i].error().text())
        << "\nserver: " << static_cast<ConnectionHandle&>(*server).core().Describe()
        << "\nclient: " << static_cast<ConnectionHandle&>(*client).core().Describe();
  }
  tasks.Close();
  for (const Status& status : written) EXPECT_OK(status);
}

// The server's sender seals outside the connection's lock, with the keys that each key update of
// the client's, which the server follows as it comes, replaces under it.
TEST_F(QuicPairTest, KeyUpdatesOneAfterAnotherMidDownloadLoseNoByte) {
  StartServer({});
  const ConnectionPtr client = Must(Dial({}));
  const ConnectionPtr server = Accept();
  const Bytes payload = platform::RandomBytes(16 << 20);
  Status written;
  TaskGroup writer;
  writer.Spawn([&, out = Must(server->OpenStream())] { written = WriteAndFinish(*out, payload); });
  const StreamPtr in = Must(client->AcceptStream(Context().WithTimeout(5s)));
  Core& core = static_cast<ConnectionHandle&>(*client).core();
  Bytes all;
  Buffer chunk(64 * 1024);
  Result<size_t> count;
  do {
    core.RequestKeyUpdate();
    in->SetReadDeadline(After(10s));
    count = in->Read(chunk);
    if (count) Append(all, chunk.view().first(*count));
  } while (count);
  EXPECT_TRUE(count.error().Is(kErrEof)) << count.error().text();
  EXPECT_TRUE(all == payload) << all.size() << " bytes";
  writer.Wait();
  EXPECT_OK(written);
  EXPECT_GE(static_cast<ConnectionHandle&>(*server).core().key_updates(), 3u);
}

// Writers copy into the stream's buffer outside the connection's lock: two at once on one stream,
// and its end given while they copy, must each keep every byte that they count as written, and the
// end must come after all of them.
TEST_F(QuicPairTest, WritersOfOneStreamAndItsEndLoseNoByteOfEachOther) {
  StartServer({});
  const ConnectionPtr client = Must(Dial({}));
  const ConnectionPtr server = Accept();
  for (const bool close_while_writing : {false, true}) {
    SCOPED_TRACE(close_while_writing ? "closed while writing" : "closed after");
    const StreamPtr out = Must(server->OpenStream());
    constexpr size_t kEach = 4 << 20;
    std::array<Status, 2> written;
    {
      TaskGroup writers;
      for (int i = 0; i < 2; ++i) {
        writers.Spawn(
            [&, i] {
              const Bytes bytes(kEach, static_cast<uint8_t>('a' + i));
              // In pieces, so that the end may come between them.
              for (size_t at = 0;
                   at < kEach && (written[i] = out->Write(ByteView(bytes).subspan(at, 256 * 1024)));
                   at += 256 * 1024) {
              }
            },
            Placement::kNextLoop);
      }
      // The client reads meanwhile, so that the windows keep the writers going.
      Result<Bytes> all = Fail(kErrClosed);
      TaskGroup reader;
      reader.Spawn([&] {
        const StreamPtr in = Must(client->AcceptStream(Context().WithTimeout(5s)));
        in->SetReadDeadline(After(20s));
        all = ReadAll(*in, 2 * kEach + 1);
      });
      if (close_while_writing) {
        Sleep(5ms);
      } else {
        writers.Wait();
      }
      ASSERT_OK(out->CloseWrite());
      writers.Wait();
      reader.Wait();
      ASSERT_OK(all);
      const auto count = [&](char c) { return std::count(all->begin(), all->end(), c); };
      EXPECT_EQ(count('a') + count('b'), static_cast<ptrdiff_t>(all->size()));
      for (int i = 0; i < 2; ++i) {
        // A writer that the end cut short wrote some of its bytes, and was told.
        const ptrdiff_t mine = count(static_cast<char>('a' + i));
        if (written[i]) {
          EXPECT_EQ(mine, static_cast<ptrdiff_t>(kEach));
        } else {
          EXPECT_TRUE(close_while_writing && written[i].error().Is(kErrClosed))
              << written[i].error().text();
          EXPECT_LE(mine, static_cast<ptrdiff_t>(kEach));
        }
      }
    }
  }
  EXPECT_FALSE(client->Reason().has_value());
}

// A download that the client gives up halfway still spends the connection's window on what was on
// its way: that must come back, or after enough of them the server can send nothing more.
TEST_F(QuicPairTest, DownloadsGivenUpHalfwayGiveTheConnectionsWindowBack) {
  StartServer({});
  Config config;
  config.initial_connection_window = config.max_connection_window = 1 << 20;
  const ConnectionPtr client = Must(Dial(config));
  const ConnectionPtr server = Accept();
  const Bytes block = platform::RandomBytes(256 * 1024);
  const auto download = [&](size_t wanted) -> Status {
    const StreamPtr out = TRY(client->OpenStream());
    TRY(out->Write(AsBytes("get")));
    const StreamPtr in = TRY(server->AcceptStream(Context().WithTimeout(5s)));
    TaskGroup writer;
    writer.Spawn([&] {
      while (in->Write(block)) {
      }
    });
    out->SetReadDeadline(After(10s));
    Bytes part(wanted);
    const Status read = ReadFull(*out, part);
    out->Close();
    writer.Wait();
    return read;
  };
  // Each leaves up to a window of the server's data in flight behind it.
  for (int i = 0; i < 40; ++i) {
    ASSERT_OK(download(64 * 1024))
        << "download " << i
        << "\nserver: " << static_cast<ConnectionHandle&>(*server).core().Describe();
  }
  EXPECT_OK(download(4 << 20)) << "server: "
                               << static_cast<ConnectionHandle&>(*server).core().Describe();
}

// A reader that keeps up with what its window lets through, half a window every millisecond or so,
// is held back by that window, however short loopback's round trip: the window grows, and never
// past its maximum.
TEST_F(QuicPairTest, AWindowThatHoldsItsReaderBackGrowsOnAFastPath) {
  StartServer({});
  Config config;
  config.initial_stream_window = 64 * 1024;
  config.max_stream_window = 768 * 1024;
  config.initial_connection_window = config.max_connection_window = 16 << 20;
  const Pair pair = Connect("get", config);
  TaskGroup writer;
  writer.Spawn([&] {
    const Bytes block(64 * 1024, 'q');
    while (pair.in->Write(block)) {
    }
  });
  Core& core = static_cast<ConnectionHandle&>(*pair.client).core();
  const auto window = [&] { return core.StreamWindow(pair.out->id()); };
  const auto describe = [&] {
    return fmt::format(
        "smoothed RTT {} us; {}",
        std::chrono::duration_cast<std::chrono::microseconds>(pair.client->GetStats().smoothed_rtt)
            .count(),
        core.Describe());
  };
  pair.out->SetReadDeadline(After(10s));
  Buffer chunk(16 * 1024);
  for (int i = 0; i < 400 && window() == config.initial_stream_window; ++i) {
    ASSERT_OK(ReadFull(*pair.out, chunk.span()));
    Sleep(500us);
  }
  EXPECT_GT(window(), config.initial_stream_window) << describe();
  // Read as fast as it comes, it may reach the maximum, where a slow machine's own pace can hold
  // the stream back before its window does, but it goes no further.
  for (size_t read = 0; read < (16 << 20); read += chunk.size()) {
    ASSERT_OK(ReadFull(*pair.out, chunk.span()));
  }
  EXPECT_LE(window(), config.max_stream_window) << describe();
  pair.out->Close();
  writer.Wait();
}

// A stream that was read quickly enough for its window to grow, and is then left unread, as a
// paused download is, holds at most that window of the connection's: another stream still comes.
TEST_F(QuicPairTest, AStreamLeftUnreadOnceItsWindowGrewHoldsNoOtherBack) {
  StartServer({});
  Config config;
  config.initial_stream_window = 64 * 1024;
  config.max_stream_window = 4 << 20;
  config.initial_connection_window = 96 * 1024;
  const Pair pair = Connect("get", config);
  TaskGroup writers;
  writers.Spawn([&] {
    const Bytes block(64 * 1024, 'q');
    while (pair.in->Write(block)) {
    }
  });
  Core& core = static_cast<ConnectionHandle&>(*pair.client).core();
  pair.out->SetReadDeadline(After(10s));
  Buffer chunk(64 * 1024);
  for (int i = 0; i < 2000 && core.StreamWindow(pair.out->id()) < (1 << 20); ++i) {
    ASSERT_OK(ReadFull(*pair.out, chunk.span())) << "read " << i << ": " << core.Describe();
  }
  ASSERT_GE(core.StreamWindow(pair.out->id()), uint64_t{1} << 20) << core.Describe();
  Sleep(200ms);  // for the paused stream's window to fill
  const StreamPtr other = Must(pair.client->OpenStream());
  ASSERT_OK(other->Write(AsBytes("get")));
  const StreamPtr served = Must(pair.server->AcceptStream(Context().WithTimeout(5s)));
  const Bytes answer = test::PatternBytes(1 << 20);
  writers.Spawn([&] { (void)served->Write(answer); });
  other->SetReadDeadline(After(10s));
  Bytes came(answer.size());
  EXPECT_OK(ReadFull(*other, came)) << core.Describe();
  EXPECT_EQ(came, answer);
  pair.out->Abort();
  other->Abort();
  served->Abort();
  pair.in->Abort();
  writers.Wait();
}

// Sends, while told to, through another socket, as an attacker who rewrites the client's address
// would: what the server sends there never reaches the client.
class DivertingPackets final : public PacketStreamWrapper {
 public:
  DivertingPackets(PacketStreamPtr inner, PacketStreamPtr relay)
      : PacketStreamWrapper(std::move(inner)), relay_(std::move(relay)) {}

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    if (!divert) return inner_->WriteTo(payload, to);
    diverted += payload.size();
    return relay_->WriteTo(payload, to);
  }

  std::atomic<bool> divert = false;
  std::atomic<uint64_t> diverted = 0;

 private:
  PacketStreamPtr relay_;
};

TEST_F(QuicPairTest, AServerSendsLittleToANewAddressUntilItAnswersAChallenge) {
  StartServer({});
  const PacketStreamPtr relay = Must(ListenUdp(test::Loopback()));
  std::atomic<uint64_t> at_relay = 0;
  TaskGroup victim;
  victim.Spawn([&] {
    while (auto packet = relay->ReadPacket()) at_relay += packet->data.size();
  });
  auto diverting = std::make_shared<DivertingPackets>(Must(ListenUdp(test::Loopback())), relay);
  tls::ClientConfig tls = authority_.ClientConfig("localhost");
  tls.alpn = {"test"};
  const ConnectionPtr client =
      Must(quic::Dial(Context().WithTimeout(10s), diverting, test::Loopback(port_), tls, {}));
  const ConnectionPtr server = Accept();
  const StreamPtr ask = Must(client->OpenStream());
  ASSERT_OK(ask->Write(AsBytes("go")));
  const StreamPtr bulk = Must(server->AcceptStream(Context().WithTimeout(5s)));
  const Bytes payload = platform::RandomBytes(4 << 20);
  Status written;
  TaskGroup writer;
  writer.Spawn([&] { written = WriteAndFinish(*bulk, payload); });
  uint8_t buffer[64 * 1024];
  size_t read = 0;
  while (read < 256 * 1024) read += Must(ask->Read(buffer));
  // The acknowledgements now come from elsewhere for a while.
  diverting->divert = true;
  while (read < 512 * 1024) {
    auto more = ask->Read(buffer);
    if (!more) break;
    read += *more;
    if (diverting->diverted > 20000) break;
  }
  (void)Sleep(Context(), 300ms);
  diverting->divert = false;
  ask->SetReadDeadline(After(20s));
  Bytes rest = Must(ReadAll(*ask, 8 << 20));
  EXPECT_EQ(read + rest.size(), payload.size());
  writer.Wait();
  EXPECT_OK(written);
  EXPECT_GT(diverting->diverted, 0u);
  EXPECT_GT(at_relay, 0u);
  EXPECT_LE(at_relay, 3 * diverting->diverted);
  relay->Close();
  victim.Wait();
}

TEST_F(QuicPairTest, AServerThatForgotAConnectionResetsIt) {
  // A key made again from the same settings is the same; without a secret there is none to make.
  const std::vector<std::string> secrets = {"key", "password"};
  EXPECT_NE(StaticKeyFrom(secrets), StaticKeyFrom(std::vector<std::string>{"keyp", "assword"}));
  EXPECT_TRUE(StaticKeyFrom(std::vector<std::string>{"", ""}).empty());
  Config config;
  config.static_key = StaticKeyFrom(secrets);
  // The restart binds the port again: one that no other test program is given.
  port_ = test::FreePort();
  StartServer(config);
  const ConnectionPtr client = Must(Dial({}));
  const ConnectionPtr server = Accept();
  const StreamPtr warm = Must(client->OpenStream());
  ASSERT_OK(warm->Write(AsBytes("hi")));
  (void)Must(server->AcceptStream(Context().WithTimeout(5s)));
  // The server restarts on the same port with the same key, and has no word of the connection.
  server_packets_->mute = true;
  listener_->Close();
  config.static_key = StaticKeyFrom(secrets);
  StartServer(config);
  // Whatever the client sends next draws the reset; it may be an acknowledgement already.
  if (auto probe = client->OpenStream()) (void)(*probe)->Write(AsBytes("anyone?"));
  ASSERT_TRUE(test::WaitFor([&] { return client->Reason().has_value(); }, 5s));
  EXPECT_EQ(client->Reason()->kind, kErrStatelessReset);
}

TEST_F(QuicPairTest, FindsThatThePathCarriesLargerPacketsUnlessToldNotTo) {
  StartServer({});
  for (const bool discover : {true, false}) {
    Config config;
    config.mtu_discovery = discover;
    const ConnectionPtr client = Must(Dial(config));
    const size_t expected = discover ? config.max_packet_size : config.initial_packet_size;
    EXPECT_TRUE(test::WaitFor([&] { return client->GetStats().path_mtu == expected; }, 3s))
        << client->GetStats().path_mtu;
    (void)Sleep(client->context(), 100ms);
    EXPECT_EQ(client->GetStats().path_mtu, expected);
  }
}

// A path loses packets of every size now and then: a probe lost once, as the first one is here,
// says nothing of its size, and the next one of that size finds what the path carries.
TEST_F(QuicPairTest, TriesAgainAProbeOfALargerSizeThatWasLostOnce) {
  StartServer({});
  const ConnectionPtr client = Must(Dial({}));
  client_packets_->lose_first_above = Config().initial_packet_size;
  EXPECT_TRUE(
      test::WaitFor([&] { return client->GetStats().path_mtu == Config().max_packet_size; }, 3s))
      << client->GetStats().path_mtu;
  EXPECT_EQ(client_packets_->lose_first_above, 0u) << "no probe was lost";
}

// A size that is lost every time is past what the path carries: after a few tries the search
// stops, at the largest size that came through.
TEST_F(QuicPairTest, StopsProbingASizeThatIsLostEveryTime) {
  StartServer({});
  const ConnectionPtr client = Must(Dial({}));
  client_packets_->lose_above = Config().initial_packet_size + 100;
  EXPECT_TRUE(test::WaitFor([&] { return client_packets_->lost_above == 3; }, 5s))
      << client_packets_->lost_above;
  (void)Sleep(client->context(), 500ms);
  EXPECT_EQ(client_packets_->lost_above, 3);
  EXPECT_EQ(client->GetStats().path_mtu, Config().initial_packet_size + 100);
}

TEST_F(QuicPairTest, AClientReboundUnderneathCarriesOnWhereTheServerAllowsIt) {
  for (const bool migration : {true, false}) {
    SCOPED_TRACE(migration);
    Config config;
    config.migration = migration;
    config.max_idle_timeout = 2s;
    if (listener_) listener_->Close();
    port_ = 0;
    StartServer(config);
    auto packets = std::make_shared<RebindingPackets>(Must(ListenUdp(test::Loopback())));
    tls::ClientConfig tls = authority_.ClientConfig("localhost");
    tls.alpn = {"test"};
    const ConnectionPtr client =
        Must(quic::Dial(Context().WithTimeout(10s), packets, test::Loopback(port_), tls, {}));
    const ConnectionPtr server = Accept();
    const StreamPtr before = Must(client->OpenStream());
    ASSERT_OK(WriteAndFinish(*before, AsBytes("before")));
    EXPECT_EQ(AsText(Must(ReadAll(*Must(server->AcceptStream(Context().WithTimeout(5s))), 10))),
              "before");
    packets->Rebind();
    const StreamPtr after = Must(client->OpenStream());
    ASSERT_OK(WriteAndFinish(*after, AsBytes("after")));
    const auto accepted = server->AcceptStream(Context().WithTimeout(1s));
    ASSERT_EQ(accepted.has_value(), migration);
    if (migration) {
      (*accepted)->SetReadDeadline(After(5s));
      EXPECT_EQ(AsText(Must(ReadAll(**accepted, 10))), "after");
      ASSERT_OK(WriteAndFinish(**accepted, AsBytes("back")));
      after->SetReadDeadline(After(5s));
      EXPECT_EQ(AsText(Must(ReadAll(*after, 10))), "back");
    }
  }
}

// A client that only reads moves, and says so in an acknowledgement alone; the server's first
// datagram to the new address, with its challenge, is lost. The old address is gone, and the client
// sends nothing more until it hears from the server: the challenge must go again, out of what the
// acknowledgement allows, or the download waits for the idle time-out.
TEST_F(QuicPairTest, AChallengeLostOnTheWayToAMovedClientGoesAgain) {
  StartServer({});
  server_packets_->lose_first_to_new_address = true;
  auto packets = std::make_shared<RebindingPackets>(Must(ListenUdp(test::Loopback())));
  tls::ClientConfig tls = authority_.ClientConfig("localhost");
  tls.alpn = {"test"};
  // Windows wide enough that the client owes the server no update.
  Config config;
  config.initial_stream_window = config.max_stream_window = 8 << 20;
  config.initial_connection_window = config.max_connection_window = 8 << 20;
  const ConnectionPtr client =
      Must(quic::Dial(Context().WithTimeout(10s), packets, test::Loopback(port_), tls, config));
  const ConnectionPtr server = Accept();
  const StreamPtr ask = Must(client->OpenStream());
  ASSERT_OK(ask->Write(AsBytes("go")));
  const StreamPtr bulk = Must(server->AcceptStream(Context().WithTimeout(5s)));
  const Bytes payload = platform::RandomBytes(2 << 20);
  Status written;
  TaskGroup writer;
  writer.Spawn([&] { written = WriteAndFinish(*bulk, payload); });
  Bytes received(payload.size());
  ask->SetReadDeadline(After(10s));
  ASSERT_OK(ReadFull(*ask, MutableBytes(received).first(256 * 1024)));
  packets->rebind_before_next_write = true;
  const Status rest = ReadFull(*ask, MutableBytes(received).subspan(256 * 1024));
  EXPECT_OK(rest) << "server: " << static_cast<ConnectionHandle&>(*server).core().Describe()
                  << "\nclient: " << static_cast<ConnectionHandle&>(*client).core().Describe();
  EXPECT_TRUE(received == payload);
  EXPECT_TRUE(server_packets_->lost_to_new_address);
  writer.Wait();
  EXPECT_OK(written);
}

TEST_F(QuicPairTest, KeepAlivesHoldAQuietConnectionOpen) {
  StartServer({});
  Config config;
  config.max_idle_timeout = 300ms;
  config.keep_alive_period = 100ms;
  const ConnectionPtr client = Must(Dial(config));
  (void)Sleep(client->context(), 1s);
  EXPECT_FALSE(client->Reason().has_value());
}

// The server's idle time-out, shorter than the client's time between keep-alives, is what they
// keep to.
TEST_F(QuicPairTest, KeepAlivesComeWithinTheShorterIdleTimeOutOfThePeer) {
  Config server_config;
  server_config.max_idle_timeout = 300ms;
  StartServer(server_config);
  Config config;
  config.keep_alive_period = 1s;
  const ConnectionPtr client = Must(Dial(config));
  const ConnectionPtr server = Accept();
  (void)Sleep(client->context(), 1500ms);
  EXPECT_FALSE(client->Reason().has_value());
  EXPECT_FALSE(server->Reason().has_value());
}

// A client's ping fills a datagram, which a server still proving the client's address may answer
// with three times as much, and the server acknowledges it.
TEST_F(QuicPairTest, AClientsPingFillsADatagram) {
  StartServer({});
  Config config;
  config.mtu_discovery = false;
  const ConnectionPtr client = Must(Dial(config));
  const ConnectionPtr server = Accept();
  (void)Sleep(Context(), 200ms);
  const uint64_t received = client->GetStats().packets_received;
  client_packets_->record = true;
  client->Ping();
  EXPECT_TRUE(test::WaitFor([&] {
    const std::vector<Bytes> written = client_packets_->Written();
    return std::any_of(written.begin(), written.end(),
                       [](const Bytes& datagram) { return datagram.size() >= 1200; });
  }));
  EXPECT_TRUE(test::WaitFor([&] { return client->GetStats().packets_received > received; }));
}

TEST_F(QuicPairTest, AServerThatNeverAnswersIsAHandshakeTimeout) {
  // A socket that reads nothing.
  const PacketStreamPtr silent = Must(ListenUdp(test::Loopback()));
  port_ = silent->LocalAddr().endpoint().port;
  Config config;
  config.handshake_idle_timeout = 300ms;
  const auto dialled = Dial(config);
  EXPECT_TRUE(test::FailedWith(dialled, kErrHandshakeTimeout)) << test::ErrorText(dialled);
}

// Counts the tickets that reach the cache.
class CountingCache final : public tls::SessionCache {
 public:
  std::optional<Bytes> Take(const std::string& key) override { return inner_->Take(key); }
  void Put(const std::string& key, Bytes state) override {
    puts++;
    inner_->Put(key, std::move(state));
  }
  std::atomic<int> puts = 0;

 private:
  std::shared_ptr<tls::SessionCache> inner_ = tls::NewSessionCache();
};

class ZeroRttTest : public QuicPairTest {
 protected:
  void SetUp() override {
    client_config_.session_cache = cache_;
    // A restarted server binds its port again: one that no other test program is given, since
    // another's socket could take one that the system chose while it lies free.
    port_ = test::FreePort();
  }

  // A first connection, which leaves a ticket in the cache.
  void Visit() {
    const int before = cache_->puts;
    const ConnectionPtr client = Must(Dial(client_config_, {"test"}, {}, true));
    EXPECT_FALSE(client->State().tls.resumed);
    ASSERT_TRUE(test::WaitFor([&] { return cache_->puts > before; }));
    client->CloseWithError(0, "");
    (void)Accept();
  }

  // An early connection: a request that goes before the handshake is done, and the answer.
  ConnectionPtr Ask(std::string_view request, ConnectionPtr& server) {
    // The server takes its time over the hello, so that the request surely goes before the
    // handshake is done.
    server_packets_->delay_next_read = true;
    const ConnectionPtr client = Must(Dial(client_config_, {"test"}, {}, true));
    const StreamPtr out = Must(client->OpenStream());
    EXPECT_OK(WriteAndFinish(*out, AsBytes(request)));
    server = Must(listener_->AcceptEarly(Context().WithTimeout(5s)));
    const StreamPtr in = Must(server->AcceptStream(Context().WithTimeout(5s)));
    EXPECT_EQ(AsText(Must(ReadAll(*in, 100))), request);
    EXPECT_OK(WriteAndFinish(*in, AsBytes("answer")));
    EXPECT_EQ(AsText(Must(ReadAll(*out, 100))), "answer");
    EXPECT_OK(client->WaitHandshake(Context().WithTimeout(5s)));
    return client;
  }

  // Another server on the same port, with the same ticket key unless told otherwise.
  void Restart(Config config, std::shared_ptr<tls::TicketKeys> keys) {
    listener_->Close();
    listener_.reset();
    StartServer(config, {"test"}, [&](tls::ServerConfig& tls) { tls.tickets = keys; });
  }

  std::shared_ptr<CountingCache> cache_ = std::make_shared<CountingCache>();
  std::shared_ptr<tls::TicketKeys> keys_ = std::make_shared<tls::TicketKeys>();
  Config client_config_;
  Config early_server_ = [] {
    Config config;
    config.allow_0rtt = true;
    return config;
  }();
};

TEST_F(ZeroRttTest, ARequestGoesBeforeTheHandshakeAndTheServerTakesIt) {
  for (const uint32_t version : {kVersion1, kVersion2}) {
    SCOPED_TRACE(version);
    cache_ = std::make_shared<CountingCache>();
    client_config_.session_cache = cache_;
    client_config_.versions = early_server_.versions = {version};
    StartServer(early_server_, {"test"}, [&](tls::ServerConfig& tls) { tls.tickets = keys_; });
    Visit();
    ConnectionPtr server;
    const ConnectionPtr client = Ask("early", server);
    EXPECT_EQ(client->State().version, version);
    EXPECT_GT(client_packets_->zero_rtt_sent, 0);
    EXPECT_TRUE(client->State().used_0rtt);
    EXPECT_TRUE(client->State().tls.resumed);
    EXPECT_TRUE(server->State().used_0rtt);
    EXPECT_OK(server->WaitHandshake(Context().WithTimeout(5s)));
    EXPECT_TRUE(server->State().tls.resumed);
    // The resumed connection left a ticket of its own.
    ASSERT_TRUE(test::WaitFor([&] { return cache_->puts >= 2; }));
    listener_->Close();
    listener_.reset();
  }
}

struct RefusalRow {
  const char* name;
  bool server_takes_0rtt;
  bool same_key;
};

TEST_F(ZeroRttTest, RefusedZeroRttGoesAgainAfterTheHandshake) {
  const RefusalRow rows[] = {
      {"a server that takes no 0-RTT now", false, true},
      {"a server with another ticket key", true, false},
  };
  for (const RefusalRow& row : rows) {
    cache_ = std::make_shared<CountingCache>();
    client_config_.session_cache = cache_;
    StartServer(early_server_, {"test"}, [&](tls::ServerConfig& tls) { tls.tickets = keys_; });
    Visit();
    Config server_config;
    server_config.allow_0rtt = row.server_takes_0rtt;
    Restart(server_config, row.same_key ? keys_ : std::make_shared<tls::TicketKeys>());
    ConnectionPtr server;
    const ConnectionPtr client = Ask("sent twice", server);
    EXPECT_GT(client_packets_->zero_rtt_sent, 0) << row.name;
    EXPECT_FALSE(client->State().used_0rtt) << row.name;
    EXPECT_FALSE(server->State().used_0rtt) << row.name;
    EXPECT_EQ(client->State().tls.resumed, row.same_key) << row.name;
    listener_->Close();
    listener_.reset();
  }
}

TEST_F(ZeroRttTest, AReplayedHelloGetsNoEarlyConnection) {
  StartServer(early_server_, {"test"}, [&](tls::ServerConfig& tls) { tls.tickets = keys_; });
  Visit();
  ConnectionPtr server;
  {
    auto socket = Must(ListenUdp(test::Loopback()));
    client_packets_ = std::make_shared<TamperingPackets>(socket);
    client_packets_->record = true;
    tls::ClientConfig tls = authority_.ClientConfig("localhost");
    tls.alpn = {"test"};
    const ConnectionPtr client = Must(quic::Dial(Context().WithTimeout(10s), client_packets_,
                                                 test::Loopback(port_), tls, client_config_, true));
    const StreamPtr out = Must(client->OpenStream());
    ASSERT_OK(WriteAndFinish(*out, AsBytes("pay once")));
    server = Must(listener_->AcceptEarly(Context().WithTimeout(5s)));
    EXPECT_TRUE(server->State().used_0rtt);
    ASSERT_OK(client->WaitHandshake(Context().WithTimeout(5s)));
    client->CloseWithError(0, "");
    server->CloseWithError(0, "");
  }
  // Long enough for the server to forget the connection's ids.
  ASSERT_TRUE(test::WaitFor([&] { return server->context().IsDone(); }));
  const std::vector<Bytes> first_flight = client_packets_->Written();
  ASSERT_FALSE(first_flight.empty());
  const PacketStreamPtr attacker = Must(ListenUdp(test::Loopback()));
  for (size_t i = 0; i < std::min<size_t>(first_flight.size(), 3); ++i) {
    ASSERT_OK(attacker->WriteTo(first_flight[i], test::Loopback(port_)));
  }
  const auto replayed = listener_->AcceptEarly(Context().WithTimeout(1s));
  EXPECT_FALSE(replayed.has_value());
  attacker->Close();
}

TEST_F(QuicPairTest, ARetryComesBeforeTheHandshakeWhenTheServerAsks) {
  Config config;
  config.require_address_validation = true;
  StartServer(config);
  const ConnectionPtr client = Must(Dial({}));
  const ConnectionPtr server = Accept();
  const StreamPtr out = Must(client->OpenStream());
  ASSERT_OK(WriteAndFinish(*out, AsBytes("after retry")));
  EXPECT_EQ(AsText(Must(ReadAll(*Must(server->AcceptStream(Context().WithTimeout(5s))), 100))),
            "after retry");
}

// A server in front of another: a client that its hello shows to be no member of ours talks to the
// upstream alone, through our socket, and never hears a packet of ours.
TEST_F(QuicPairTest, AStrangerIsHandedToTheUpstreamBeforeWeSayAWord) {
  const test::TestAuthority site_authority;
  tls::ServerConfig site_tls = site_authority.ServerConfig({"localhost"});
  site_tls.alpn = {"test"};
  const auto site_packets = std::make_shared<TamperingPackets>(Must(ListenUdp(test::Loopback())));
  site_packets->record = true;
  const ListenerPtr site = Must(Listen(site_packets, site_tls, {}));
  std::atomic<int> dials = 0;

  Config config;
  config.hand_over = [&](const Context&) -> Result<Upstream> {
    ++dials;
    return Upstream{TRY(ListenUdp(test::Loopback())), site->LocalAddr()};
  };
  StartServer(config, {"member", "test"}, [](tls::ServerConfig& tls) {
    tls.inspect_hello = [](ByteView hello) -> Result<tls::ServerConfig::HelloVerdict> {
      if (AsText(hello).find("member") == std::string_view::npos) return Fail("a stranger");
      return tls::ServerConfig::HelloVerdict{.user = "member"};
    };
  });
  server_packets_->record = true;

  // The stranger's hello spans several datagrams, all of which the site must get.
  tls::ClientConfig stranger_tls = site_authority.ClientConfig("localhost");
  stranger_tls.alpn = {"test"};
  stranger_tls.hello_edits.push_back(
      [](tls::ClientHello& hello) { hello.extensions.Set(0xfe02, Bytes(3000, 0x2a)); });
  const ConnectionPtr stranger =
      Must(quic::Dial(Context().WithTimeout(10s), Must(ListenUdp(test::Loopback())),
                      test::Loopback(port_), stranger_tls, {}));
  const ConnectionPtr visit = Must(site->Accept(Context().WithTimeout(5s)));
  const StreamPtr out = Must(stranger->OpenStream());
  ASSERT_OK(WriteAndFinish(*out, AsBytes("who are you")));
  const StreamPtr in = Must(visit->AcceptStream(Context().WithTimeout(5s)));
  EXPECT_EQ(AsText(Must(ReadAll(*in, 100))), "who are you");
  ASSERT_OK(WriteAndFinish(*in, AsBytes("the site")));
  EXPECT_EQ(AsText(Must(ReadAll(*out, 100))), "the site");
  EXPECT_EQ(dials, 1);

  const std::vector<Bytes> sent_by_site = site_packets->Written();
  for (const Bytes& datagram : server_packets_->Written()) {
    EXPECT_NE(std::find(sent_by_site.begin(), sent_by_site.end(), datagram), sent_by_site.end())
        << "a datagram of our own went to the stranger";
  }
  stranger->CloseWithError(0, "");

  // A member is ours.
  const ConnectionPtr member = Must(Dial({}, {"member"}));
  EXPECT_EQ(Accept()->State().tls.user, "member");
  member->CloseWithError(0, "");
  EXPECT_EQ(dials, 1);
  site->Close();
}

TEST_F(QuicPairTest, AVersionNegotiationListsWhatItIsTold) {
  Config config;
  config.versions = {kVersion1};
  config.negotiation_versions = {0x0a1a2a3a, kVersion1, 0xff00001d};
  StartServer(config);
  const PacketStreamPtr probe = Must(ListenUdp(test::Loopback()));
  ByteWriter packet;
  packet.U8(0xc3).U32(0x1a2a3a4a).U8(8).Put(Bytes(8, 1)).U8(8).Put(Bytes(8, 2));
  packet.Zeros(1200 - packet.size());
  ASSERT_OK(probe->WriteTo(packet.view(), test::Loopback(port_)));
  probe->SetReadDeadline(After(5s));
  const Packet answer = Must(probe->ReadPacket());
  ByteReader reader(answer.data.view());
  ASSERT_TRUE(reader.Skip(5) && reader.Prefixed(1) && reader.Prefixed(1));
  std::vector<uint32_t> listed;
  while (reader.remaining() >= 4) listed.push_back(*reader.U32());
  EXPECT_EQ(listed, config.negotiation_versions);
  probe->Close();
}

}  // namespace
}  // namespace kestrune::quic
