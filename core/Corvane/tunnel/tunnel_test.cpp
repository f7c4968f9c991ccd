/*
 * Runs real dispatchers against stub proxies and checks what is chosen, dialled, counted and sent
 * back. A stream test holds one end of a pipe while a task serves the other; the stub proxy leads
 * it to an echo server, so the client reads its own bytes again. Datagrams go in as ClientPackets,
 * and their replies come out of a channel. The host mapper, the hosts, the statistics manager and
 * the global dispatcher belong to the process, so tests share them and each has to leave its
 * connections ended.
 */
#include "core/Corvane/tunnel/tunnel.h"

#include "base/json.h"
#include "base/value.h"
#include "core/Corvane/component/resolver/enhancer.h"
#include "core/Corvane/component/resolver/hosts.h"
#include "core/Corvane/component/sniffer/dispatcher.h"
#include "core/Corvane/constant/udp_session.h"
#include "core/Corvane/log/subscription.h"
#include "core/Corvane/rules/parser.h"
#include "core/Corvane/transport/vmess/mux_server.h"
#include "core/Corvane/tunnel/dns_dialer.h"
#include "core/Corvane/tunnel/packet_sender.h"
#include "core/Corvane/tunnel/statistic/manager.h"
#include "core/runtime/channel.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/wire/mux/yamux.h"
#include "platform/this_process.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::tunnel {
namespace {

using test::Must;
using test::WaitFor;
using testing::ElementsAre;

// StubEnhancer calls both of these fake but has a name for the first alone. The second plays a
// fake address whose name is no longer known.
constexpr IpAddr kFakeIp = IpAddr::V4(198, 18, 0, 5);
constexpr IpAddr kForgottenFakeIp = IpAddr::V4(198, 18, 0, 6);

// Fixes what a connection has to tell about its proxies. The chain holds no "REJECT", so a
// handshake write that fails counts as a failure and not as a rejection.
template <typename Interface, typename Inner>
class Chained : public LayerOver<Interface, Inner> {
 public:
  using LayerOver<Interface, Inner>::LayerOver;
  void AppendToChains(const ProxyAdapter&) override {}
  const Chain& Chains() const override { return chain_; }
  const Chain& ProviderChains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }

 private:
  const Chain chain_{"stub"};
};

// With a handshake, it sends its first write in brackets.
class StubConn final : public Chained<Conn, Stream> {
 public:
  StubConn(StreamPtr inner, bool handshake) : Chained(std::move(inner)), pending_(handshake) {}
  Result<size_t> Read(MutableBytes buffer) override { return inner_->Read(buffer); }
  Status Write(ByteView bytes) override {
    // The exchange lets a single write see the pending handshake, even if two tasks write at once.
    // A first write of "hello" leaves as "[hello]", an empty one as "[]", and later ones
    // unchanged.
    if (!pending_.exchange(false)) return inner_->Write(bytes);
    return inner_->Write(AsBytes(fmt::format("[{}]", AsText(bytes))));
  }
  bool HandshakePending() const override { return pending_; }
  NetAddr RemoteAddr() const override { return {}; }

 private:
  std::atomic<bool> pending_;
};

// Replies come from where the server says, or from `reply_from` where that is set.
class StubPacketConn final : public Chained<PacketConn, PacketStream> {
 public:
  StubPacketConn(PacketStreamPtr inner, std::optional<NetAddr> reply_from)
      : Chained(std::move(inner)), reply_from_(std::move(reply_from)) {}
  Result<Packet> ReadPacket() override {
    Packet reply = TRY(inner_->ReadPacket());
    if (reply_from_) reply.addr = *reply_from_;
    return reply;
  }
  Status WriteTo(ByteView bytes, const NetAddr& to) override { return inner_->WriteTo(bytes, to); }
  // Every name and every fake address resolves to loopback, where the UDP echo server listens. The
  // port stays as Send has set it.
  Status ResolveUDP(const Context&, Metadata& metadata) override {
    metadata.dst_ip = IpAddr::LoopbackV4();
    return {};
  }

 private:
  const std::optional<NetAddr> reply_from_;
};

// Streams end at an echo server, whatever their destination. Datagrams go where they are sent.
class StubProxy final : public Proxy {
 public:
  StubProxy(std::string name, AdapterType type) : name_(std::move(name)), type_(type) {}

  // Tests turn these fields by hand. The dialling task reads them without a lock, so they are to
  // be set before the connection that they are meant for.
  bool udp = true;
  bool handshake = false;
  std::optional<NetAddr> reply_from;
  // What Unwrap gives; null unless a test makes a group of this proxy.
  ProxyPtr member;
  // Sees each attempt, and may fail it.
  std::function<Status(Metadata&)> on_dial = [](Metadata&) { return Status(); };
  // Written by the dialling task and read by the test, hence the guarded value.
  TypedValue<std::string> last_dialled;
  std::atomic<int> dials = 0;

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    // A failure from on_dial returns here, before any socket is opened, but the attempt has been
    // counted by then.
    TRY(Note(metadata));
    StreamPtr stream = TRY(ConnectTcp(ctx, EchoAddr()));
    return std::make_shared<StubConn>(std::move(stream), handshake);
  }
  Result<PacketConnPtr> ListenPacketContext(const Context&, Metadata& metadata) override {
    TRY(Note(metadata));
    // The connection takes its own copy of reply_from, so a later change reaches new sessions and
    // not open ones.
    return std::make_shared<StubPacketConn>(Must(ListenUdp(test::Loopback())), reply_from);
  }

  const std::string& Name() const override { return name_; }
  AdapterType Type() const override { return type_; }
  bool SupportUDP() override { return udp; }
  ProxyPtr Unwrap(const Metadata&, bool) override { return member; }

  std::string Addr() const override { return {}; }
  kestrune::ProxyInfo ProxyInfo() const override { return {}; }
  Value MarshalJSON() override { return {}; }
  bool SupportUOT() override { return false; }
  bool IsL3Protocol(const Metadata&) override { return false; }
  void Close() override {}
  ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return 0; }
  std::vector<kestrune::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, ProxyState> ExtraDelayHistories() const override { return {}; }
  Result<uint16_t> URLTest(const Context&, const std::string&,
                           const IntRanges<uint16_t>&) override {
    return Fail(kErrNotSupport);
  }

 private:
  // Counts before it calls on_dial, so the callback finds its own number in `dials`: 1 during the
  // first attempt. The address is stored first too, as on_dial may change the metadata.
  Status Note(Metadata& metadata) {
    ++dials;
    last_dialled.Store(metadata.RemoteAddress());
    return on_dial(metadata);
  }

  // Shared, so that connections outlive their proxy.
  static AddrPort EchoAddr() {
    static const auto* const echo = new test::EchoServer;
    return echo->addr();
  }

  const std::string name_;
  const AdapterType type_;
};

class StubEnhancer final : public resolver::Enhancer {
  bool FakeIPEnabled() const override { return true; }
  bool MappingEnabled() const override { return true; }
  bool IsFakeIP(const IpAddr& ip) const override { return ip == kFakeIp || ip == kForgottenFakeIp; }
  std::optional<std::string> FindHostByIP(const IpAddr& ip) override {
    return ip == kFakeIp ? std::optional<std::string>("faked.example") : std::nullopt;
  }
  Status FlushFakeIP() override { return {}; }
  void StoreFakePoolState() override {}
};

// Its way back frames each reply with its source, as most do, and so fails one from nowhere. It
// fails a reply that spells the text of a failure that a way back may give. Its replies go out as
// datagrams, or else over a stream.
class ClientPacket final : public UDPPacket {
 public:
  using Replies = Channel<std::string>;
  ClientPacket(uint16_t port, std::string data, std::shared_ptr<Replies> replies, bool datagrams)
      : port_(port), data_(std::move(data)), replies_(std::move(replies)), datagrams_(datagrams) {}

  ByteView Data() const override { return AsBytes(data_); }
  void Drop() override { data_.clear(); }
  // The port tells clients apart: packets with the same one belong to one client and share its
  // session.
  NetAddr LocalAddr() const override { return test::Loopback(port_); }
  Status WriteBack(ByteView payload, const NetAddr& from) override {
    if (!from.IsValid()) return Fail("address is invalid");
    // As a socket short of room says, in words of the system that have no code of their own.
    if (AsText(payload) == "no room") {
      return Fail(Error::FromSystem(std::make_error_code(std::errc::no_buffer_space)));
    }
    // The echo server sends the client's text back, so a test picks the failure by what it sends:
    // "connection refused" returns as the payload and makes this write fail with
    // kErrConnectionRefused. Any other text is delivered.
    for (const ErrorCode failure :
         {kErrMessageTooLong, kErrConnectionRefused, kErrConnectionReset, kErrNetworkUnreachable,
          kErrHostUnreachable, kErrPermission, kErrClosed}) {
      if (AsText(payload) == failure.text) return Fail(failure);
    }
    return replies_->Send({}, fmt::format("{} from {}", AsText(payload), from.Host()));
  }
  bool SendsDatagrams() const override { return datagrams_; }

 private:
  const uint16_t port_;
  std::string data_;
  const std::shared_ptr<Replies> replies_;
  const bool datagrams_;
};

// Holds a dispatcher of its own with one proxy, DIRECT, and the helpers that play the clients. The
// order of its members matters, for their construction as well as for their end.
class TunnelTest : public testing::Test {
 protected:
  TunnelTest() {
    tunnel_.SetStatus(TunnelStatus::kRunning);
    resolver::SetDefaultHostMapper(std::make_shared<StubEnhancer>());
    trie::DomainTrie<resolver::HostValue> hosts;
    Must(hosts.Insert("pinned.example", Must(resolver::NewHostValue({"192.0.2.7"}))));
    Must(hosts.Insert("alias.example", Must(resolver::NewHostValue({"real.example"}))));
    resolver::SetDefaultHosts(std::move(hosts));
  }
  // The tasks run HandleTCPConn on tunnel_, so they must be over before the members go. The
  // streams that a test body held as locals have been released by then.
  ~TunnelTest() override { tasks_.Wait(); }

  // Copies the current map and publishes it with one more entry, so earlier proxies stay. The
  // dispatcher's map owns the new proxy; the reference holds only while some configuration still
  // has it.
  StubProxy& Add(const std::string& name, AdapterType type = AdapterType::kDirect) {
    const auto proxy = std::make_shared<StubProxy>(name, type);
    ProxyMap proxies = *tunnel_.routing()->proxies;
    proxies[name] = proxy;
    tunnel_.UpdateProxies(std::move(proxies), {});
    return *proxy;
  }

  static std::vector<RulePtr> Rules(std::initializer_list<const char*> lines) {
    std::vector<RulePtr> parsed;
    for (const char* line : lines) {
      parsed.push_back(Must(rules::ParseRule(rules::ParseRulePayload(line, true))));
    }
    return parsed;
  }

  // Runs the matching alone and gives the proxy's name or else the error's text, so one comparison
  // covers both outcomes.
  std::string Choice(Metadata metadata) {
    const Result<Route> route = tunnel_.routing()->ResolveMetadata(metadata);
    return route ? route->proxy->Name() : route.error().text();
  }

  // The first bytes are in the pipe before the task starts, so the dispatcher finds them waiting
  // at its first look. Each call clones the metadata, because the dispatcher changes it on the
  // way.
  StreamPtr Connect(Metadata metadata, std::string_view first_bytes = {}) {
    const std::pair<StreamPtr, StreamPtr> ends = Pipe(1 << 16);
    if (!first_bytes.empty()) Must(ends.first->Write(AsBytes(first_bytes)));
    tasks_.Spawn(
        [this, far = ends.second, metadata] { tunnel_.HandleTCPConn(far, Clone(metadata)); });
    // Makes a reply that never comes a failed read instead of a test that hangs.
    ends.first->SetDeadline(After(test::kPatience));
    return ends.first;
  }

  // A refused connection is closed without a byte, which a pipe shows as its end. An admitted one
  // would stay silent until the deadline, and that error is a different one.
  bool IsRefused(const Metadata& metadata) {
    return test::FailedWith(ReadU8(*Connect(metadata)), kErrEof);
  }

  // Callers give just a host or an address: the network and the port are overwritten here, so that
  // each datagram aims at the echo server's port.
  void Send(uint16_t client_port, std::string data, Metadata metadata) {
    metadata.network = NetWork::kUdp;
    metadata.dst_port = udp_echo_.port();
    tunnel_.HandleUDPPacket(
        std::make_shared<ClientPacket>(client_port, std::move(data), replies_, datagrams_),
        Clone(metadata));
  }
  std::string Reply() { return Must(replies_->Receive(Context().WithTimeout(test::kPatience))); }

  // Lists what the whole process tracks, not this dispatcher alone. Returning true keeps Range
  // going.
  static std::vector<statistic::TrackerPtr> Tracked() {
    std::vector<statistic::TrackerPtr> all;
    statistic::GlobalManager().Range([&](const auto& tracker) {
      all.push_back(tracker);
      return true;
    });
    return all;
  }

  const test::UdpEchoServer udp_echo_;
  const std::shared_ptr<ClientPacket::Replies> replies_ =
      std::make_shared<ClientPacket::Replies>(9);
  bool datagrams_ = true;  // how the packets that Send makes carry their replies
  Dispatcher tunnel_;
  // Add publishes through tunnel_, so this has to be declared after it. It owns nothing: a test
  // that takes DIRECT out of the configuration must not use it afterwards.
  StubProxy& direct_ = Add("DIRECT");
  TaskGroup tasks_;
};

// Each of the first three rules matches a.example, yet may be unable to serve it. The first names
// no proxy and the second leads to a PASS, so TCP gets to tcp-only. UDP is refused there too, and
// the last rule has no address to compare, so the choice falls to DIRECT.
TEST_F(TunnelTest, MatchingGoesOnPastRulesThatCannotServe) {
  Add("PASS", AdapterType::kPass);
  // PASS has to be in the map already, or FindProxy would have nothing to put into the group.
  Add("passing", AdapterType::kSelector).member = tunnel_.FindProxy("PASS");
  Add("tcp-only").udp = false;
  Add("group", AdapterType::kSelector).member = tunnel_.FindProxy("DIRECT");
  Add("GLOBAL");
  tunnel_.UpdateRules(Rules({"MATCH,missing", "MATCH,passing", "DOMAIN,a.example,tcp-only",
                             "IP-CIDR,192.0.2.0/24,group,no-resolve"}),
                      {}, {});

  EXPECT_EQ(Choice({.host = "a.example"}), "tcp-only");
  EXPECT_EQ(Choice({.network = NetWork::kUdp, .host = "a.example"}), "DIRECT");
  EXPECT_EQ(Choice({.host = "pinned.example"}), "group");
  tunnel_.SetMode(TunnelMode::kGlobal);
  EXPECT_EQ(Choice({.host = "a.example"}), "GLOBAL");
  // A proxy asked for by name goes before the global mode, and a missing one is an error, with no
  // fallback to the rules.
  EXPECT_EQ(Choice({.special_proxy = "group"}), "group");
  EXPECT_EQ(Choice({.special_proxy = "missing"}), "proxy missing not found");
}

// The rematching proxy points the metadata at the list "second". Port 1 finds "exit" there. Port 2
// falls through to "again" once more, and the second visit ends the search with that proxy itself
// instead of going round for ever.
TEST_F(TunnelTest, RematchingStartsOverAndStopsAtACycle) {
  Add("exit");
  Add("again", AdapterType::kRematch).on_dial = [](Metadata& metadata) {
    metadata.special_rules = "second";
    return Status();
  };
  const auto second = std::make_shared<rules::RuleList>(Rules({"DST-PORT,1,exit", "MATCH,again"}));
  tunnel_.UpdateRules(Rules({"MATCH,again"}), {{"second", second}}, {});
  EXPECT_EQ(Choice({.dst_port = 1}), "exit");
  EXPECT_EQ(Choice({.dst_port = 2}), "again");
}

// Suspended, the dispatcher refuses even inner connections; in the inner state it takes those and
// no others. The single dial at the end shows that neither refused connection got as far as the
// proxy.
TEST_F(TunnelTest, TheStatusDecidesWhoIsAdmitted) {
  const Metadata inner{.type = InboundType::kInner, .host = "a.example"};
  tunnel_.SetStatus(TunnelStatus::kSuspend);
  EXPECT_TRUE(IsRefused(inner));
  tunnel_.SetStatus(TunnelStatus::kInner);
  EXPECT_TRUE(IsRefused({.host = "a.example"}));
  EXPECT_OK(test::CheckEcho(*Connect(inner), 100'000));
  EXPECT_EQ(direct_.dials, 1);
}

// A fake address becomes its name, also when written as host text in the IPv4-mapped form; a
// pinned name becomes its address, and an alias the name behind it. No port is set, hence the
// ":0".
TEST_F(TunnelTest, DialsWhatADestinationStandsFor) {
  const std::pair<Metadata, const char*> cases[] = {
      {{.dst_ip = kFakeIp}, "faked.example:0"},
      {{.host = "::ffff:198.18.0.5"}, "faked.example:0"},
      {{.host = "pinned.example"}, "192.0.2.7:0"},
      {{.host = "alias.example"}, "real.example:0"},
  };
  for (const auto& [metadata, dialled] : cases) {
    EXPECT_OK(test::CheckEcho(*Connect(metadata), 1));
    // Read after the echo, when the dial is sure to have happened.
    EXPECT_EQ(direct_.last_dialled.Load(), dialled);
  }
  // Empty metadata names no destination at all. The forgotten address has lost its name, and there
  // is no sniffer here to find another.
  EXPECT_TRUE(IsRefused({}));
  EXPECT_TRUE(IsRefused({.dst_ip = kForgottenFakeIp}));
}

TEST_F(TunnelTest, AForgottenFakeAddressIsDialledByItsSniffedName) {
  // Installing an enabled sniffer turns sniffing on as well, so SetSniffing is not needed.
  tunnel_.UpdateSniffer(sniffer::NewDispatcher(
      {.enable = true, .sniffers = {{SnifferType::kHttp, {}}}, .parse_pure_ip = true}));
  const std::string request = "GET / HTTP/1.1\r\nHost: seen.example\r\n\r\n";
  const StreamPtr conn = Connect({.dst_ip = kForgottenFakeIp, .dst_port = 80}, request);
  // The request comes back whole, which shows that sniffing only looks at the bytes and leaves
  // them for the relay.
  EXPECT_EQ(Must(test::ReadText(*conn, request.size())), request);
  EXPECT_EQ(direct_.last_dialled.Load(), "seen.example:80");
}

// Each failed attempt says why in a warning.
TEST_F(TunnelTest, TriesAgainUnlessThatIsPointless) {
  // Subscribed before the first dial, so that no warning is missed.
  log::Subscription warnings(log::LogLevel::kWarning);
  // Attempts 1 and 2 time out and the third succeeds, all within one connection.
  direct_.on_dial = [&](Metadata&) { return direct_.dials < 3 ? Fail(kErrTimeout) : Status(); };
  EXPECT_OK(test::CheckEcho(*Connect({.host = "a.example"}), 1));
  // Retrying can't help a name that has no address, and that has to be recognised through the
  // "dial: " wrapping. One attempt follows, which brings the count from 3 to 4.
  direct_.on_dial = [](Metadata&) { return Fail("dial: {}", Error(resolver::kErrIPNotFound)); };
  EXPECT_TRUE(IsRefused({.host = "a.example"}));
  EXPECT_EQ(direct_.dials, 4);
  std::vector<std::string> said;
  while (const std::optional<log::Event> event = warnings.events().TryReceive()) {
    said.push_back(event->payload);
  }
  // Two timeouts from the first connection and one failed lookup from the second; the attempt that
  // succeeded says nothing.
  ASSERT_EQ(said.size(), 3u) << testing::PrintToString(said);
  for (const std::string& line : said) {
    EXPECT_THAT(line, testing::StartsWith("[TCP] dial DIRECT ")) << line;
  }
  EXPECT_THAT(said[0], testing::EndsWith(" error: " + std::string(kErrTimeout.text)));
  EXPECT_THAT(said[2],
              testing::EndsWith(" error: dial: " + std::string(resolver::kErrIPNotFound.text)));
}

// A program whose destination could not be reached hears so as of a connection that broke, where
// its way to us can tell it: a yamux stream is reset and a Mux.Cool sub-connection ends with the
// error flag, where their clean ends would read as an empty answer that ended in order.
TEST_F(TunnelTest, AFailedDialEndsAMultiplexedStreamAsBroken) {
  direct_.on_dial = [](Metadata&) { return Fail("dial: {}", Error(resolver::kErrIPNotFound)); };
  const auto [near, far] = Pipe(1 << 16);
  const mux::SessionPtr client = mux::NewYamuxClient(near);
  const mux::SessionPtr server = mux::NewYamuxServer(far);
  const StreamPtr program = Must(client->OpenStream());
  ASSERT_OK(program->Write(AsBytes("hi")));
  const StreamPtr accepted = Must(server->AcceptStream());
  tasks_.Spawn(
      [this, accepted] { tunnel_.HandleTCPConn(accepted, Clone(Metadata{.host = "a.example"})); });
  program->SetReadDeadline(After(test::kPatience));
  const Result<uint8_t> read = ReadU8(*program);
  EXPECT_TRUE(test::FailedWith(read, kErrConnectionReset)) << test::ErrorText(read);
  client->Close();
  server->Close();

  const auto [mux_client, carrier] = Pipe(4096);
  vmess::MuxServer mux_server(carrier);
  // Written by hand to open one sub-connection, which Accept then returns as a stream for the
  // dispatcher.
  ASSERT_OK(mux_client->Write(test::Hex("0014 0001 01 00 01 0050 02 0b 6578616d706c652e636f6d")));
  const vmess::Request sub = Must(mux_server.Accept());
  tasks_.Spawn([this, stream = sub.stream] {
    tunnel_.HandleTCPConn(stream, Clone(Metadata{.host = "a.example"}));
  });
  mux_client->SetReadDeadline(After(test::kPatience));
  EXPECT_EQ(Must(ReadBytes(*mux_client, 6)), test::Hex("0004 0001 03 02"));
  mux_client->Close();
}

// The bytes that went with the handshake must be neither lost, sent twice nor left out of the
// statistics.
TEST_F(TunnelTest, FirstBytesGoOnceWithTheHandshakeAndAreCounted) {
  direct_.handshake = true;
  const StreamPtr talker = Connect({.host = "a.example"}, "hello");
  EXPECT_EQ(Must(test::ReadText(*talker, 7)), "[hello]");
  EXPECT_OK(test::CheckEcho(*talker, 10));
  // 5 bytes of "hello" and 10 from the echo check make 15. The brackets are the proxy's own and
  // don't count. The relay counts in its own task, hence the wait.
  EXPECT_TRUE(WaitFor([] { return Tracked().at(0)->Info()["upload"].AsInt() == 15; }));
  std::string record;
  Tracked().at(0)->AppendInfo(record);
  // The record appended as text has to agree with the one built as a value.
  EXPECT_EQ(record, ToJson(Tracked().at(0)->Info()));

  // A client that waits for the server to speak first does not hold the handshake up.
  EXPECT_EQ(Must(test::ReadText(*Connect({.host = "a.example"}), 2)), "[]");
  // The list is empty only once the silent client's connection above has ended too.
  talker->Close();
  EXPECT_TRUE(WaitFor([] { return Tracked().empty(); }));
}

// A stream and a UDP session are both open when the proxies are replaced. The weak pointer can
// expire only if neither still holds the old routing state or its proxy.
TEST_F(TunnelTest, OpenConnectionsKeepNoOldConfigurationAlive) {
  const std::weak_ptr<Proxy> old = tunnel_.FindProxy("DIRECT");
  const StreamPtr conn = Connect({.host = "a.example"});
  EXPECT_OK(test::CheckEcho(*conn, 1));
  Send(1, "a", {.dst_ip = IpAddr::LoopbackV4()});
  EXPECT_EQ(Reply(), "a from 127.0.0.1");
  tunnel_.UpdateProxies({}, {});
  EXPECT_TRUE(WaitFor([&] { return old.expired(); }));
  // The stream outlives its proxy: the relay needs just the two connections.
  EXPECT_OK(test::CheckEcho(*conn, 1));
}

TEST_F(TunnelTest, EachClientHasOneSessionAndHearsFromTheAddressItWroteTo) {
  // Nobody knows what this address stood for, so the datagram is dropped: it gives no reply, no
  // dial and no upload.
  Send(1, "lost", {.dst_ip = kForgottenFakeIp});
  for (const char* data : {"a", "b", "c"}) Send(1, data, {.dst_ip = kFakeIp});
  EXPECT_THAT((std::array{Reply(), Reply(), Reply()}),
              ElementsAre("a from 198.18.0.5", "b from 198.18.0.5", "c from 198.18.0.5"));
  // Each datagram that went is counted once, however many went together.
  EXPECT_TRUE(WaitFor([] {
    // One session with three datagrams of one byte each, so the upload is 3.
    const auto tracked = Tracked();
    return tracked.size() == 1 && tracked[0]->Info()["upload"].AsInt() == 3;
  }));
  Send(2, "d", {.host = "a.example"});
  EXPECT_EQ(Reply(), "d from 127.0.0.1");
  // One dial for each client, not for each datagram.
  EXPECT_EQ(direct_.dials, 2);
}

TEST_F(TunnelTest, ASessionThatFailedOrWasClosedMakesRoomForANewOne) {
  // Sends again on every poll, because a datagram that meets a failed or closing session may be
  // lost. The dial count has to match exactly, so a session that dialled more often than expected
  // fails the check.
  const auto answered_anew = [&](int dials) {
    return WaitFor([&] {
      Send(1, "a", {.dst_ip = IpAddr::LoopbackV4()});
      return replies_->TryReceive() && direct_.dials == dials;
    });
  };
  // The first session fails at its only attempt, as this error is not retried; the second one
  // dials and answers.
  direct_.on_dial = [&](Metadata&) {
    return direct_.dials == 1 ? Fail(resolver::kErrIPNotFound) : Status();
  };
  ASSERT_TRUE(answered_anew(2));
  for (const auto& tracker : Tracked()) tracker->Close();
  EXPECT_TRUE(answered_anew(3));
}

// A reply that can't be carried is lost alone, as one is that the system refuses for its address
// alone, which a shared socket may do on news of another client's; one whose way back has gone
// ends the session.
TEST_F(TunnelTest, AFailedReplyEndsTheSessionOnlyWhenTheWayBackIsGone) {
  const Metadata to{.dst_ip = IpAddr::LoopbackV4()};
  // Each text must equal that of a failure which ClientPacket knows. Otherwise it would be
  // delivered as a plain reply, and Reply would return it in place of "a".
  for (const std::string lost :
       {"message too long", "connection refused", "connection reset by peer",
        "network is unreachable", "no route to host", "permission denied", "no room"}) {
    Send(1, lost, to);
    Send(1, "a", to);
    EXPECT_EQ(Reply(), "a from 127.0.0.1") << lost;
  }
  Send(1, "b", to);
  EXPECT_EQ(Reply(), "b from 127.0.0.1");
  // Still the first dial: one session has carried on through all the lost replies.
  EXPECT_EQ(direct_.dials, 1);
  Send(1, std::string(kErrClosed.text), to);
  // A closed way back ends the session, so one of the repeated datagrams opens a second one.
  EXPECT_TRUE(WaitFor([&] {
    Send(1, "c", to);
    return replies_->TryReceive() && direct_.dials == 2;
  }));
}

// Over a stream, a reply that the system refused means that the stream has gone, and the session
// with it; one too long to be framed is still lost alone.
TEST_F(TunnelTest, AStreamWayBackThatIsResetEndsTheSession) {
  datagrams_ = false;
  const Metadata to{.dst_ip = IpAddr::LoopbackV4()};
  Send(1, std::string(kErrMessageTooLong.text), to);
  Send(1, "a", to);
  EXPECT_EQ(Reply(), "a from 127.0.0.1");
  // The same failure leaves the session alone where replies go out as datagrams; here it costs a
  // second dial.
  Send(1, std::string(kErrConnectionReset.text), to);
  EXPECT_TRUE(WaitFor([&] {
    Send(1, "c", to);
    return replies_->TryReceive() && direct_.dials == 2;
  }));
}

// The session's destination stands in for a source that the server does not give as an address,
// as the client knows it: by the address that was dialled, or else by what the client wrote to.
TEST_F(TunnelTest, RepliesFromNoAddressComeFromTheSessionsDestination) {
  for (const NetAddr& said : {NetAddr(), NetAddr::FromHost("elsewhere.example", 7)}) {
    direct_.reply_from = said;
    // Gives every round new clients, whose sessions take up the new reply_from. Round one starts
    // at 0 * 3 + 1 = 1 and uses ports 1 to 3; after its three dials, round two starts at 10.
    const uint16_t client = direct_.dials * 3 + 1;
    Send(client, "a", {.host = "a.example"});
    EXPECT_EQ(Reply(), "a from a.example");
    Send(client + 1, "b", {.dst_ip = kFakeIp});
    EXPECT_EQ(Reply(), "b from 198.18.0.5");
    Send(client + 2, "c", {.dst_ip = IpAddr::LoopbackV4()});
    EXPECT_EQ(Reply(), "c from 127.0.0.1");
    // Each session goes on.
    Send(client, "d", {.host = "a.example"});
    EXPECT_EQ(Reply(), "d from a.example");
  }
  // Three sessions in each of two rounds; "d" went through an open session and needed no dial.
  EXPECT_EQ(direct_.dials, 6);
}

// A session that writes to a great many addresses, as a peer-to-peer program's does for as long as
// it runs, keeps the ways back of those it uses, and not of every one that it ever wrote to.
TEST(PacketSender, KeepsTheAddressesOfTheDestinationsInUseAndNotOfAll) {
  const PacketSenderPtr sender = NewPacketSender();
  const Metadata faked{.dst_ip = kFakeIp};
  sender->AddMapping(faked, {.dst_ip = IpAddr::V4(192, 0, 2, 5)});
  // Measured after the first mapping, so that the difference covers just the many that follow.
  const size_t before = platform::HeapStatistics().in_use;
  for (uint32_t i = 0; i < 200'000; ++i) {
    // Spreads the counter over the last three octets, so no address repeats: 70'000 gives
    // 10.1.17.112.
    const IpAddr peer = IpAddr::V4(10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i));
    sender->AddMapping({.dst_ip = peer}, {.dst_ip = peer});
    // Replies keep coming from the faked destination.
    if (i % 100 == 0) {
      ASSERT_EQ(sender->RestoreReadFrom(IpAddr::V4(192, 0, 2, 5)), kFakeIp) << i;
    }
  }
  // 4 MiB over 200'000 addresses is about 21 bytes for each, too little to keep a way back for
  // them all.
  EXPECT_LT(platform::HeapStatistics().in_use - before, size_t(4 << 20));
  EXPECT_EQ(sender->RestoreReadFrom(IpAddr::V4(192, 0, 2, 5)), kFakeIp);
}

TEST_F(TunnelTest, TheDnsDialerGoesByNameOrByTheRulesAndIsNotCounted) {
  Add("tcp-only").udp = false;
  // The DNS dialer goes through the global dispatcher and not through tunnel_. The copied map
  // shares its proxies with this test, so direct_ still counts their dials.
  Global().UpdateProxies(*tunnel_.routing()->proxies, {});
  Global().UpdateRules(Rules({"IP-CIDR,192.0.2.7/32,tcp-only"}), {}, {});
  const auto dial = [](const char* way, const char* network, const NetAddr& server) {
    return NewDNSDialer(nullptr, nullptr, way)->DialContext({}, network, server);
  };
  const int64_t counted = statistic::GlobalManager().TotalTraffic().upload;

  EXPECT_OK(
      test::CheckEcho(*Must(dial("RULES", "tcp", NetAddr::FromHost("pinned.example", 53))), 9));
  EXPECT_EQ(direct_.dials, 0);
  EXPECT_OK(test::CheckEcho(*Must(dial("DIRECT", "udp", udp_echo_.addr())), 1));
  EXPECT_OK(test::CheckEcho(*Must(dial("", "udp", udp_echo_.addr())), 1));
  EXPECT_EQ(direct_.dials, 1);
  EXPECT_EQ(test::ErrorText(dial("tcp-only", "udp", udp_echo_.addr())),
            "proxy adapter [tcp-only] UDP is not supported");
  // Traffic went through in both networks, yet the process-wide total has not moved.
  EXPECT_EQ(statistic::GlobalManager().TotalTraffic().upload, counted);
}

// Through a proxy the socket takes datagrams from anyone, as a connected one would not: whoever
// learnt the port could answer for the server.
TEST_F(TunnelTest, TheDnsDialerHearsOnlyTheServerThatItWroteTo) {
  Global().UpdateProxies(*tunnel_.routing()->proxies, {});
  const PacketStreamPtr stranger = Must(ListenUdp(test::Loopback()));
  // The forged answer leaves first, from another socket, and the true one after it. A dialer that
  // took datagrams from anyone would hand "forged" to the first read.
  const test::UdpServer server([&](PacketStream& socket, const Packet& packet) {
    (void)stranger->WriteTo(AsBytes("forged"), packet.addr);
    (void)socket.WriteTo(packet.data, packet.addr);
  });
  const StreamPtr conn =
      Must(NewDNSDialer(nullptr, nullptr, "DIRECT")->DialContext({}, "udp", server.addr()));
  conn->SetReadDeadline(After(test::kPatience));
  ASSERT_OK(conn->Write(AsBytes("query")));
  std::array<uint8_t, 16> room{};
  EXPECT_EQ(AsText(ByteView(room).first(Must(conn->Read(room)))), "query");
}

}  // namespace
}  // namespace kestrune::tunnel
