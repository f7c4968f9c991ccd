#include "core/wire/restls/restls.h"

#include "base/encoding.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "core/wire/restls/auth.h"
#include "core/wire/restls/record_conn.h"
#include "core/wire/tls/client.h"
#include "core/wire/tls/fingerprint.h"
#include "core/wire/tls/server.h"
#include "tests/support/hex.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::restls {
namespace {

using test::ErrorText;
using test::FailedWith;
using test::Hex;
using test::Must;

void CopyAll(Stream& to, Stream& from) {
  Bytes buffer(16384);
  while (const Result<size_t> read = from.Read(buffer)) {
    if (!to.Write(ByteView(buffer).first(*read))) break;
  }
  (void)to.CloseWrite();
}

// Sends `instead` in place of the second write: a client that can say anything once its hello
// has gone.
class SpoilsSecondWrite final : public StreamWrapper {
 public:
  SpoilsSecondWrite(StreamPtr inner, Bytes instead)
      : StreamWrapper(std::move(inner)), instead_(std::move(instead)) {}

  Status Write(ByteView bytes) override { return inner_->Write(++writes_ == 2 ? instead_ : bytes); }
  Status WriteParts(std::span<const ByteView> parts) override {
    Bytes joined;
    for (const ByteView part : parts) Append(joined, part);
    return Write(joined);
  }

 private:
  const Bytes instead_;
  int writes_ = 0;
};

Bytes Counting(uint8_t from, size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = from + i;
  return bytes;
}

TEST(RestlsAuthTest, MatchesTheWorkedValues) {
  const Key key = DeriveKey("example-password");
  EXPECT_EQ(HexEncode(key), "62e092052e365668a64e73abb196f8abea6e86e62f2363cfdcf8787afe695bb1");

  tls::ClientHello hello;
  hello.extensions.Set(tls::extension::kKeyShare,
                       tls::EncodeClientShares({{tls::group::kX25519, Counting(0, 32)}}));
  EXPECT_EQ(HexEncode(SessionIdTag(key, hello)), "78152a90c1c32768a47a37a3e843cc50");

  const Bytes random = Counting(0x20, 32);
  EXPECT_EQ(HexEncode(ServerProof(key, random)), "c09e7dd0cff6f349f76fad10172f4594");
  RecordAuth send(key, random, Direction::kServerToClient);
  const Bytes record = send.Seal(AsBytes("hi"), 0, 0);
  EXPECT_EQ(HexEncode(record), "170303000e187b6a4380d2685cd44ca7716869");

  RecordAuth receive(key, random, Direction::kServerToClient);
  EXPECT_FALSE(RecordAuth(key, random, Direction::kClientToServer).Open(record));
  const auto opened = receive.Open(record);
  ASSERT_TRUE(opened);
  EXPECT_EQ(AsText(opened->data), "hi");
  EXPECT_EQ(receive.counter(), 1u);
  EXPECT_FALSE(receive.Open(record));  // the counter has moved on
}

TEST(RestlsAuthTest, RecordsCutAnywhereGiveWhatWasWholeAndThenAnEnd) {
  const Key key = DeriveKey("pw");
  const Bytes random(32, 5);
  for (const bool nonce : {false, true}) {
    SCOPED_TRACE(nonce);
    const auto auth = [&](Direction direction) {
      RecordAuth made(key, random, direction);
      if (nonce) made.UseExplicitNonce();
      return made;
    };
    RecordAuth send = auth(Direction::kServerToClient);
    Bytes wire = send.Seal(AsBytes("first"), 0, 3);
    Append(wire, send.Seal(AsBytes("second"), 0x0101, 0));
    if (nonce) {
      EXPECT_EQ(HexEncode(ByteView(wire).subspan(5, 8)), "0000000000000001");
    }
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
      const auto in =
          NewBufferedConn(std::make_shared<test::ScriptedStream>(ByteView(wire).first(cut)));
      const StreamPtr conn = NewRecordConn(in, auth(Direction::kClientToServer),
                                           auth(Direction::kServerToClient), {{}, 15, true});
      const Result<Bytes> read = ReadAll(*conn, 100);
      const std::string text = read ? std::string(AsText(*read)) : "";
      EXPECT_TRUE(text.empty() || text == "first" || text == "firstsecond") << cut << " " << text;
      if (cut == wire.size()) {
        EXPECT_EQ(text, "firstsecond");
      }
    }
  }
}

// A read takes as many whole records as fit, passing over the site's and empty ones and answering
// the peer's requests, and keeps what does not fit for the next; the data of a record with a bad
// command still comes before the failure.
TEST(RestlsAuthTest, AReadTakesTheWholeRecordsThatFit) {
  const Key key = DeriveKey("pw");
  const Bytes random(32, 5);
  RecordAuth send(key, random, Direction::kServerToClient);
  const Bytes first = test::PatternBytes(300);
  Bytes wire = send.Seal(first, 0x0102, 0);
  Append(wire, Hex("1703030004 01020304"));  // the site's
  send.Skip();
  Append(wire, send.Seal({}, 0, 10));
  Append(wire, send.Seal(AsBytes("last words"), 0, 0));
  Append(wire, send.Seal(AsBytes("!"), 0x0200, 0));
  Bytes expected = first;
  Append(expected, AsBytes("last words!"));
  for (const size_t size : {7, 1000}) {
    SCOPED_TRACE(size);
    const auto peer = std::make_shared<test::ScriptedStream>(wire);
    const StreamPtr conn =
        NewRecordConn(NewBufferedConn(peer), RecordAuth(key, random, Direction::kClientToServer),
                      RecordAuth(key, random, Direction::kServerToClient), {{}, 15, true});
    Bytes buffer(size);
    Bytes read;
    std::vector<size_t> reads;
    Result<size_t> count;
    while ((count = conn->Read(buffer))) {
      Append(read, ByteView(buffer).first(*count));
      reads.push_back(*count);
    }
    EXPECT_EQ(ErrorText(count), "restls: invalid command 0200");
    EXPECT_EQ(read, expected);
    if (size == 1000) {
      EXPECT_EQ(reads, std::vector<size_t>{expected.size()});
    }
    (void)conn->CloseWrite();  // once the answers have gone
    size_t answers = 0;
    for (ByteView rest = peer->written(); rest.size() >= 5; ++answers) {
      rest = rest.subspan(5 + LoadBigEndian<uint16_t>(rest.subspan(3)));
    }
    EXPECT_EQ(answers, 2u);
  }
}

TEST(RestlsAuthTest, PartsFillTheRecordsAsTheirJoinedBytesWould) {
  const Key key = DeriveKey("pw");
  const Bytes random(32, 5);
  const auto sink = std::make_shared<test::ScriptedStream>();
  const StreamPtr out =
      NewRecordConn(NewBufferedConn(sink), RecordAuth(key, random, Direction::kClientToServer),
                    RecordAuth(key, random, Direction::kServerToClient),
                    {Must(Script::Parse("100,30")), 15, false});
  const Bytes big = test::PatternBytes(150);
  const std::vector<ByteView> parts = {
      AsBytes("ab"), big, {}, AsBytes("the rest of it, forty bytes long........")};
  ASSERT_OK(out->WriteParts(parts));
  (void)out->CloseWrite();  // once what was written has gone
  Bytes joined;
  for (const ByteView part : parts) Append(joined, part);

  // The script's targets, then whatever is left in one record.
  const Bytes wire = sink->written();
  std::vector<size_t> lengths;
  for (ByteView rest = wire; rest.size() >= 5;) {
    const size_t length = LoadBigEndian<uint16_t>(rest.subspan(3));
    lengths.push_back(length);
    rest = rest.subspan(5 + length);
  }
  ASSERT_EQ(lengths.size(), 3u);
  EXPECT_EQ(lengths[0], kRestlsHeaderSize + 100);
  EXPECT_EQ(lengths[1], kRestlsHeaderSize + 30);
  EXPECT_GE(lengths[2], kRestlsHeaderSize + joined.size() - 130);

  const StreamPtr in =
      NewRecordConn(NewBufferedConn(std::make_shared<test::ScriptedStream>(wire)),
                    RecordAuth(key, random, Direction::kServerToClient),
                    RecordAuth(key, random, Direction::kClientToServer), {{}, 15, false});
  EXPECT_EQ(Must(ReadAll(*in, 1000)), joined);
}

TEST(RestlsAuthTest, EachCurveHasItsSlotAndATicketMovesThem) {
  const Key key = DeriveKey("pw");
  const Bytes x25519(32, 1), p256(65, 2), p384(97, 3), ticket(40, 4);
  const CurveKey curves[] = {{0x001d, x25519}, {0x0017, p256}, {0x0018, p384}};
  for (const bool with_ticket : {false, true}) {
    SCOPED_TRACE(with_ticket);
    Bytes id(32, 0);
    PutCurveTags(key, id, curves, with_ticket ? ByteView(ticket) : ByteView());
    for (const CurveKey& curve : curves) {
      EXPECT_TRUE(HasCurveTag(key, id, curve, with_ticket));
      // X25519's slot starts the id either way, and only its length changes.
      if (curve.group != 0x001d) {
        EXPECT_FALSE(HasCurveTag(key, id, curve, !with_ticket));
      }
      EXPECT_FALSE(HasCurveTag(DeriveKey("wrong"), id, curve, with_ticket));
    }
    EXPECT_FALSE(HasCurveTag(key, id, {0x0017, x25519}, with_ticket));  // another curve's key
    // A tag one bit off at either end of X25519's slot, which starts the id, is a stranger's.
    for (const size_t at : {size_t{0}, size_t{7}}) {
      Bytes near = id;
      near[at] ^= 1;
      EXPECT_FALSE(HasCurveTag(key, near, curves[0], with_ticket)) << at;
    }
    EXPECT_FALSE(HasCurveTag(key, id, {0x0019, p384}, with_ticket));  // a curve without a slot
    EXPECT_EQ(
        HexEncode(ByteView(id).subspan(24)) == HexEncode(ByteView(Hash(key, {ticket})).first(8)),
        with_ticket);
  }
}

TEST(RestlsScriptTest, ParsesLinesAndRefusesBadOnes) {
  const Script script = Must(Script::Parse("100, 200~50<2,300?10"));
  ASSERT_EQ(script.lines.size(), 3u);
  EXPECT_EQ(script.lines[0].Target(), 100u);
  EXPECT_EQ(script.lines[1].response, 2);
  for (int i = 0; i < 20; ++i) {
    const size_t target = script.lines[1].Target();
    EXPECT_TRUE(target >= 200 && target < 250) << target;
  }
  const size_t drawn = script.lines[2].Target();
  EXPECT_TRUE(drawn >= 300 && drawn < 310);
  EXPECT_EQ(script.lines[2].Target(), drawn);
  EXPECT_EQ(Must(Script::Parse("")).lines.size(), 9u);
  for (const std::string_view bad : {"x", "65535", "100<255", "65000~600", "-1"}) {
    EXPECT_FALSE(Script::Parse(bad)) << bad;
  }
  EXPECT_EQ(ErrorText(ParseVersionHint("TLS13")), "<ok>");
  EXPECT_EQ(ErrorText(ParseVersionHint("tls1.3")),
            "invalid version hint: should be either tls12 or tls13");
}

class RestlsTest : public testing::Test {
 protected:
  ~RestlsTest() override { tasks_.Close(); }

  // The server's, whose site is served here.
  ServerOptions Options() {
    return {.dial = [this](const Context&) -> Result<StreamPtr> {
              auto [site_near, site_far] = Pipe(1 << 16);
              tasks_.Spawn([this, site_far] { site_(site_far); });
              return site_near;
            },
            .password = "pw",
            .script = Must(Script::Parse(""))};
  }

  StreamPtr Connect() {
    auto [near, far] = Pipe(1 << 16);
    tasks_.Spawn([this, end = far] {
      const Result<Admission> admitted = Server(tasks_.context().WithTimeout(5s), end, Options());
      if (!admitted) return end->Close();
      if (admitted->conn) {
        ++admitted_;
        return test::Echo(admitted->conn);
      }
      ++strangers_;
      TaskGroup both;
      both.Spawn([&] { CopyAll(*admitted->site, *admitted->stranger); });
      CopyAll(*admitted->stranger, *admitted->site);
      both.Wait();
      admitted->stranger->Close();
      admitted->site->Close();
    });
    near->SetDeadline(After(test::kPatience));
    return near;
  }

  Result<StreamPtr> Dial(std::string_view password, std::string_view browser = "chrome",
                         const std::function<StreamPtr(StreamPtr)>& wrap = nullptr) {
    return DialOver(wrap ? wrap(Connect()) : Connect(), password, browser);
  }

  Result<StreamPtr> DialOver(StreamPtr conn, std::string_view password,
                             std::string_view browser = "chrome") {
    tls::ClientConfig config = authority_.ClientConfig("localhost");
    config.fingerprint = tls::FindFingerprint(browser);
    if (!suites_.empty()) {
      config.hello_edits.push_back([this](tls::ClientHello& hello) { hello.suites = suites_; });
    }
    if (group_ != 0) {
      config.hello_edits.push_back([this](tls::ClientHello& hello) {
        // P-256 stays for the site's ECDSA key, which TLS 1.2 checks against the curves.
        hello.extensions.Set(tls::extension::kGroups,
                             ByteWriter().U16(4).U16(group_).U16(tls::group::kP256).Take());
      });
    }
    return Client(Context().WithTimeout(test::kPatience), std::move(conn),
                  {config, std::string(password), version_, Must(Script::Parse(""))});
  }

  // The site speaks TLS 1.2 only, and our client expects that.
  void UseTls12Site() {
    version_ = VersionHint::kTls12;
    site_config_.max_version = tls::kVersionTls12;
  }

  // A site that sends tickets and answers one line.
  void ServeSite(const StreamPtr& end) {
    const Result<tls::ConnPtr> conn = tls::Server({}, end, site_config_);
    if (!conn) return;
    ++site_handshakes_;
    last_suite_ = (*conn)->state().cipher_suite;
    if (Result<std::string> line = test::ReadText(**conn, 4)) {
      (void)(*conn)->Write(AsBytes("site:" + *line));
    }
  }

  const test::LeakCheck leaks_;
  const test::TestAuthority authority_;
  tls::ServerConfig site_config_ = authority_.ServerConfig({"localhost"});
  std::function<void(const StreamPtr&)> site_ = [this](const StreamPtr& end) { ServeSite(end); };
  VersionHint version_ = VersionHint::kTls13;
  tls::CodeList suites_;
  uint16_t group_ = 0;  // the curve offered first, where not 0
  std::atomic<int> admitted_ = 0;
  std::atomic<int> strangers_ = 0;
  std::atomic<int> site_handshakes_ = 0;
  std::atomic<uint16_t> last_suite_ = 0;
  TaskGroup tasks_;
};

TEST_F(RestlsTest, OurClientGetsItsTunnelAfterTheSitesOwnHandshake) {
  for (const std::string_view browser : {"chrome", "firefox", "safari"}) {
    SCOPED_TRACE(browser);
    const StreamPtr conn = Must(Dial("pw", browser));
    EXPECT_OK(test::CheckEcho(*conn, 100'000));
    conn->Close();
  }
  tasks_.Wait();
  EXPECT_EQ(admitted_, 3);
  EXPECT_EQ(strangers_, 0);
  EXPECT_EQ(site_handshakes_, 3);
}

// The records say nothing of how a stream ends, so that one that broke, as a relay's does whose
// other side was reset, lets the abort through to the connection beneath and the peer takes what
// came for no whole, either way round; one that is closed ends as it always has.
TEST_F(RestlsTest, PassesAnAbortToTheConnectionBeneath) {
  for (const bool from_client : {false, true}) {
    for (const test::Ending how : {test::Ending::kClose, test::Ending::kAbort}) {
      SCOPED_TRACE(fmt::format("{} {}", from_client, static_cast<int>(how)));
      const auto [near, far] = test::TcpPair();
      Result<Admission> admitted = Fail(kErrClosed);
      TaskGroup front;
      front.Spawn([&, far = far] {
        admitted = Server(Context().WithTimeout(test::kPatience), far, Options());
      });
      const StreamPtr client = Must(DialOver(near, "pw"));
      // The server knows the client for its own by the client's first data.
      ASSERT_OK(client->Write(AsBytes("hi")));
      front.Wait();
      const StreamPtr server = Must(admitted).conn;
      ASSERT_TRUE(server);
      EXPECT_EQ(Must(test::ReadText(*server, 2)), "hi");
      EXPECT_OK(test::CheckEndReaches(from_client ? *client : *server,
                                      from_client ? *server : *client, how));
      client->Close();
      server->Close();
    }
  }
}

TEST_F(RestlsTest, OnATls12SiteToo) {
  UseTls12Site();
  for (const std::string_view browser : {"chrome", "firefox"}) {
    SCOPED_TRACE(browser);
    const StreamPtr conn = Must(Dial("pw", browser));
    EXPECT_OK(test::CheckEcho(*conn, 100'000));
    EXPECT_TRUE(IsTls12Gcm(last_suite_)) << last_suite_;  // whose records carry a nonce
    conn->Close();
  }
  // Each curve has its own slot in the session id.
  for (const uint16_t group : {tls::group::kP256, tls::group::kP384}) {
    SCOPED_TRACE(group);
    group_ = group;
    const StreamPtr conn = Must(Dial("pw"));
    EXPECT_OK(test::CheckEcho(*conn, 10'000));
    conn->Close();
  }
  group_ = 0;
  // Without AES-GCM the records have no explicit nonce, and the proof sits right after the header.
  suites_ = {0xcca9, 0xcca8, 0x1303};
  const StreamPtr conn = Must(Dial("pw"));
  EXPECT_OK(test::CheckEcho(*conn, 100'000));
  EXPECT_EQ(last_suite_, 0xcca9);
  conn->Close();
  EXPECT_TRUE(FailedWith(Dial("wrong"), kErrNotAuthenticated));
  tasks_.Wait();
  EXPECT_EQ(admitted_, 5);
  EXPECT_EQ(strangers_, 1);
  EXPECT_EQ(site_handshakes_, 6);
}

// A client that expects one version and meets the other is not ours to the server.
TEST_F(RestlsTest, AHintThatMissesTheSitesVersionOpensNothing) {
  version_ = VersionHint::kTls12;
  EXPECT_TRUE(FailedWith(Dial("pw"), kErrNotAuthenticated));
  UseTls12Site();
  version_ = VersionHint::kTls13;
  EXPECT_FALSE(Dial("pw"));  // which offers TLS 1.3 alone
  tasks_.Wait();
  EXPECT_EQ(admitted_, 0);
}

TEST_F(RestlsTest, AWrongPasswordOrAStrangerTalksToTheSite) {
  EXPECT_TRUE(FailedWith(Dial("wrong"), kErrNotAuthenticated));
  const tls::ConnPtr visitor =
      Must(tls::Client({}, Connect(), authority_.ClientConfig("localhost")));
  ASSERT_OK(visitor->Write(AsBytes("ping")));
  EXPECT_EQ(Must(test::ReadText(*visitor, 9)), "site:ping");
  visitor->Close();
  tasks_.Wait();
  EXPECT_EQ(admitted_, 0);
  EXPECT_EQ(strangers_, 2);
}

// Bytes that are no TLS record, where the hello should be or anywhere after it, go to the site as
// they are, which answers them as it would answer anybody.
TEST_F(RestlsTest, WhatIsNoRecordGoesToTheSite) {
  const Bytes no_record = Hex("16 00 01 00 01 00");  // no TLS version
  const auto spoiled = [&](StreamPtr conn) -> StreamPtr {
    return std::make_shared<SpoilsSecondWrite>(std::move(conn), no_record);
  };
  // Where the hello should be: plain HTTP, or a record longer than TLS allows.
  site_ = [](const StreamPtr& end) {
    (void)ReadAll(*end, 1 << 16);
    (void)end->Write(AsBytes("HTTP/1.1 400 Bad Request\r\n\r\n"));
    (void)end->CloseWrite();
  };
  for (const std::string& request : {std::string("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"),
                                     std::string("\x16\x03\x01\xff\xff", 5)}) {
    const StreamPtr stranger = Connect();
    ASSERT_OK(stranger->Write(AsBytes(request)));
    ASSERT_OK(stranger->CloseWrite());
    EXPECT_EQ(AsText(Must(ReadAll(*stranger, 1 << 16))), "HTTP/1.1 400 Bad Request\r\n\r\n");
    stranger->Close();
  }
  tasks_.Wait();
  EXPECT_EQ(strangers_, 2);

  // After the hello of our own client, which the site answered.
  site_ = [this](const StreamPtr& end) { ServeSite(end); };
  if (const Result<StreamPtr> conn = Dial("pw", "chrome", spoiled)) (*conn)->Close();
  tasks_.Wait();
  EXPECT_EQ(strangers_, 3);

  // In place of a stranger's key exchange for a TLS 1.2 site.
  UseTls12Site();
  tls::ClientConfig browser = authority_.ClientConfig("localhost");
  browser.fingerprint = tls::FindFingerprint("chrome");
  (void)tls::Client(Context().WithTimeout(test::kPatience), spoiled(Connect()), browser);
  tasks_.Wait();
  EXPECT_EQ(strangers_, 4);
  EXPECT_EQ(admitted_, 0);
}

// A site that takes the hello and then nothing more, and counts the reads that wait on it.
class DeafAfterTheHello final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;

  Result<size_t> Read(MutableBytes buffer) override {
    ++reading;
    Result<size_t> read = inner_->Read(buffer);
    --reading;
    return read;
  }
  Status WaitReadable() override {
    ++reading;
    const Status readable = inner_->WaitReadable();
    --reading;
    return readable;
  }
  Status Write(ByteView bytes) override {
    if (++writes_ > 1) return Fail(kErrConnectionReset);
    return inner_->Write(bytes);
  }
  Status WriteParts(std::span<const ByteView> parts) override {
    Bytes joined;
    for (const ByteView part : parts) Append(joined, part);
    return Write(joined);
  }

  std::atomic<int> reading = 0;

 private:
  int writes_ = 0;
};

Bytes HandshakeRecord(uint16_t version, ByteView message) {
  return ByteWriter().U8(0x16).U16(version).Prefixed(2, message).Take();
}

// The site's records go on to the client in a task of the server's while it reads the client's.
// Whichever way the handshake ends, that task has ended with it: else it goes on reading a site
// that belongs to nobody, and writing to a client that has gone.
TEST(RestlsServerTest, LeavesNothingReadingTheSiteWhenItFails) {
  const test::LeakCheck leaks;
  tls::ClientHello hello;
  hello.suites = {0x1301};
  hello.extensions.Set(tls::extension::kVersions, ByteWriter().U8(2).U16(0x0304).Take());
  hello.extensions.Set(tls::extension::kKeyShare,
                       tls::EncodeClientShares({{tls::group::kX25519, Counting(0, 32)}}));
  hello.session_id.resize(32);
  CopyBytes(hello.session_id, SessionIdTag(DeriveKey("pw"), hello));
  tls::ServerHello answer;
  answer.suite = 0x1301;
  answer.extensions.Set(tls::extension::kVersions, tls::EncodeCode(0x0304));

  auto [client, client_end] = Pipe(1 << 16);
  auto [site_end, site_far] = Pipe(1 << 16);
  const auto site = std::make_shared<DeafAfterTheHello>(site_end);
  ASSERT_OK(client->Write(HandshakeRecord(0x0301, hello.Marshal())));
  ASSERT_OK(site_far->Write(HandshakeRecord(0x0303, answer.Marshal())));
  const ServerOptions options{.dial = [&](const Context&) -> Result<StreamPtr> { return site; },
                              .password = "pw",
                              .script = Must(Script::Parse(""))};
  TaskGroup serving;
  serving.Spawn([&] {
    EXPECT_FALSE(Server(Context().WithTimeout(test::kPatience), client_end, options));
    Sleep(100ms);
    EXPECT_EQ(site->reading, 0);
  });
  // Then its CCS, which the site won't take, once the server has waited for it.
  Sleep(50ms);
  ASSERT_OK(client->Write(Hex("140303000101")));
  serving.Wait();
  site_far->Close();
  client->Close();
}

}  // namespace
}  // namespace kestrune::restls
