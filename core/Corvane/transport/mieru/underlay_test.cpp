#include "core/Corvane/transport/mieru/underlay.h"

#include <gtest/gtest.h>

#include "core/Corvane/transport/mieru/segment.h"
#include "core/runtime/channel.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/aead.h"
#include "tests/support/leak_check.h"
#include "tests/support/mieru/closed_sessions.h"
#include "tests/support/mieru/peer_segments.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::mieru {
namespace {

using namespace test;

const User kAlice{"alice", HashPassword("alice", "secret")};
const User kBob{"bob", HashPassword("bob", "hunter2")};

// What a client sends for one session that carries `plain` and then ends.
Bytes RecordClient(const User& user, ByteView plain) {
  auto [near, far] = Pipe(1 << 20);
  const mux::SessionPtr client = NewClientUnderlay(near, user);
  const StreamPtr stream = Must(client->OpenStream());
  EXPECT_OK(stream->Write(plain));
  stream->Close();
  Bytes wire;
  far->SetReadDeadline(After(300ms));
  std::array<uint8_t, 4096> piece;
  while (Result<size_t> read = far->Read(piece)) Append(wire, ByteView(piece).first(*read));
  client->Close();
  return wire;
}

// Opens one sealed piece of the client's direction, counting the nonce on.
struct Opener {
  explicit Opener(ByteView wire) : reader(wire) {
    CopyBytes(nonce, Must(reader.Take(sizeof(Nonce))));
    for (const Key& candidate : ReceiverKeys(kAlice.hashed_password, UnixSeconds())) {
      auto aead = Must(crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, candidate));
      if (aead.OpenCopy(nonce, reader.rest().first(kSealedMetadataSize))) key = candidate;
    }
  }
  Bytes Open(size_t size) {
    auto aead = Must(crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, key));
    Bytes plain = Must(aead.OpenCopy(nonce, Must(reader.Take(size + kTagSize))));
    Increment(nonce);
    return plain;
  }
  Metadata Next() {
    const Bytes plain = Open(kMetadataSize);
    return Must(DecodeMetadata(plain, CurrentMinute()));
  }

  ByteReader reader;
  Nonce nonce;
  Key key{};
};

TEST(MieruUnderlay, LaysOutTheClientsSegmentsAsPublished) {
  const Bytes plain = PatternBytes(3000);
  const Bytes wire = RecordClient(kAlice, plain);
  Opener wire_reader(wire);
  EXPECT_TRUE(HasHint("alice", wire_reader.nonce));

  // The open request carries the first 1024 bytes, and only a suffix of padding.
  const Metadata open = wire_reader.Next();
  EXPECT_EQ(open.type, SegmentType::kOpenSessionRequest);
  EXPECT_NE(open.session_id, 0u);
  EXPECT_EQ(open.seq, 0u);
  EXPECT_EQ(open.status, SessionStatus::kOk);
  EXPECT_EQ(open.payload_len, 1024);
  EXPECT_EQ(wire_reader.Open(1024), Bytes(plain.begin(), plain.begin() + 1024));
  ASSERT_OK(wire_reader.reader.Skip(open.suffix_len));

  const Metadata data = wire_reader.Next();
  EXPECT_EQ(data.type, SegmentType::kDataClientToServer);
  EXPECT_EQ(data.session_id, open.session_id);
  EXPECT_EQ(data.seq, 1u);
  EXPECT_EQ(data.fragment, 0);
  EXPECT_EQ(data.payload_len, 3000 - 1024);
  ASSERT_OK(wire_reader.reader.Skip(data.prefix_len));
  EXPECT_EQ(wire_reader.Open(data.payload_len), Bytes(plain.begin() + 1024, plain.end()));
  ASSERT_OK(wire_reader.reader.Skip(data.suffix_len));

  const Metadata close = wire_reader.Next();
  EXPECT_EQ(close.type, SegmentType::kCloseSessionRequest);
  EXPECT_EQ(close.seq, 2u);
  ASSERT_OK(wire_reader.reader.Skip(close.suffix_len));
  EXPECT_TRUE(wire_reader.reader.empty());
}

// The bytes of the one session that a server finds on `wire`, and how they ended.
std::pair<Bytes, Error> ServeRecorded(StreamPtr wire, std::span<const User> users,
                                      ReplayCache& replays, bool hint_mandatory = false) {
  const Result<AcceptedUnderlay> accepted =
      AcceptUnderlay(std::move(wire), users, hint_mandatory, replays);
  if (!accepted) return {{}, Error("refused: " + accepted.error().text())};
  EXPECT_EQ(accepted->user, "alice");
  Bytes got;
  Error end(kErrEof);
  if (Result<StreamPtr> stream = accepted->session->AcceptStream()) {
    std::array<uint8_t, 4096> piece;
    for (;;) {
      const Result<size_t> read = (*stream)->Read(piece);
      if (!read) {
        end = read.error();
        break;
      }
      Append(got, ByteView(piece).first(*read));
    }
  } else {
    end = stream.error();
  }
  accepted->session->Close();
  return {got, end};
}

TEST(MieruUnderlay, ServerDecodesDeliveryByteByByteAndSurvivesACutAnywhere) {
  const LeakCheck leaks;
  const Bytes plain = PatternBytes(2500);
  const Bytes wire = RecordClient(kAlice, plain);
  const User users[] = {kBob, kAlice};
  {
    ReplayCache replays;
    const auto [got, end] = ServeRecorded(
        WithFaults(std::make_shared<ScriptedStream>(wire), {.max_read = 1}), users, replays);
    EXPECT_EQ(got, plain);
    EXPECT_TRUE(end.Is(kErrEof)) << end.text();
  }
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    ReplayCache replays;
    const auto [got, end] = ServeRecorded(
        WithFaults(std::make_shared<ScriptedStream>(wire), {.cut_at = cut}), users, replays);
    ASSERT_LE(got.size(), plain.size()) << cut;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin())) << cut;
    EXPECT_FALSE(end.Is(kErrEof)) << "cut at " << cut << " ended cleanly";
  }
}

TEST(MieruUnderlay, ServerRefusesStrangersReplaysAndUnhintedUsersWhenHintsAreMandatory) {
  const Bytes wire = RecordClient(kAlice, AsBytes("hello"));
  const auto serve = [&](std::span<const User> users, ReplayCache& replays, bool mandatory) {
    return ServeRecorded(std::make_shared<ScriptedStream>(wire), users, replays, mandatory);
  };
  ReplayCache replays;
  const User bob_only[] = {kBob};
  EXPECT_EQ(serve(bob_only, replays, false).second.text(),
            "refused: mieru: no user matches the connection");
  const User wrong_password[] = {{"alice", HashPassword("alice", "guess")}};
  EXPECT_EQ(serve(wrong_password, replays, false).second.text(),
            "refused: mieru: no user matches the connection");
  // The same key under another name carries no hint for that name.
  const User renamed[] = {{"carol", kAlice.hashed_password}};
  EXPECT_EQ(serve(renamed, replays, true).second.text(),
            "refused: mieru: no user matches the connection");

  const User alice[] = {kAlice};
  EXPECT_EQ(AsText(serve(alice, replays, true).first), "hello");
  EXPECT_EQ(serve(alice, replays, true).second.text(), "refused: mieru: replayed connection");
}

// A full cache forgets nothing that is still in its window: it refuses new openings until some age
// out, since it could not tell their replays later.
TEST(MieruUnderlay, ServerRefusesRatherThanForgetsWhenItsReplayCacheIsFull) {
  const User alice[] = {kAlice};
  const Bytes recorded = RecordClient(kAlice, AsBytes("hello"));
  const Bytes other = RecordClient(kAlice, AsBytes("other"));
  const Bytes late = RecordClient(kAlice, AsBytes("late"));
  ReplayCache replays(1s, 2);
  const auto serve = [&](const Bytes& wire) -> std::string {
    const auto [got, end] = ServeRecorded(std::make_shared<ScriptedStream>(wire), alice, replays);
    return got.empty() ? end.text() : std::string(AsText(got));
  };
  EXPECT_EQ(serve(recorded), "hello");
  EXPECT_EQ(serve(other), "other");
  EXPECT_EQ(serve(recorded), "refused: mieru: replayed connection");
  EXPECT_EQ(serve(late), "refused: mieru: too many recent connections to tell replays");
  EXPECT_EQ(serve(late), "refused: mieru: too many recent connections to tell replays");
  Sleep(1100ms);
  EXPECT_EQ(serve(late), "late");
  EXPECT_EQ(serve(late), "refused: mieru: replayed connection");
}

// A client's connection to a server over a pipe of `pipe_size` bytes, with one session open that
// has carried `first` across. Both ends are closed with it.
struct Connected {
  Connected(size_t pipe_size, std::string_view first) {
    auto [near, far] = Pipe(pipe_size);
    client = NewClientUnderlay(near, kAlice);
    stream = Must(client->OpenStream());
    EXPECT_OK(stream->Write(AsBytes(first)));
    server = Must(AcceptUnderlay(far, std::span(&kAlice, 1), false, replays));
    served = Must(server.session->AcceptStream());
    EXPECT_EQ(Must(ReadText(*served, first.size())), first);
  }
  ~Connected() {
    client->Close();
    server.session->Close();
  }
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;

  ReplayCache replays;  // held by the server's session, so it outlives it
  mux::SessionPtr client;
  StreamPtr stream;
  AcceptedUnderlay server;
  StreamPtr served;
};

// A session that its reader leaves alone holds up the connection, rather than have all that the
// server sends held for it, and for longer than the client waits for the answer to a ping, since
// the silence is its own. Read at last, it gives every byte in order.
TEST(MieruUnderlay, ASessionThatIsNotReadHoldsUpItsConnectionAndLosesNothing) {
  const LeakCheck leaks;
  const Connected connected(64 << 10, "hi");

  // The client pings after 5 s of silence, and gives up 10 s later. The server gets through the
  // sessions' 4 MiB, and what the client's read-ahead, the pipe and its own outbox hold.
  EXPECT_LT(Must(CheckStalledRead(*connected.served, *connected.stream, 32 << 20, 16s)),
            size_t(6 << 20));
}

// A silent connection is pinged through one of its sessions, and one that the server has closed,
// whose user has yet to close it too, is one that the server no longer answers for.
TEST(MieruUnderlay, PingsThroughASessionThatTheServerStillHas) {
  const Connected connected(1 << 20, "l");
  // Enough that the live one is seldom the first that a look through them finds.
  const std::vector<StreamPtr> ended =
      SessionsThatTheServerClosed(*connected.client, *connected.server.session, 24);

  // The client pings after 5 s of silence, and gives up 10 s later.
  Sleep(16s);
  EXPECT_FALSE(connected.client->IsClosed());
  ASSERT_OK(connected.served->Write(AsBytes("still here")));
  EXPECT_EQ(ReadText(*connected.stream, 10).value_or(""), "still here");
}

// A server that says nothing while it takes an upload can answer a ping only once it has had what
// went before: the connection lasts while a slow path still takes that, however little of it goes
// within the client's patience, and ends once it takes nothing.
TEST(MieruUnderlay, KeepsAConnectionWhoseUploadASlowPathStillTakes) {
  // At 4 KiB/s the path takes within that patience less than the stage that writes behind hands it
  // at once.
  for (const size_t rate : {size_t(32) << 10, size_t(4) << 10}) {
    SCOPED_TRACE(rate);
    auto [near, far] = TcpPair();
    const auto uplink = std::make_shared<SlowUplink>(near, rate);
    const mux::SessionPtr client = NewClientUnderlay(uplink, kAlice);
    const StreamPtr stream = Must(client->OpenStream());
    ASSERT_OK(stream->Write(AsBytes("hi")));
    ReplayCache replays;
    const AcceptedUnderlay server =
        Must(AcceptUnderlay(far, std::span(&kAlice, 1), false, replays));
    const StreamPtr served = Must(server.session->AcceptStream());
    EXPECT_EQ(Must(ReadText(*served, 2)), "hi");
    uplink->Throttle();
    TaskGroup tasks;
    tasks.Spawn([&] { (void)stream->Write(PatternBytes(4 << 20)); }, Placement::kNextLoop);
    tasks.Spawn([&] {
      Bytes buffer(16384);
      while (served->Read(buffer)) {
      }
    });

    // The client pings after 5 s of silence, and waits 10 s for the answer.
    Sleep(17s);
    EXPECT_FALSE(client->IsClosed()) << ErrorText(ReadU8(*stream));
    uplink->Stall();
    EXPECT_TRUE(WaitFor([&] { return client->IsClosed(); }, 15s));
    EXPECT_EQ(ErrorText(ReadU8(*stream)), "the peer has stopped answering");
    client->Close();
    server.session->Close();
    tasks.Wait();
  }
}

// A connection without sessions has nothing to ping the server through, and its silence is no sign
// that the server has gone: it lasts its idle time, and carries a session opened meanwhile.
TEST(MieruUnderlay, AConnectionWithoutSessionsWaitsOutItsIdleTime) {
  const Connected connected(1 << 20, "1");
  connected.stream->Close();
  EXPECT_TRUE(FailedWith(ReadU8(*connected.served), kErrEof));

  // Past the 5 s after which a connection with a session pings, and the 10 s that it then waits.
  Sleep(16s);
  ASSERT_FALSE(connected.client->IsClosed());
  const StreamPtr next = Must(connected.client->OpenStream());
  ASSERT_OK(next->Write(AsBytes("2")));
  const StreamPtr served_next = Must(connected.server.session->AcceptStream());
  EXPECT_EQ(Must(ReadText(*served_next, 1)), "2");
  ASSERT_OK(served_next->Write(AsBytes("back")));
  EXPECT_EQ(ReadText(*next, 4).value_or(""), "back");
}

// What a session's reader got, and how it ended.
using Delivery = std::function<std::pair<Bytes, Error>(const Faults& faults)>;

// Delivered whole or a byte at a time, the wire must give `plain` and then its end; cut anywhere,
// or with a bit flipped anywhere, a beginning of it and an error.
void CheckDelivery(const Delivery& deliver, size_t wire_size, ByteView plain) {
  const auto begins = [&](const Bytes& got) {
    return got.size() <= plain.size() && std::equal(got.begin(), got.end(), plain.begin());
  };
  for (const size_t max_read : {size_t{1}, kNever}) {
    const auto [got, end] = deliver({.max_read = max_read});
    EXPECT_EQ(AsText(got), AsText(plain)) << "in pieces of " << max_read;
    EXPECT_TRUE(end.Is(kErrEof)) << end.text();
  }
  for (size_t at = 0; at < wire_size; ++at) {
    const auto [got, end] = deliver({.cut_at = at});
    EXPECT_TRUE(begins(got)) << "cut at " << at;
    EXPECT_FALSE(end.Is(kErrEof)) << "cut at " << at << " ended cleanly";
    const auto [tampered, error] = deliver({.flip_at = at});
    EXPECT_TRUE(begins(tampered)) << "flip at " << at;
    EXPECT_FALSE(error.Is(kErrEof)) << "flip at " << at << " went unnoticed";
  }
}

// One side of session `id` over a stream: the client's open request or the server's answer, then
// `plain` as low-entropy data, then a close.
Bytes LowEntropySession(PeerSegments& peer, bool client, uint32_t id, ByteView plain) {
  Bytes wire = peer.Next(
      {.type = client ? SegmentType::kOpenSessionRequest : SegmentType::kOpenSessionResponse,
       .timestamp = CurrentMinute(),
       .session_id = id});
  const SegmentType data =
      client ? SegmentType::kDataClientToServer : SegmentType::kDataServerToClient;
  for (const Bytes& segment : LowEntropyData(peer, data, id, plain)) Append(wire, segment);
  Append(wire, peer.Next({.type = SegmentType::kCloseSessionRequest,
                          .timestamp = CurrentMinute(),
                          .session_id = id,
                          .seq = 3}));
  return wire;
}

TEST(MieruUnderlay, ServerGathersLowEntropyDataDeliveredByteByByteOrCutAnywhere) {
  const Bytes plain = PatternBytes(301);
  const Key key = KeyAt(kAlice.hashed_password, UnixSeconds());
  PeerSegments client(key, NewNonce("alice"));
  const Bytes wire = LowEntropySession(client, true, 77, plain);
  CheckDelivery(
      [&](const Faults& faults) {
        ReplayCache replays;
        return ServeRecorded(WithFaults(std::make_shared<ScriptedStream>(wire), faults),
                             std::span(&kAlice, 1), replays, true);
      },
      wire.size(), plain);
}

// The server's side of one connection, played by the test: once the client's first segment is
// through, it answers with what `reply` makes for the key and session that the segment names.
class PlayedServer final : public Stream {
 public:
  using Reply = std::function<Bytes(const Key& key, uint32_t session_id)>;
  explicit PlayedServer(Reply reply) : reply_(std::move(reply)) {}

  Result<size_t> Read(MutableBytes buffer) override {
    if (pending_.empty()) {
      const Result<Bytes> reply = replies_.Receive(Context().WithTimeout(10s));
      if (!reply) return Fail(kErrEof);
      pending_.Append(*reply);
    }
    return pending_.MoveTo(buffer);
  }
  Status Write(ByteView bytes) override {
    const std::lock_guard lock(mutex_);
    Append(written_, bytes);
    if (answered_ || written_.size() < sizeof(Nonce) + kSealedMetadataSize) return {};
    answered_ = true;
    const Authenticated found = TRY(Authenticate(written_, std::span(&kAlice, 1), true));
    auto aead = Must(crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, found.key));
    const Bytes plain = Must(
        aead.OpenCopy(found.nonce, ByteView(written_).subspan(sizeof(Nonce), kSealedMetadataSize)));
    (void)replies_.TrySend(
        reply_(found.key, Must(DecodeMetadata(plain, CurrentMinute())).session_id));
    replies_.Close();
    return {};
  }
  void Close() override { replies_.Close(); }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 1}; }
  NetAddr RemoteAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 2}; }

 private:
  const Reply reply_;
  std::mutex mutex_;
  Bytes written_;
  bool answered_ = false;
  Channel<Bytes> replies_{1};
  Buffer pending_;  // only the reader touches it
};

TEST(MieruUnderlay, ClientGathersLowEntropyDataDeliveredByteByByteOrCutAnywhere) {
  const LeakCheck leaks;
  const Bytes plain = PatternBytes(203);
  // A closed session's writer may still be saying farewell, on its loop, as the next one starts or
  // the test ends: the reply holds what it needs of its own.
  const auto wire_size = std::make_shared<std::atomic<size_t>>(0);
  const auto reply = [plain, wire_size](const Key& key, uint32_t id) {
    PeerSegments server(key, NewNonce("alice"));
    Bytes wire = LowEntropySession(server, false, id, plain);
    *wire_size = wire.size();
    return wire;
  };
  // What the client reads of its session, and how that ended.
  const auto deliver = [&](const Faults& faults) -> std::pair<Bytes, Error> {
    const mux::SessionPtr client =
        NewClientUnderlay(WithFaults(std::make_shared<PlayedServer>(reply), faults), kAlice);
    // A reply cut or spoilt early may end the session before the stream opens, or before its
    // first bytes go.
    const Result<StreamPtr> opened = client->OpenStream();
    if (!opened) {
      client->Close();
      return {Bytes(), opened.error()};
    }
    const StreamPtr& stream = *opened;
    stream->SetReadDeadline(After(10s));
    const Status wrote = stream->Write(AsBytes("hello"));
    if (faults.cut_at == kNever && faults.flip_at == kNever) {
      EXPECT_OK(wrote);
    }
    Bytes got;
    std::array<uint8_t, 4096> piece;
    for (;;) {
      const Result<size_t> read = stream->Read(piece);
      if (!read) {
        client->Close();
        return {got, read.error()};
      }
      Append(got, ByteView(piece).first(*read));
    }
  };
  (void)deliver({});  // which makes the reply, and tells its size
  CheckDelivery(deliver, *wire_size, plain);
}

TEST(MieruSegment, RefusesMetadataThatNoPeerSends) {
  const uint32_t minute = 29'000'000;
  Metadata data{.type = SegmentType::kDataClientToServer, .timestamp = minute, .session_id = 7};
  EXPECT_OK(DecodeMetadata(EncodeMetadata(data), minute + 1));
  struct Case {
    std::string_view name;
    std::function<void(std::array<uint8_t, kMetadataSize>&)> change;
    std::string_view error;
  };
  const Case cases[] = {
      {"unknown type", [](auto& m) { m[0] = 12; }, "mieru: unknown segment type 12"},
      {"closed-connection type", [](auto& m) { m[0] = 1; }, "mieru: unknown segment type 1"},
      {"low entropy without its mode", [](auto& m) { m[0] = 10; },
       "mieru: unknown low entropy mode 0"},
      {"two minutes late",
       [&](auto& m) { StoreBigEndian<uint32_t>(MutableBytes(m).subspan(2), minute - 2); },
       "mieru: segment timestamp is off by -2 minutes"},
      {"session payload too long",
       [](auto& m) {
         m[0] = 2;
         StoreBigEndian<uint16_t>(MutableBytes(m).subspan(15), 1025);
       },
       "mieru: session payload of 1025 bytes is above 1024"},
      {"data payload too long",
       [](auto& m) { StoreBigEndian<uint16_t>(MutableBytes(m).subspan(22), 40000); },
       "mieru: data payload of 40000 bytes is above 32768"},
  };
  for (const Case& row : cases) {
    std::array<uint8_t, kMetadataSize> bytes = EncodeMetadata(data);
    row.change(bytes);
    const Result<Metadata> decoded = DecodeMetadata(bytes, minute);
    EXPECT_EQ(decoded ? "accepted" : decoded.error().text(), row.error) << row.name;
  }
}

}  // namespace
}  // namespace kestrune::mieru
