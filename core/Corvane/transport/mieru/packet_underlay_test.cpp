#include "core/Corvane/transport/mieru/packet_underlay.h"

#include <gtest/gtest.h>

#include <random>

#include "core/Corvane/transport/mieru/segment.h"
#include "core/runtime/channel.h"
#include "core/runtime/socket.h"
#include "core/runtime/task.h"
#include "core/wire/crypto/aead.h"
#include "tests/support/leak_check.h"
#include "tests/support/mieru/closed_sessions.h"
#include "tests/support/mieru/peer_segments.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::mieru {
namespace {

using namespace test;

const User kAlice{"alice", HashPassword("alice", "secret")};

// The network between one client and the server: it loses one datagram in `loss` each way, at
// random, and holds one in `reorder` back behind the next. The losses follow no period, since a
// period that matches the size of a burst of resent segments would take the same one each time.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(int loss, int reorder) : loss_(loss), reorder_(reorder) {}

  // The client's socket.
  class Socket final : public Stream {
   public:
    explicit Socket(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    Result<size_t> Read(MutableBytes buffer) override {
      // As a connected socket tells of an ICMP message about an earlier datagram: once, on a read.
      if (const int every = link_->refuse_reads_every; every > 0 && ++reads_ % every == 0) {
        return Fail(DatagramError(std::make_error_code(link_->told)));
      }
      const Result<Bytes> datagram = link_->to_client_.Receive();
      if (!datagram) return Fail(kErrEof);
      return CopyBytes(buffer, *datagram);
    }
    Status Write(ByteView datagram) override {
      link_->ToServer(datagram);
      return {};
    }
    void Close() override { link_->to_client_.Close(); }
    void SetReadDeadline(TimePoint) override {}
    void SetWriteDeadline(TimePoint) override {}
    NetAddr LocalAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 2}; }
    NetAddr RemoteAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 1}; }

   private:
    const std::shared_ptr<Link> link_;
    int reads_ = 0;
  };

  std::atomic<bool> cut = false;  // nothing passes any more
  // One in so many of the client's reads tells of a refusal, or what `told` says, instead of a
  // datagram.
  std::atomic<int> refuse_reads_every = 0;
  std::errc told = std::errc::connection_refused;

  // The server's end, which the client's writes stand up on their loop, and anew once it has
  // ended; null until the first.
  PacketPeerPtr Peer() {
    const std::lock_guard lock(mutex_);
    return peer_;
  }
  // What the client sent before the server stood.
  Bytes FirstDatagram() {
    const std::lock_guard lock(mutex_);
    return first_datagrams_.at(0);
  }

  // While held, what the server sends waits, as over a long way, until it is let through.
  void HoldReplies(bool hold) {
    const std::lock_guard lock(mutex_);
    hold_replies_ = hold;
  }
  void LetRepliesThrough() {
    const std::lock_guard lock(mutex_);
    for (const Bytes& datagram : std::exchange(held_replies_, {}))
      (void)to_client_.TrySend(datagram);
  }
  int SentByClient() {
    const std::lock_guard lock(mutex_);
    return up_.count;
  }

  void ToServer(ByteView datagram) {
    const std::lock_guard lock(mutex_);
    // As a server does, a client address whose underlay has ended starts a new one.
    // and drops a datagram that opens no session.
    if (!peer_ || peer_->session()->IsClosed()) {
      Result<PacketPeerPtr> accepted = PacketPeer::Accept(
          datagram, std::span(&kAlice, 1), false, replays_, AddrPort{IpAddr::LoopbackV4(), 1},
          AddrPort{IpAddr::LoopbackV4(), 2}, [weak = weak_from_this()](ByteView reply) -> Status {
            if (const auto link = weak.lock()) link->ToClient(reply);
            return {};
          });
      if (!accepted) return;
      first_datagrams_.emplace_back(datagram.begin(), datagram.end());
      peer_ = *accepted;
      return;
    }
    Pass(up_, datagram, [&](const Bytes& bytes) { peer_->Deliver(bytes); });
  }

  void ToClient(ByteView datagram) {
    const std::lock_guard lock(mutex_);
    Pass(down_, datagram, [&](const Bytes& bytes) {
      if (hold_replies_) return held_replies_.push_back(bytes);
      (void)to_client_.TrySend(bytes);
    });
  }

  void Close() {
    to_client_.Close();
    const std::lock_guard lock(mutex_);
    if (peer_) peer_->session()->Close();
  }

 private:
  struct Direction {
    explicit Direction(uint32_t seed) : chance(seed) {}
    int count = 0;
    std::minstd_rand chance;
    std::optional<Bytes> held;
  };

  template <typename Send>
  void Pass(Direction& direction, ByteView datagram, Send send) {
    if (cut) return;
    const int count = ++direction.count;
    if (loss_ > 0 && direction.chance() % loss_ == 0) return;
    const Bytes bytes(datagram.begin(), datagram.end());
    if (reorder_ > 0 && count % reorder_ == 0 && !direction.held) {
      direction.held = bytes;
      return;
    }
    send(bytes);
    if (direction.held) send(*std::exchange(direction.held, std::nullopt));
  }

  const int loss_;
  const int reorder_;
  std::mutex mutex_;
  Direction up_{1};
  Direction down_{2};
  bool hold_replies_ = false;
  std::vector<Bytes> held_replies_;
  std::vector<Bytes> first_datagrams_;
  PacketPeerPtr peer_;
  Channel<Bytes> to_client_{4096};
  const std::shared_ptr<ReplayCache> replays_ = std::make_shared<ReplayCache>();
};

// A client's session through a link, after its first write; the server stands once the open
// request that carries it is through.
struct Opened {
  std::shared_ptr<Link> link;
  mux::SessionPtr client;
  StreamPtr stream;
};

Result<Opened> OpenThrough(std::shared_ptr<Link> link, std::string_view first) {
  Opened opened{link, NewClientPacketUnderlay(std::make_shared<Link::Socket>(link), kAlice)};
  opened.stream = TRY(opened.client->OpenStream());
  opened.stream->SetDeadline(After(60s));
  TRY(opened.stream->Write(AsBytes(first)));
  for (int i = 0; i < 1000 && !link->Peer(); ++i) Sleep(10ms);
  if (!link->Peer()) return Fail("the server never saw the client");
  return opened;
}

// A client's session through the link to a server that echoes it.
Status EchoThrough(int loss, int reorder, size_t size, int refuse_reads_every = 0,
                   std::errc told = std::errc::connection_refused) {
  auto through = std::make_shared<Link>(loss, reorder);
  through->refuse_reads_every = refuse_reads_every;
  through->told = told;
  const auto [link, client, stream] = TRY(OpenThrough(std::move(through), "ping"));
  const StreamPtr served = TRY(link->Peer()->session()->AcceptStream());
  Spawn([served] {
    std::array<uint8_t, 4096> buffer;
    while (const Result<size_t> read = served->Read(buffer)) {
      if (!served->Write(ByteView(buffer).first(*read))) break;
    }
    served->Close();
  });
  const Bytes ping = TRY(ReadBytes(*stream, 4));
  if (AsText(ping) != "ping") return Fail("the first bytes came back as {}", AsText(ping));
  const Status echoed = CheckEcho(*stream, size);
  stream->Close();
  client->Close();
  link->Close();
  return echoed;
}

TEST(MieruPacketUnderlay, CarriesASessionReliablyThroughLossAndReordering) {
  const LeakCheck leaks;
  EXPECT_OK(EchoThrough(0, 0, 200'000));
  EXPECT_OK(EchoThrough(7, 5, 200'000));
  EXPECT_OK(EchoThrough(3, 0, 50'000));
}

// A refusal that the socket tells of, as an ICMP message about an earlier datagram comes back to a
// connected socket while the server restarts, ends nothing: the datagram it stands for was lost.
// Nor does Windows' reset of the network, its word for one that outlived its hops on the way.
TEST(MieruPacketUnderlay, CarriesASessionThroughRefusalsThatItsSocketReads) {
  const LeakCheck leaks;
  for (const std::errc told : {std::errc::connection_refused, std::errc::network_reset}) {
    EXPECT_OK(EchoThrough(0, 0, 200'000, 10, told)) << std::make_error_code(told).message();
  }
}

// A session that its reader leaves alone takes no more than its window, and refuses the rest,
// which the server keeps and sends again once there is room. Read at last, it gives every byte in
// order.
TEST(MieruPacketUnderlay, ASessionThatIsNotReadTakesNoMoreThanItsWindowAndLosesNothing) {
  const LeakCheck leaks;
  const auto [link, client, stream] = Must(OpenThrough(std::make_shared<Link>(0, 0), "ping"));
  const StreamPtr served = Must(link->Peer()->session()->AcceptStream());
  served->SetDeadline(After(60s));
  EXPECT_EQ(AsText(Must(ReadBytes(*served, 4))), "ping");

  // 4096 segments of at most 1248 bytes, and the piece that the server is writing.
  EXPECT_LT(Must(CheckStalledRead(*served, *stream, 16 << 20, 3s)), size_t(6 << 20));
  stream->Close();
  client->Close();
  link->Close();
}

TEST(MieruPacketUnderlay, SendsNoMoreThanItsCongestionWindowAndWidensItAsAcksReturn) {
  // Round trips of 100 ms: each lets through what the server said in the last one.
  const auto slow = std::make_shared<Link>(0, 0);
  slow->HoldReplies(true);
  const auto [link, client, stream] = Must(OpenThrough(slow, "ping"));
  const StreamPtr served = Must(link->Peer()->session()->AcceptStream());
  Spawn([served] {
    std::array<uint8_t, 4096> buffer;
    while (served->Read(buffer)) continue;
  });
  Sleep(100ms);
  link->LetRepliesThrough();
  const Bytes bulk(4 << 20, 7);
  Spawn([stream = stream, &bulk] { (void)stream->Write(bulk); });
  std::vector<int> rounds;
  for (int round = 0, before = link->SentByClient(); round < 5; ++round) {
    Sleep(100ms);
    const int now = link->SentByClient();
    rounds.push_back(now - before);
    before = now;
    link->LetRepliesThrough();
  }
  // The window starts at 32 segments (and an ack or two go with them), and grows with each round
  // trip without loss.
  EXPECT_LE(rounds[0], 36) << testing::PrintToString(rounds);
  EXPECT_GT(*std::max_element(rounds.begin(), rounds.end()), rounds[0] + 8)
      << testing::PrintToString(rounds);
  link->HoldReplies(false);
  link->LetRepliesThrough();
  stream->Close();
  client->Close();
  link->Close();
}

// Either end fails its sessions when the other falls silent: the client when its pings go
// unanswered, and the server, where nothing else would end them, when the client's stop.
TEST(MieruPacketUnderlay, FailsItsSessionsWhenThePeerFallsSilent) {
  for (const bool on_server : {false, true}) {
    SCOPED_TRACE(on_server ? "server" : "client");
    const auto [link, client, stream] = Must(OpenThrough(std::make_shared<Link>(0, 0), "ping"));
    const StreamPtr served = Must(link->Peer()->session()->AcceptStream());
    served->SetReadDeadline(After(5s));
    EXPECT_EQ(AsText(Must(ReadBytes(*served, 4))), "ping");
    link->cut = true;
    EXPECT_OK(CheckFailsWithin(on_server ? *served : *stream, Now(), on_server ? 25s : 17s));
    client->Close();
    link->Close();
  }
}

// A server whose window is full when it falls silent is gone all the same: the probes of its
// window, which the socket takes as it takes every datagram, are no sign that it still hears.
TEST(MieruPacketUnderlay, FailsItsSessionsWhenAPeerWithoutRoomFallsSilent) {
  const auto [link, client, stream] = Must(OpenThrough(std::make_shared<Link>(0, 0), "ping"));
  const StreamPtr served = Must(link->Peer()->session()->AcceptStream());
  Spawn([stream = stream] { (void)stream->Write(Bytes(16 << 20, 7)); });
  // Long enough for the client to fill the window of a server that reads nothing.
  Sleep(3s);
  link->cut = true;
  EXPECT_OK(CheckFailsWithin(*stream, Now(), 17s));
  client->Close();
  link->Close();
}

// A silent client pings through one of its sessions, and one that the server has closed, whose
// user has yet to close it too, is one that the server no longer answers for.
TEST(MieruPacketUnderlay, PingsThroughASessionThatTheServerStillHas) {
  const auto [link, client, live] = Must(OpenThrough(std::make_shared<Link>(0, 0), "l"));
  const StreamPtr served = Must(link->Peer()->session()->AcceptStream());
  served->SetDeadline(After(60s));
  EXPECT_EQ(AsText(Must(ReadBytes(*served, 1))), "l");
  // Enough that the live one is seldom the first that a look through them finds.
  const std::vector<StreamPtr> ended =
      SessionsThatTheServerClosed(*client, *link->Peer()->session(), 24);

  // The client pings after 5 s of silence, and gives up 10 s later.
  Sleep(16s);
  EXPECT_FALSE(client->IsClosed());
  ASSERT_OK(served->Write(AsBytes("still here")));
  EXPECT_EQ(ReadText(*live, 10).value_or(""), "still here");
  client->Close();
  link->Close();
}

// A client whose only session has carried `sent` to the server and ended, with the server's peer
// session that took it.
struct Ended {
  std::shared_ptr<Link> link;
  mux::SessionPtr client;
  mux::SessionPtr first;
};
Ended OnceItsOnlySessionHasEnded(std::string_view sent) {
  const auto [link, client, stream] = Must(OpenThrough(std::make_shared<Link>(0, 0), sent));
  const mux::SessionPtr first = link->Peer()->session();
  const StreamPtr served = Must(first->AcceptStream());
  served->SetReadDeadline(After(5s));
  EXPECT_EQ(AsText(Must(ReadBytes(*served, sent.size()))), sent);
  stream->Close();
  EXPECT_TRUE(FailedWith(ReadU8(*served), kErrEof));
  served->Close();
  return {link, client, first};
}

// A session that `client` opens next and sends `sent` through reaches the server under a peer
// session other than `first`, and the server's answer comes back.
void ExpectTakenAnew(mux::Session& client, Link& link, const mux::SessionPtr& first,
                     std::string_view sent) {
  const StreamPtr next = Must(client.OpenStream());
  next->SetDeadline(After(10s));
  ASSERT_OK(next->Write(AsBytes(sent)));
  ASSERT_TRUE(WaitFor(
      [&] {
        const PacketPeerPtr peer = link.Peer();
        return peer != nullptr && peer->session() != first;
      },
      10s));
  const StreamPtr served = Must(link.Peer()->session()->AcceptStream());
  served->SetReadDeadline(After(5s));
  EXPECT_EQ(AsText(Must(ReadBytes(*served, sent.size()))), sent);
  ASSERT_OK(served->Write(AsBytes("back")));
  EXPECT_EQ(AsText(Must(ReadBytes(*next, 4))), "back");
}

// A client without sessions has nothing to ping the server through, and its silence is no sign that
// the server has gone: it lasts its idle time, and carries a session opened meanwhile.
TEST(MieruPacketUnderlay, AClientWithoutSessionsWaitsOutItsIdleTime) {
  const auto [link, client, first] = OnceItsOnlySessionHasEnded("1");

  // Past the 5 s after which a client with a session pings, and the 10 s that it then waits.
  Sleep(16s);
  ASSERT_FALSE(client->IsClosed());
  // The server let the client go meanwhile, and takes the next session anew.
  ExpectTakenAnew(*client, *link, first, "2");
  client->Close();
  link->Close();
}

// The clocks of both ends, moved on for as long as it lives.
struct ClockMovedOn {
  explicit ClockMovedOn(std::chrono::seconds by) { SetClockOffsetForTesting(by); }
  ~ClockMovedOn() { SetClockOffsetForTesting(0s); }
};

// Minutes on, the client's key is no longer among those that the server tries for a first
// datagram, so the next session goes, as the adapter sends it, over an underlay of its own.
TEST(MieruPacketUnderlay, ServerLetsAClientWithoutSessionsGoAndTakesItsNextSessionAnew) {
  for (const std::chrono::seconds later : {0s, 30s, 300s}) {
    SCOPED_TRACE(later.count());
    const auto [link, client, first] = OnceItsOnlySessionHasEnded("ping");
    // Nothing but a new session's first datagram would use the underlay again.
    EXPECT_TRUE(WaitFor([&] { return first->IsClosed(); }, 10s));
    EXPECT_FALSE(client->IsClosed());

    const ClockMovedOn moved(later);
    std::shared_ptr<Link> next_link = link;
    mux::SessionPtr next_client = client;
    if (!client->CanTakeNewRequest()) {
      next_link = std::make_shared<Link>(0, 0);
      next_client = NewClientPacketUnderlay(std::make_shared<Link::Socket>(next_link), kAlice);
    }
    ExpectTakenAnew(*next_client, *next_link, first, "again");
    next_client->Close();
    client->Close();
    next_link->Close();
    link->Close();
  }
}

TEST(MieruPacketUnderlay, SealsEachDatagramUnderItsOwnNonce) {
  const auto [link, client, stream] = Must(OpenThrough(std::make_shared<Link>(0, 0), "hello"));
  const Bytes first = link->FirstDatagram();
  ByteReader reader(first);
  Nonce nonce;
  CopyBytes(nonce, Must(reader.Take(24)));
  EXPECT_TRUE(HasHint("alice", nonce));
  std::optional<Metadata> open;
  Key key{};
  for (const Key& candidate : ReceiverKeys(kAlice.hashed_password, UnixSeconds())) {
    auto aead = Must(crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, candidate));
    if (const Result<Bytes> plain = aead.OpenCopy(nonce, reader.rest().first(48))) {
      open = Must(DecodeMetadata(*plain, CurrentMinute()));
      key = candidate;
    }
  }
  ASSERT_TRUE(open);
  ASSERT_OK(reader.Skip(48));
  EXPECT_EQ(open->type, SegmentType::kOpenSessionRequest);
  EXPECT_EQ(open->seq, 0u);
  EXPECT_EQ(open->payload_len, 5);
  auto aead = Must(crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, key));
  EXPECT_EQ(AsText(Must(aead.OpenCopy(nonce, Must(reader.Take(5 + 16))))), "hello");
  EXPECT_EQ(reader.remaining(), open->suffix_len);
  client->Close();
  link->Close();
}

// Every cut of `datagram` and every one with a bit flipped, which a receiver drops, and then the
// datagram itself.
std::vector<Bytes> Spoiled(const Bytes& datagram) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < datagram.size(); ++at) {
    out.emplace_back(datagram.begin(), datagram.begin() + at);
    out.push_back(datagram);
    out.back()[at] ^= 0x10;
  }
  out.push_back(datagram);
  return out;
}

// All that `stream` gives, and how it ended.
std::pair<Bytes, Error> ReadToEnd(Stream& stream) {
  stream.SetReadDeadline(After(10s));
  Bytes got;
  for (std::array<uint8_t, 4096> piece;;) {
    const Result<size_t> read = stream.Read(piece);
    if (!read) return {got, read.error()};
    Append(got, ByteView(piece).first(*read));
  }
}

// A client's socket whose far end is the test.
class TestSocket final : public Stream {
 public:
  Result<size_t> Read(MutableBytes buffer) override {
    const Result<Bytes> datagram = to_client.Receive();
    if (!datagram) return Fail(kErrEof);
    return CopyBytes(buffer, *datagram);
  }
  Status Write(ByteView datagram) override {
    (void)from_client.TrySend(Bytes(datagram.begin(), datagram.end()));
    return {};
  }
  void Close() override { to_client.Close(); }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 2}; }
  NetAddr RemoteAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 1}; }

  Channel<Bytes> to_client{4096};
  Channel<Bytes> from_client{4096};
};

TEST(MieruPacketUnderlay, BothEndsGatherLowEntropyDataAndDropSpoiledDatagrams) {
  const LeakCheck leaks;
  const Bytes plain = PatternBytes(30);
  const auto segment = [](SegmentType type, uint32_t id, uint32_t seq) {
    return Metadata{.type = type, .timestamp = CurrentMinute(), .session_id = id, .seq = seq};
  };
  {
    PeerSegments client(KeyAt(kAlice.hashed_password, UnixSeconds()), std::string("alice"));
    const PacketPeerPtr peer = Must(PacketPeer::Accept(
        client.Next(segment(SegmentType::kOpenSessionRequest, 41, 0)), std::span(&kAlice, 1), true,
        std::make_shared<ReplayCache>(), AddrPort{IpAddr::LoopbackV4(), 1},
        AddrPort{IpAddr::LoopbackV4(), 2}, [](ByteView) { return Status(); }));
    for (const Bytes& data : LowEntropyData(client, SegmentType::kDataClientToServer, 41, plain)) {
      for (const Bytes& datagram : Spoiled(data)) peer->Deliver(datagram);
    }
    peer->Deliver(client.Next(segment(SegmentType::kCloseSessionRequest, 41, 3)));
    const StreamPtr served = Must(peer->session()->AcceptStream());
    const auto [got, end] = ReadToEnd(*served);
    EXPECT_EQ(got, plain);
    EXPECT_TRUE(end.Is(kErrEof)) << end.text();
    peer->session()->Close();
  }
  const auto socket = std::make_shared<TestSocket>();
  const mux::SessionPtr client = NewClientPacketUnderlay(socket, kAlice);
  const StreamPtr stream = Must(client->OpenStream());
  ASSERT_OK(stream->Write(AsBytes("hi")));
  const Bytes first = Must(socket->from_client.Receive(Context().WithTimeout(5s)));
  const Authenticated found = Must(Authenticate(first, std::span(&kAlice, 1), true));
  auto aead = Must(crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, found.key));
  const uint32_t id =
      Must(DecodeMetadata(Must(aead.OpenCopy(found.nonce, ByteView(first).subspan(24, 48))),
                          CurrentMinute()))
          .session_id;
  PeerSegments server(found.key, std::string("alice"));
  (void)socket->to_client.TrySend(server.Next(segment(SegmentType::kOpenSessionResponse, id, 0)));
  for (const Bytes& data : LowEntropyData(server, SegmentType::kDataServerToClient, id, plain)) {
    for (const Bytes& datagram : Spoiled(data)) (void)socket->to_client.TrySend(Bytes(datagram));
  }
  (void)socket->to_client.TrySend(server.Next(segment(SegmentType::kCloseSessionRequest, id, 3)));
  const auto [got, end] = ReadToEnd(*stream);
  EXPECT_EQ(got, plain);
  EXPECT_TRUE(end.Is(kErrEof)) << end.text();
  client->Close();
}

// A recording of a session's opening datagram, played from the client's address once the session
// has ended, opens nothing: neither while the underlay lives on for other sessions, nor after it
// has gone and the recording would have to start a new one.
TEST(MieruPacketUnderlay, ServerRefusesARecordedOpeningAfterItsSessionHasEnded) {
  const LeakCheck leaks;
  const auto segment = [](SegmentType type, uint32_t id, uint32_t seq) {
    return Metadata{.type = type, .timestamp = CurrentMinute(), .session_id = id, .seq = seq};
  };
  const auto replays = std::make_shared<ReplayCache>();
  PeerSegments client(KeyAt(kAlice.hashed_password, UnixSeconds()), std::string("alice"));
  const Bytes recorded =
      client.Next(segment(SegmentType::kOpenSessionRequest, 41, 0), AsBytes("connect me"));
  const auto accept = [&] {
    return PacketPeer::Accept(recorded, std::span(&kAlice, 1), false, replays,
                              AddrPort{IpAddr::LoopbackV4(), 1}, AddrPort{IpAddr::LoopbackV4(), 2},
                              [](ByteView) { return Status(); });
  };
  const PacketPeerPtr peer = Must(accept());
  peer->Deliver(client.Next(segment(SegmentType::kCloseSessionRequest, 41, 1)));
  const StreamPtr first = Must(peer->session()->AcceptStream());
  EXPECT_EQ(AsText(ReadToEnd(*first).first), "connect me");
  first->Close();

  peer->Deliver(recorded);
  peer->Deliver(client.Next(segment(SegmentType::kOpenSessionRequest, 42, 0), AsBytes("fresh")));
  peer->Deliver(client.Next(segment(SegmentType::kCloseSessionRequest, 42, 1)));
  const StreamPtr next = Must(peer->session()->AcceptStream());
  EXPECT_EQ(AsText(ReadToEnd(*next).first), "fresh");
  peer->session()->Close();

  const Result<PacketPeerPtr> again = accept();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "mieru: replayed connection");
}

// A session that the server closed first is forgotten once the client acknowledges the close,
// whether the acknowledgement comes alone or with data, and nothing of it is touched afterwards.
TEST(MieruPacketUnderlay, ServerForgetsASessionThatItClosedOnceTheCloseIsAcknowledged) {
  const LeakCheck leaks;
  PeerSegments client(KeyAt(kAlice.hashed_password, UnixSeconds()), std::string("alice"));
  const auto opening = [&](uint32_t id) {
    return client.Next(
        {.type = SegmentType::kOpenSessionRequest, .timestamp = CurrentMinute(), .session_id = id},
        AsBytes("hi"));
  };
  const PacketPeerPtr peer = Must(
      PacketPeer::Accept(opening(41), std::span(&kAlice, 1), false, std::make_shared<ReplayCache>(),
                         AddrPort{IpAddr::LoopbackV4(), 1}, AddrPort{IpAddr::LoopbackV4(), 2},
                         [](ByteView) { return Status(); }));
  peer->Deliver(opening(42));
  for (int i = 0; i < 2; ++i) Must(peer->session()->AcceptStream())->Close();
  // The server's answer to each opening and its close are the session's segments 0 and 1.
  for (const auto& [id, carrier] : {std::pair(41, SegmentType::kAckClientToServer),
                                    std::pair(42, SegmentType::kDataClientToServer)}) {
    const bool data = carrier == SegmentType::kDataClientToServer;
    peer->Deliver(client.Next({.type = carrier,
                               .timestamp = CurrentMinute(),
                               .session_id = uint32_t(id),
                               .seq = 1,
                               .unack_seq = 2,
                               .window = 256},
                              data ? AsBytes("late") : ByteView()));
  }
  // With no session left, the server lets the client's underlay go.
  EXPECT_TRUE(WaitFor([&] { return peer->session()->IsClosed(); }, 10s));
}

// Acks behind the latest, late ones or recordings that anyone on the path plays again, tell
// nothing new: however many come, in turns of one and another, they resend nothing.
TEST(MieruPacketUnderlay, OldAcksResendNothing) {
  const LeakCheck leaks;
  const Key key = KeyAt(kAlice.hashed_password, UnixSeconds());
  PeerSegments client(key, std::string("alice"));
  // Shared with the server's writer, which may still send once the test is over.
  struct Heard {
    std::mutex mutex;
    std::map<uint32_t, int> sent;  // of each segment but acks, how often
    int acks = 0;
  };
  const auto heard = std::make_shared<Heard>();
  const auto count =
      [heard, aead = std::make_shared<crypto::Aead>(Must(crypto::Aead::New(
                  crypto::AeadKind::kXChaCha20Poly1305, key)))](ByteView datagram) -> Status {
    ByteReader reader(datagram);
    const ByteView nonce = Must(reader.Take(24));
    const Metadata metadata =
        Must(DecodeMetadata(Must(aead->OpenCopy(nonce, Must(reader.Take(48)))), CurrentMinute()));
    const std::lock_guard lock(heard->mutex);
    metadata.IsAck() ? ++heard->acks : ++heard->sent[metadata.seq];
    return {};
  };
  const Bytes opening = client.Next(
      {.type = SegmentType::kOpenSessionRequest, .timestamp = CurrentMinute(), .session_id = 41},
      AsBytes("hi"));
  const PacketPeerPtr peer = Must(PacketPeer::Accept(
      opening, std::span(&kAlice, 1), false, std::make_shared<ReplayCache>(),
      AddrPort{IpAddr::LoopbackV4(), 1}, AddrPort{IpAddr::LoopbackV4(), 2}, count));
  const StreamPtr served = Must(peer->session()->AcceptStream());
  // The answer to the opening, then data enough for several segments.
  ASSERT_OK(served->Write(Bytes(6000, 'x')));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::lock_guard lock(heard->mutex);
        return heard->sent.size() >= 4;
      },
      5s));
  const auto ack = [&](uint32_t unack) {
    return client.Next({.type = SegmentType::kAckClientToServer,
                        .timestamp = CurrentMinute(),
                        .session_id = 41,
                        .unack_seq = unack,
                        .window = 4096});
  };
  peer->Deliver(ack(3));
  for (int round = 0; round < 20; ++round) {
    for (const uint32_t old : {2u, 1u}) {
      for (int i = 0; i < 4; ++i) peer->Deliver(ack(old));
    }
  }
  // The server answers each ack as a ping.
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::lock_guard lock(heard->mutex);
        return heard->acks >= 161;
      },
      5s));
  {
    const std::lock_guard lock(heard->mutex);
    // Once, and maybe again when its time is up.
    EXPECT_LE(heard->sent[3], 3);
  }
  served->Close();
  peer->session()->Close();
}

}  // namespace
}  // namespace kestrune::mieru
