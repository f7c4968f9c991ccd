#include <atomic>
#include <mutex>

#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/transport/shadowtls/client.h"
#include "core/Corvane/transport/shadowtls/record.h"
#include "core/Corvane/transport/shadowtls/server.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/tls/fingerprint.h"
#include "core/wire/tls/server.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::shadowtls {
namespace {

using test::ErrorText;
using test::FailedWith;
using test::Must;

// A ClientHello record for `name`, as a browser sends it.
Bytes HelloRecord(std::string_view name = "localhost") {
  const Bytes message =
      tls::Padded(tls::ShapeHello(*tls::FindFingerprint("chrome"), name)).Marshal();
  Bytes record = {kHandshake, 0x03, 0x01, uint8_t(message.size() >> 8), uint8_t(message.size())};
  Append(record, message);
  return record;
}

class ShadowTLSTest : public testing::Test {
 protected:
  ~ShadowTLSTest() override {
    tasks_.Close();
    ca::ResetCertificate();
  }
  void SetUp() override { Must(ca::AddCertificate(authority_.pem())); }

  DialFunc SiteDialer() {
    return [this](const Context&, std::string_view address) -> Result<StreamPtr> {
      Note(dialled_, std::string(address));
      auto [near, far] = Pipe(1 << 16);
      tasks_.Spawn([this, end = far] { site_(end); });
      return near;
    };
  }

  std::shared_ptr<const ServerConfig> Front(int version, int wildcard = 0) {
    return Must(NewServerConfig(version, "v2 secret", {{"bob", "other"}, {"alice", "secret"}},
                                {"localhost:443", SiteDialer()}, {}, false, wildcard));
  }

  StreamPtr Connect(std::shared_ptr<const ServerConfig> front) {
    auto [near, far] = Pipe(1 << 16);
    tasks_.Spawn([this, front, end = far] {
      const Result<StreamPtr> conn = Server(tasks_.context().WithTimeout(5s), end, front.get());
      if (!conn) {
        Note(refusals_, conn.error().text());
        end->Close();
        return;
      }
      Note(users_, UserFromConn(**conn).value_or("<none>"));
      test::Echo(*conn);
    });
    near->SetDeadline(After(test::kPatience));
    return near;
  }

  static ShadowTLSOption Option(int version, std::string_view browser,
                                std::string password = "secret") {
    return {.password = version == 2 ? "v2 secret" : std::move(password),
            .host = "localhost",
            .client_fingerprint = std::string(browser),
            .version = version,
            .alpn = {"h2", "http/1.1"}};
  }

  Result<StreamPtr> Dial(int version, std::string_view browser, std::string password = "secret") {
    const ShadowTLSOption option = Option(version, browser, password);
    if (version == 2 && password != "secret") {
      ShadowTLSOption wrong = option;
      wrong.password = password;
      return NewShadowTLS(Context().WithTimeout(test::kPatience), Connect(Front(version)), wrong);
    }
    return NewShadowTLS(Context().WithTimeout(test::kPatience), Connect(Front(version)), option);
  }

  // A real site, which shakes hands and then reads until the end.
  void ServeSite(const StreamPtr& end) {
    const Result<tls::ConnPtr> conn = tls::Server({}, end, site_config_);
    if (!conn) return;
    ++site_handshakes_;
    site_received_ += ReadAll(**conn, 1 << 20).value_or(Bytes()).size();
  }

  const test::LeakCheck leaks_;
  const test::TestAuthority authority_;
  tls::ServerConfig site_config_ = authority_.ServerConfig({"localhost"});
  std::function<void(const StreamPtr&)> site_ = [this](const StreamPtr& end) { ServeSite(end); };
  // The server's tasks note what they saw, several at once; the tests read it once they are done.
  void Note(std::vector<std::string>& list, std::string entry) {
    const std::lock_guard lock(notes_mutex_);
    list.push_back(std::move(entry));
  }
  std::mutex notes_mutex_;
  std::vector<std::string> dialled_;
  std::vector<std::string> users_;
  std::vector<std::string> refusals_;
  std::atomic<int> site_handshakes_ = 0;
  std::atomic<size_t> site_received_ = 0;
  TaskGroup tasks_;
};

TEST_F(ShadowTLSTest, EachVersionCarriesTheInnerProtocol) {
  for (const int version : {1, 2, 3}) {
    for (const std::string_view browser : {"chrome", "firefox", "none"}) {
      SCOPED_TRACE(fmt::format("version {} {}", version, browser));
      // Version 2 cannot tell the site's tickets of TLS 1.3 from its own data.
      site_config_.max_version = version == 2 ? tls::kVersionTls12 : tls::kVersionTls13;
      const StreamPtr conn = Must(Dial(version, browser));
      EXPECT_OK(test::CheckEcho(*conn, 40000));
      conn->Close();
    }
  }
  tasks_.Wait();
  EXPECT_EQ(site_handshakes_, 9);
  EXPECT_EQ(site_received_, 0u);
  EXPECT_EQ(std::count(users_.begin(), users_.end(), "alice"), 3);
  EXPECT_EQ(std::count(users_.begin(), users_.end(), "<none>"), 6);
}

// The records of every version say nothing of how a stream ends, so that one that broke, as a
// relay's does whose other side was reset, lets the abort through to the connection beneath and
// the peer takes what came for no whole, either way round; one that is closed ends as it always
// has.
TEST_F(ShadowTLSTest, PassesAnAbortToTheConnectionBeneath) {
  for (const int version : {1, 2, 3}) {
    site_config_.max_version = version == 2 ? tls::kVersionTls12 : tls::kVersionTls13;
    for (const bool from_client : {false, true}) {
      for (const test::Ending how : {test::Ending::kClose, test::Ending::kAbort}) {
        SCOPED_TRACE(fmt::format("version {} {} {}", version, from_client, static_cast<int>(how)));
        const auto [near, far] = test::TcpPair();
        Result<StreamPtr> server = Fail(kErrClosed);
        TaskGroup front;
        front.Spawn([&, far = far] {
          server = Server(Context().WithTimeout(test::kPatience), far, Front(version).get());
        });
        const StreamPtr client = Must(
            NewShadowTLS(Context().WithTimeout(test::kPatience), near, Option(version, "chrome")));
        // The server's handshake ends only with the client's first data, which proves it.
        ASSERT_OK(client->Write(AsBytes("hi")));
        front.Wait();
        const StreamPtr data = Must(server);
        EXPECT_EQ(Must(test::ReadText(*data, 2)), "hi");
        EXPECT_OK(test::CheckEndReaches(from_client ? *client : *data,
                                        from_client ? *data : *client, how));
        client->Close();
        data->Close();
      }
    }
  }
}

TEST_F(ShadowTLSTest, AWrongPasswordTalksOnlyToTheSite) {
  EXPECT_EQ(ErrorText(Dial(3, "chrome", "wrong")),
            "shadow-tls v3: HMAC mismatch, possible data corruption");
  site_config_.max_version = tls::kVersionTls12;
  // Version 2 notices only the client's data, and gives up on it after the third record.
  const StreamPtr v2 = Must(Dial(2, "chrome", "wrong"));
  // The site refuses the records and may hang up before the last of them.
  for (int i = 0; i < 3; ++i) (void)v2->Write(AsBytes("probe"));
  v2->Close();
  tasks_.Wait();
  EXPECT_TRUE(users_.empty());
  // Version 2's relay ends as the site or the client hangs up first; version 3's is refused.
  ASSERT_EQ(refusals_.size(), 2u);
  EXPECT_THAT(refusals_, testing::Contains(Error(kErrRelayed).text()));
  // The client of version 3 gives up on the site before its handshake is done.
  EXPECT_EQ(site_handshakes_, 1);
}

TEST_F(ShadowTLSTest, AStrangerOfVersionThreeGetsTheSiteWithItsHello) {
  site_ = test::Echo;
  const Bytes hello = HelloRecord();
  const StreamPtr end = Connect(Front(3));
  ASSERT_OK(end->Write(hello));
  EXPECT_EQ(Must(ReadBytes(*end, hello.size())), hello);
  EXPECT_OK(test::CheckEcho(*end, 5000));
  end->Close();

  // The wildcard sends it to its own SNI.
  const StreamPtr wild = Connect(Front(3, 2));
  const Bytes other = HelloRecord("other.example.com");
  ASSERT_OK(wild->Write(other));
  EXPECT_EQ(Must(ReadBytes(*wild, other.size())), other);
  EXPECT_OK(test::CheckEcho(*wild, 100));
  wild->Close();
  // A hello that names no site, as a browser's for an address, or one cut short, gets the default
  // site, which would answer it, even with the wildcard on.
  for (const Bytes& nameless :
       {HelloRecord("127.0.0.1"), Bytes{kHandshake, 3, 1, 0, 4, 1, 0, 0, 0}}) {
    const StreamPtr stranger = Connect(Front(3, 2));
    ASSERT_OK(stranger->Write(nameless));
    EXPECT_EQ(Must(ReadBytes(*stranger, nameless.size())), nameless);
    EXPECT_OK(test::CheckEcho(*stranger, 100));
    stranger->Close();
  }
  tasks_.Wait();
  EXPECT_EQ(dialled_, (std::vector<std::string>{"localhost:443", "other.example.com:443",
                                                "localhost:443", "localhost:443"}));
  EXPECT_EQ(refusals_, std::vector<std::string>(4, Error(kErrRelayed).text()));
}

// A stranger who speaks no TLS at all, as one asking for a page in plain HTTP, is the site's to
// answer at once, however short what it sends.
TEST_F(ShadowTLSTest, AStrangerWithoutTLSGetsTheSiteAtOnce) {
  site_ = test::Echo;
  const Bytes request = ToBytes(AsBytes("GET / HTTP/1.1\r\n\r\n"));
  for (const int version : {2, 3}) {
    SCOPED_TRACE(version);
    const StreamPtr stranger = Connect(Front(version));
    ASSERT_OK(stranger->Write(request));
    EXPECT_EQ(Must(ReadBytes(*stranger, request.size())), request);
    stranger->Close();
  }
  tasks_.Wait();
  EXPECT_EQ(refusals_, std::vector<std::string>(2, Error(kErrRelayed).text()));
}

// Relayed, a stranger of version 2 gets the site as it is: one that has said its last and only
// half-closed still hears what the stranger sends after that.
TEST_F(ShadowTLSTest, AStrangerOfVersionTwoStillReachesASiteThatHalfCloses) {
  std::atomic<size_t> heard = 0;
  site_ = [&](const StreamPtr& end) {
    ASSERT_OK(end->Write(AsBytes("bye")));
    ASSERT_OK(end->CloseWrite());
    heard = ReadAll(*end, 1 << 20).value_or(Bytes()).size();
  };
  const Bytes hello = HelloRecord();
  const Bytes probe = {kApplicationData, 3, 3, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const StreamPtr end = Connect(Front(2));
  ASSERT_OK(end->Write(hello));
  for (int i = 0; i < 3; ++i) ASSERT_OK(end->Write(probe));
  EXPECT_EQ(Must(ReadAll(*end, 100)), ToBytes(AsBytes("bye")));
  EXPECT_OK(end->Write(AsBytes("more")));
  end->Close();
  tasks_.Wait();
  EXPECT_EQ(heard, hello.size() + 3 * probe.size() + 4);
  EXPECT_EQ(refusals_, std::vector<std::string>{Error(kErrRelayed).text()});
}

// The way to a site, which cancels the handshake once this many writes have gone through it, or
// as it is dialled for none.
class CancelAfterWrites final : public StreamWrapper {
 public:
  CancelAfterWrites(StreamPtr conn, CancelSource& source, int writes)
      : StreamWrapper(std::move(conn)), source_(source), writes_(writes) {}

  Status Write(ByteView bytes) override {
    TRY(StreamWrapper::Write(bytes));
    if (++written_ == writes_) source_.Cancel();
    return {};
  }

 private:
  CancelSource& source_;
  const int writes_;
  int written_ = 0;
};

// A server that closes cancels its handshakes, and a stranger's visit to the site that follows one
// of version 2, whenever that comes: as the site is dialled, or as the stranger's last record
// before the visit reaches the site.
TEST_F(ShadowTLSTest, ACancelEndsAStrangersVisitWheneverItComes) {
  const Bytes probe = {kApplicationData, 3, 3, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const int writes : {0, 4}) {
    SCOPED_TRACE(writes);
    CancelSource closing;
    const DialFunc dial = [&](const Context&, std::string_view) -> Result<StreamPtr> {
      auto [near, far] = Pipe(1 << 16);
      tasks_.Spawn([end = far] { (void)ReadAll(*end, 1 << 20); });
      if (writes == 0) closing.Cancel();
      return std::make_shared<CancelAfterWrites>(near, closing, writes);
    };
    const auto front =
        Must(NewServerConfig(2, "v2 secret", {}, {"localhost:443", dial}, {}, false, 0));
    auto [stranger, end] = Pipe(1 << 16);
    Event served;
    tasks_.Spawn([&, end = end] {
      (void)Server(closing.context().WithTimeout(5s), end, front.get());
      end->Close();
      served.Set();
    });
    (void)stranger->Write(HelloRecord());
    for (int i = 0; i < 3; ++i) (void)stranger->Write(probe);
    EXPECT_OK(served.Wait(Context().WithTimeout(2s)));
    stranger->Close();
    served.Wait();
  }
}

TEST(ShadowTLSRecordTest, VersionTwoFramesWrites) {
  auto [near, far] = Pipe(1 << 20);
  const StreamPtr conn = NewShadowConn(near);
  ASSERT_OK(conn->Write(Bytes(16390, 7)));
  ASSERT_OK(conn->Write({}));
  const Bytes first = Must(ReadFrame(*far));
  EXPECT_EQ(first.size(), kHeaderSize + kMaxBody);
  EXPECT_EQ(Must(ReadFrame(*far)).size(), kHeaderSize + 6);
  EXPECT_EQ(Must(ReadFrame(*far)), (Bytes{kApplicationData, 3, 3, 0, 0}));

  // A body larger than the reader's buffer comes in pieces.
  ASSERT_OK(far->Write(Bytes{kApplicationData, 3, 3, 0, 10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  std::array<uint8_t, 4> piece;
  EXPECT_EQ(Must(conn->Read(piece)), 4u);
  EXPECT_EQ(Must(conn->Read(piece)), 4u);
  EXPECT_EQ(Must(conn->Read(piece)), 2u);
  ASSERT_OK(far->Write(Bytes{kHandshake, 3, 3, 0, 0}));
  EXPECT_EQ(ErrorText(conn->Read(piece)), "shadow-tls: unexpected TLS record type: 22");
}

// The peer's end between records is the end of the data; inside one, it cut the data short.
TEST(ShadowTLSRecordTest, VersionTwoTellsACutRecordFromTheEnd) {
  const Bytes record = {kApplicationData, 3, 3, 0, 3, 'a', 'b', 'c'};
  for (size_t cut = 1; cut <= record.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto [near, far] = Pipe(1 << 20);
    const StreamPtr conn = NewShadowConn(near);
    Bytes wire = record;
    Append(wire, ByteView(record).first(cut));
    ASSERT_OK(far->Write(wire));
    far->Close();
    EXPECT_EQ(AsText(Must(ReadBytes(*conn, 3))), "abc");
    std::array<uint8_t, 8> rest;
    Result<size_t> read = conn->Read(rest);
    size_t count = 0;
    while (read) {
      count += *read;
      read = conn->Read(rest);
    }
    EXPECT_EQ(count, cut == record.size() ? 3u : std::max<size_t>(cut, kHeaderSize) - kHeaderSize);
    EXPECT_TRUE(FailedWith(read, cut == record.size() ? kErrEof : kErrUnexpectedEof))
        << ErrorText(read);
  }
}

TEST(ShadowTLSRecordTest, VersionThreeChainsTagsAndRejectsWhatIsNotOurs) {
  auto [near, far] = Pipe(1 << 20);
  const auto keys = [] {
    Hmac add = NewHmac("k");
    add.Update(AsBytes("C"));
    Hmac verify = NewHmac("k");
    verify.Update(AsBytes("C"));
    return std::pair(add, verify);
  };
  auto [add, verify] = keys();
  const StreamPtr writer =
      NewVerifiedConn(NewBufferedConn(near), {add, NewHmac("x"), std::nullopt});
  const StreamPtr reader =
      NewVerifiedConn(NewBufferedConn(far), {NewHmac("x"), verify, std::nullopt});
  const Bytes data = test::PatternBytes(16385);
  ASSERT_OK(writer->Write(data));
  EXPECT_EQ(Must(ReadBytes(*reader, data.size())), data);
  // Reads that end inside a later record, of which several are buffered, lose nothing of it.
  const Bytes small = test::PatternBytes(10, 2);
  for (int i = 0; i < 3; ++i) ASSERT_OK(writer->Write(small));
  Bytes got;
  std::array<uint8_t, 15> piece;
  while (got.size() < 30) Append(got, ByteView(piece).first(Must(reader->Read(piece))));
  Bytes expected;
  for (int i = 0; i < 3; ++i) Append(expected, small);
  EXPECT_EQ(got, expected);

  // A record with a broken tag gets a fake alert back, read here from the raw end of a pipe of its
  // own: the layer over `near` reads ahead of the test.
  auto [near1, far1] = Pipe(1 << 20);
  const StreamPtr checked =
      NewVerifiedConn(NewBufferedConn(far1), {NewHmac("x"), verify, std::nullopt});
  ASSERT_OK(near1->Write(Bytes{kApplicationData, 3, 3, 0, 5, 1, 2, 3, 4, 5}));
  Bytes into(10);
  EXPECT_EQ(ErrorText(checked->Read(into)), "shadow-tls: application data verification failed");
  EXPECT_EQ(Must(ReadFrame(*near1)).size(), 31u);

  auto [near2, far2] = Pipe(1 << 20);
  const StreamPtr alerted =
      NewVerifiedConn(NewBufferedConn(far2), {NewHmac("x"), verify, std::nullopt});
  // The peer sends its alert only where its own read broke: what came is no whole.
  ASSERT_OK(near2->Write(Bytes{kAlert, 3, 3, 0, 2, 1, 0}));
  const Result<size_t> read = alerted->Read(into);
  EXPECT_EQ(ErrorText(read), "shadow-tls: remote alert: connection reset by peer");
  EXPECT_TRUE(FailedWith(read, kErrConnectionReset));
}

// A broken record that comes while a long write waits on the peer fails the read at once, and
// leaves the records of that write whole for the peer, rather than putting its alert among them.
TEST(ShadowTLSRecordTest, AFailedReadLeavesARecordBeingWrittenWhole) {
  const auto listener = Must(ListenTcp(test::Loopback()));
  const StreamPtr near = Must(ConnectTcp({}, listener->Addr().endpoint()));
  const StreamPtr far = Must(listener->Accept());
  Hmac chain = NewHmac("k");
  chain.Update(AsBytes("C"));
  const StreamPtr ours =
      NewVerifiedConn(NewBufferedConn(near), {chain, NewHmac("x"), std::nullopt});
  const StreamPtr peer = NewVerifiedConn(NewBufferedConn(far), {NewHmac("x"), chain, std::nullopt});

  const Bytes data = test::PatternBytes(16 << 20);
  TaskGroup tasks;
  tasks.Spawn([&] { EXPECT_OK(ours->Write(data)); });
  Sleep(100ms);  // until the write waits on the peer, which reads nothing yet
  ASSERT_OK(far->Write(Bytes{kApplicationData, 3, 3, 0, 5, 1, 2, 3, 4, 5}));
  std::atomic<bool> failed = false;
  tasks.Spawn([&] {
    Bytes into(10);
    EXPECT_EQ(ErrorText(ours->Read(into)), "shadow-tls: application data verification failed");
    failed = true;
  });
  EXPECT_TRUE(test::WaitFor([&] { return failed.load(); }, 2s)) << "the read waits on the write";
  EXPECT_EQ(Must(ReadBytes(*peer, data.size())), data);
  tasks.Wait();
}

// A peer that half-closes after its request still reads the whole reply: the end of what it sends
// is no failure of ours to tell it of with an alert.
TEST(ShadowTLSRecordTest, AHalfCloseStillGetsTheWholeReply) {
  auto [near, far] = Pipe(1 << 20);
  Hmac client = NewHmac("k");
  client.Update(AsBytes("C"));
  Hmac server = NewHmac("k");
  server.Update(AsBytes("S"));
  const StreamPtr asking = NewVerifiedConn(NewBufferedConn(near), {client, server, std::nullopt});
  const StreamPtr answering = NewVerifiedConn(NewBufferedConn(far), {server, client, std::nullopt});
  const Bytes request = test::PatternBytes(40'000, 1);
  const Bytes reply = test::PatternBytes(300'000, 2);
  EXPECT_OK(test::CheckHalfClosedExchange(*asking, *answering, request, reply));
}

TEST(ShadowTLSRecordTest, ExtractsTheServerNameOrSaysWhy) {
  EXPECT_EQ(Must(ExtractServerName(HelloRecord("example.com"))), "example.com");
  // Without extensions at all.
  tls::ClientHello bare = tls::ShapeHello(*tls::FindFingerprint("chrome"), "x");
  bare.extensions.list.clear();
  const Bytes message = bare.Marshal();
  Bytes record = {kHandshake, 3, 1, uint8_t(message.size() >> 8), uint8_t(message.size())};
  Append(record, message);
  EXPECT_EQ(ErrorText(ExtractServerName(record)), "shadow-tls: ClientHello has no SNI");
  EXPECT_EQ(ErrorText(ExtractServerName(Bytes{23, 3, 1, 0, 0, 1, 0, 0, 0})),
            "shadow-tls: invalid ClientHello");

  // Cut anywhere, the record is short and nothing reads past it.
  const Bytes whole = HelloRecord("example.com");
  for (size_t cut = 9; cut < whole.size(); ++cut) {
    Bytes cut_record(whole.begin(), whole.begin() + cut);
    const size_t length = cut - 9;
    cut_record[6] = uint8_t(length >> 16);
    cut_record[7] = uint8_t(length >> 8);
    cut_record[8] = uint8_t(length);
    const Result<std::string> name = ExtractServerName(cut_record);
    if (name) {
      EXPECT_EQ(*name, "example.com");
    }
  }
  for (size_t cut = 0; cut < 12; ++cut) {
    const auto stream = std::make_shared<test::ScriptedStream>(ByteView(whole).first(cut));
    EXPECT_TRUE(FailedWith(ReadFrame(*stream), cut == 0 ? kErrEof : kErrUnexpectedEof)) << cut;
  }
}

TEST(ShadowTLSConfigTest, RefusesIncompleteSettingsInOrder) {
  const DialFunc dial = [](const Context&, std::string_view) -> Result<StreamPtr> {
    return Fail("unused");
  };
  const HandshakeConfig site{"site:443", dial};
  const std::vector<User> users = {{"u", "p"}};
  const auto error = [&](int version, std::vector<User> who, HandshakeConfig handshake,
                         std::map<std::string, HandshakeConfig> names, int wildcard) {
    return ErrorText(NewServerConfig(version, "p", who, handshake, names, false, wildcard));
  };
  EXPECT_EQ(error(0, users, site, {}, 0), "shadow-tls: unknown protocol version: 0");
  EXPECT_EQ(error(4, users, site, {}, 0), "shadow-tls: unknown protocol version: 4");
  EXPECT_EQ(error(3, {}, site, {}, 0), "shadow-tls: at least one user is required");
  EXPECT_EQ(error(3, users, site, {}, 3), "shadow-tls: invalid wildcard SNI mode");
  EXPECT_EQ(error(2, users, {}, {}, 2), "shadow-tls: missing default handshake information");
  EXPECT_EQ(error(3, users, {}, {}, 1), "<ok>");
  EXPECT_EQ(error(2, users, site, {{"a.example", {"", dial}}}, 0),
            "shadow-tls: invalid handshake for server name \"a.example\"");
  EXPECT_EQ(ErrorText(NewConfig("p", 0)), "<ok>");
  EXPECT_EQ(Must(NewConfig("p", 0)).version, 2);
  EXPECT_EQ(ErrorText(NewConfig("p", 4)), "shadow-tls: unknown protocol version: 4");
  Bytes id(32);
  EXPECT_EQ(ErrorText(GenerateSessionId("p", Bytes(70), id)),
            "shadow-tls: unexpected ClientHello length");
}

}  // namespace
}  // namespace kestrune::shadowtls
