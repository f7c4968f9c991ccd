#include "base/encoding.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/transport/tlsmirror/conn.h"
#include "core/Corvane/transport/tlsmirror/crypto.h"
#include "core/Corvane/transport/tlsmirror/enrollment.h"
#include "core/Corvane/transport/tlsmirror/mirror.h"
#include "core/Corvane/transport/tlsmirror/traffic.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "core/wire/mux/yamux.h"
#include "core/wire/tls/client.h"
#include "core/wire/tls/server.h"
#include "tests/support/leak_check.h"
#include "tests/support/mux/slow_upload.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::tlsmirror {
namespace {

using test::ErrorText;
using test::Must;

const std::string kKey = Base64Encode(Bytes(32, 7));

TEST(TLSMirrorCryptoTest, DecodesOnlyStandardBase64OfThirtyTwoBytes) {
  EXPECT_EQ(ErrorText(DecodePrimaryKey(kKey)), "<ok>");
  EXPECT_EQ(ErrorText(DecodePrimaryKey("")), "missing tlsmirror primary key");
  for (const std::string& bad :
       {kKey.substr(0, 43), Base64Encode(Bytes(31, 7)), Base64Encode(Bytes(33, 7)),
        Base64Encode(Bytes(32, 0xfb), Base64::kUrl)}) {
    EXPECT_EQ(ErrorText(DecodePrimaryKey(bad)),
              "tlsmirror primary key must be standard base64 and decode to 32 bytes")
        << bad;
  }
  EXPECT_EQ((TimeSpec{5'000'000'000, 0}.Draw()), 5s);
  EXPECT_EQ((TimeSpec{0, 1}.Draw()), Duration::zero());
}

TEST(TLSMirrorCryptoTest, ACarrierRecordUsesUpNoCounter) {
  const PrimaryKey key = Must(DecodePrimaryKey(kKey));
  const RecordKeys keys = DeriveEncryptionKey(key, kClientToServer, Bytes(32, 1), Bytes(32, 2));
  Encryptor encryptor(keys);
  const auto seal = [&encryptor](std::string_view text) {
    Bytes sealed(text.size() + kTagSize);
    encryptor.Seal(sealed, {AsBytes(text)});
    return sealed;
  };
  Decryptor open(keys);
  const Bytes first = seal("one");
  const Bytes second = seal("two");
  EXPECT_EQ(AsText(open.Open(first).value()), "one");
  EXPECT_FALSE(open.Open(Bytes(40, 9)));
  EXPECT_FALSE(open.Open(first));
  EXPECT_EQ(AsText(open.Open(second).value()), "two");
  // The other direction and other randoms give other keys.
  Decryptor other(DeriveEncryptionKey(key, kServerToClient, Bytes(32, 1), Bytes(32, 2)));
  EXPECT_FALSE(other.Open(seal("three")));
}

TEST(TLSMirrorCryptoTest, RefusesOversizedRecordsBeforeTheirBody) {
  // A record may carry 16384 bytes of plaintext and 2048 of protection, and no more.
  Bytes big = {23, 3, 3, 0x48, 0x01};
  const auto in = NewBufferedConn(std::make_shared<test::ScriptedStream>(big));
  Bytes raw;
  EXPECT_EQ(ErrorText(PeekRecord(*in, raw)), "tlsmirror: tls record is too large");
  EXPECT_EQ(raw, big);
  Bytes fits = {23, 3, 3, 0x48, 0x00};
  fits.resize(5 + 18432);
  const auto whole = NewBufferedConn(std::make_shared<test::ScriptedStream>(fits));
  EXPECT_EQ(Must(PeekRecord(*whole, raw)).fragment.size(), 18432u);
  Record records[] = {{23, {3, 3}, Buffer(10)}, {23, {3, 3}, Buffer(18433)}};
  const auto out = std::make_shared<test::ScriptedStream>();
  EXPECT_EQ(ErrorText(WriteRecords(*out, records)), "tlsmirror: tls record is too large");
  EXPECT_TRUE(out->written().empty());
  ASSERT_OK(WriteRecords(*out, std::span(records).first(1)));
  EXPECT_EQ(out->written(), records[0].View().Wire());
}

TEST(TLSMirrorCryptoTest, RecordsCutAnywhereAreWholeOrRaw) {
  Bytes wire = {23, 3, 3, 0, 3, 'a', 'b', 'c', 21, 3, 3, 0, 2, 1, 0};
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    const auto in =
        NewBufferedConn(std::make_shared<test::ScriptedStream>(ByteView(wire).first(cut)));
    Bytes consumed;
    Bytes raw;
    size_t whole = 0;
    while (const Result<RecordView> record = PeekRecord(*in, raw)) {
      EXPECT_TRUE(raw.empty());
      Append(consumed, record->Wire());
      in->Discard(record->WireSize());
      ++whole;
    }
    Append(consumed, raw);
    // Every byte comes out once, in a record or as what was left of one.
    EXPECT_EQ(consumed, Bytes(wire.begin(), wire.begin() + cut)) << cut;
    EXPECT_EQ(whole, cut >= 15 ? 2u : cut >= 8 ? 1u : 0u) << cut;
  }
}

// A relay between a client's end and a server's, each with the patience of a test.
struct Relay {
  StreamPtr client;
  StreamPtr server;
  std::shared_ptr<MirrorConn> relay;
};

Relay StartRelay() {
  auto [client, client_side] = Pipe(1 << 16);
  auto [server_side, server] = Pipe(1 << 16);
  auto relay = std::make_shared<MirrorConn>(client_side, server_side, std::vector<uint16_t>{});
  relay->Start();
  client->SetDeadline(After(test::kPatience));
  server->SetDeadline(After(test::kPatience));
  return {client, server, relay};
}

// Records after the hello pass in order, however they were grouped into writes, and a record that
// can't be read leaves the rest of the stream to pass unchanged, after them.
TEST(TLSMirrorRelayTest, PassesRecordsInOrderAndThenCopiesWhatItCannotRead) {
  const test::LeakCheck leaks;
  Bytes wire = {22, 3, 1, 0, 38, 1};
  wire.resize(5 + 38, 0x11);
  for (uint8_t i = 0; i < 40; ++i) {
    const Bytes body(1 + i * 400, i);
    Record record{23, {3, 3}, Buffer::CopyOf(body)};
    Append(wire, record.View().Wire());
  }
  Append(wire, Bytes{23, 3, 3, 0x48, 0x01});
  Append(wire, Bytes(70'000, 0x5a));
  const auto [client, server, relay] = StartRelay();
  TaskGroup tasks;
  tasks.Spawn([&, end = client] {
    EXPECT_OK(end->Write(wire));
    (void)end->CloseWrite();
  });
  EXPECT_EQ(Must(ReadAll(*server, 1 << 20)), wire);
  relay->Close();
  tasks.Close();
}

// A first stream that is no TLS at all, or only begins like a handshake record, reaches the other
// end byte for byte, once, however it came in pieces; and so does the answer, also to a visitor who
// has ended its side before it.
TEST(TLSMirrorRelayTest, ForwardsAFirstStreamThatIsNotTLSOnce) {
  const test::LeakCheck leaks;
  const std::vector<std::vector<std::string>> rows = {
      {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {std::string("\x16\x03\x01", 3), std::string("\x40\x01 not a handshake")},
      {std::string("\x16\x03", 2), std::string("\x01\x00\x10", 3), "abc"},
  };
  for (const bool ends_first : {false, true}) {
    for (const std::vector<std::string>& pieces : rows) {
      std::string request;
      for (const std::string& piece : pieces) request += piece;
      SCOPED_TRACE(HexEncode(AsBytes(request)) + (ends_first ? " ended" : ""));
      const auto [client, server, relay] = StartRelay();
      for (const std::string& piece : pieces) {
        ASSERT_OK(client->Write(AsBytes(piece)));
        Sleep(20ms);
      }
      if (ends_first) {
        ASSERT_OK(client->CloseWrite());
        EXPECT_EQ(AsText(Must(ReadAll(*server, 1 << 20))), request);
      } else {
        EXPECT_EQ(Must(test::ReadText(*server, request.size())), request);
      }
      ASSERT_OK(server->Write(AsBytes("HTTP/1.1 400 Bad Request\r\n\r\n")));
      ASSERT_OK(server->CloseWrite());
      EXPECT_EQ(AsText(Must(ReadAll(*client, 1 << 20))), "HTTP/1.1 400 Bad Request\r\n\r\n");
      if (!ends_first) {
        ASSERT_OK(client->CloseWrite());
        EXPECT_EQ(AsText(Must(ReadAll(*server, 1 << 20))), "");
      }
      relay->Close();
    }
  }
}

// A TLS session whose client ends its side once it has asked still gets the whole answer, and the
// end of each side reaches the other.
TEST(TLSMirrorRelayTest, AnEndThatHasSaidAllStillGetsItsAnswer) {
  const test::LeakCheck leaks;
  const auto stream = [](uint8_t hello_type, uint8_t fill) {
    Bytes wire = {22, 3, 3, 0, 41, hello_type};
    wire.resize(5 + 41, fill);
    wire[5 + 38] = 0;  // no session identifier
    for (size_t i = 0; i < 3; ++i) {
      Append(wire, Record{23, {3, 3}, Buffer::CopyOf(Bytes(100 + i, fill))}.View().Wire());
    }
    return wire;
  };
  const Bytes request = stream(1, 0x11);
  const Bytes answer = stream(2, 0x22);
  const auto [client, server, relay] = StartRelay();
  EXPECT_OK(test::CheckHalfClosedExchange(*client, *server, request, answer));
  relay->Close();
}

TEST(TLSMirrorTrafficTest, ChoosesByWeight) {
  TrafficStep step;
  EXPECT_FALSE(Must(ChooseNextTrafficStep(step)));
  step.next_step = {{3, 10}, {1, 20}};
  int first = 0;
  for (int i = 0; i < 4000; ++i) first += Must(ChooseNextTrafficStep(step)) == 10;
  EXPECT_NEAR(first / 4000.0, 0.75, 0.05);
  step.next_step = {{0, 1}, {0, 2}};
  EXPECT_EQ(ErrorText(ChooseNextTrafficStep(step)), "tlsmirror: invalid next-step weight total 0");
  // The total is a 32-bit number, which weights from a configuration may run past.
  constexpr int32_t kMost = INT32_MAX;
  step.next_step = {{kMost, 1}, {kMost, 2}, {2, 3}};
  EXPECT_EQ(ErrorText(ChooseNextTrafficStep(step)), "tlsmirror: invalid next-step weight total 0");
  step.next_step = {{kMost, 1}, {1, 2}};
  EXPECT_EQ(ErrorText(ChooseNextTrafficStep(step)),
            "tlsmirror: invalid next-step weight total -2147483648");
  step.next_step = {{kMost, 1}, {kMost, 2}, {3, 3}};
  EXPECT_EQ(Must(ChooseNextTrafficStep(step)), 1);
}

// A step reads its answer to the end however long it is, keeping none of it, and the script goes
// on to the next step.
TEST(TLSMirrorTrafficTest, ReadsAnAnswerOfAnySizeAndGoesOn) {
  const test::LeakCheck leaks;
  const test::TestAuthority authority;
  auto [near, far] = Pipe(1 << 16);
  constexpr size_t kPiece = 1 << 20;
  constexpr size_t kPieces = 65;
  std::string second;
  TaskGroup tasks;
  tasks.Spawn([&, end = far] {
    end->SetDeadline(After(test::kPatience));
    const tls::ConnPtr conn = Must(tls::Server({}, end, authority.ServerConfig({"localhost"})));
    const auto in = NewBufferedConn(conn);
    ASSERT_OK(in->PeekUntil("\r\n\r\n", 4096));
    in->Discard(in->Buffered());
    ASSERT_OK(conn->Write(AsBytes(
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kPiece * kPieces + 1))));
    const Bytes piece(kPiece, 'x');
    for (size_t i = 0; i < kPieces; ++i) ASSERT_OK(conn->Write(piece));
    ASSERT_OK(conn->Write(AsBytes("y")));
    second = std::string(Must(in->PeekUntil("\r\n", 4096)));
    ASSERT_OK(conn->Write(AsBytes("HTTP/1.1 204 No Content\r\n\r\n")));
    (void)ReadAll(*in, 1 << 20);
  });
  near->SetDeadline(After(test::kPatience));
  const tls::ConnPtr carrier = Must(tls::Client({}, near, authority.ClientConfig("localhost")));
  const TrafficGenerator script{{{.host = "localhost", .path = "/large"},
                                 {.host = "localhost", .path = "/next", .connection_ready = true}}};
  bool ready = false;
  RunTrafficGenerator(
      {}, carrier, script, [&] { ready = true; }, Event());
  carrier->Close();
  tasks.Close();
  EXPECT_TRUE(ready);
  EXPECT_EQ(second, "GET /next HTTP/1.1\r\n");
}

TEST(TLSMirrorEnrollmentTest, CodecsMatchTheWireFormAndBoundWhatTheyRead) {
  const Bytes request =
      MarshalEnrollmentRequest({Bytes(16, 1), Bytes(32, 2), Bytes(32, 3), {}, {}});
  EXPECT_EQ(request.size(), 86u);
  EXPECT_EQ(HexEncode(ByteView(request).first(2)), "0a10");
  const EnrollmentRequest parsed = Must(UnmarshalEnrollmentRequest(request));
  EXPECT_EQ(parsed.client_random, Bytes(32, 2));
  EXPECT_EQ(parsed.server_random, Bytes(32, 3));

  // A varint field 9 and a group 7 are skipped; groups that do not close, or nest without end,
  // fail.
  Bytes extra = request;
  Append(extra, Bytes{0x48, 0x05, 0x3b, 0x08, 0x01, 0x3c});
  EXPECT_EQ(Must(UnmarshalEnrollmentRequest(extra)).server_random, Bytes(32, 3));
  const std::pair<Bytes, std::string> refused[] = {
      {{0x3b, 0x44}, "tlsmirror: mismatched protobuf end group"},
      {{0x3c}, "tlsmirror: unexpected protobuf end group"},
      {{0x0e}, "tlsmirror: unsupported enrollment protobuf wire type 6"},
      {{0x00}, "tlsmirror: invalid protobuf field number"},
      {{0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       "tlsmirror: invalid protobuf varint"},
      {Bytes(40, 0x3b), "tlsmirror: protobuf groups nest too deeply"},
      {{0x0a, 0x05, 0x01}, "unexpected EOF"},
  };
  for (const auto& [bytes, error] : refused) {
    EXPECT_EQ(ErrorText(UnmarshalEnrollmentRequest(bytes)), error) << HexEncode(bytes);
  }
  EXPECT_TRUE(Must(UnmarshalEnrollmentResponse(Bytes{0x08, 0x01})));
  EXPECT_FALSE(Must(UnmarshalEnrollmentResponse(Bytes{0x08, 0x00})));
  EXPECT_FALSE(Must(UnmarshalEnrollmentResponse({})));
  EXPECT_FALSE(Must(UnmarshalEnrollmentResponse(Bytes{0x08, 0x01, 0x08, 0x00})));

  const std::string host = ServerIdentifierHost(Must(DecodePrimaryKey(kKey)));
  EXPECT_EQ(host.size(), 26 + 1 + kEnrollmentDomain.size());
  EXPECT_TRUE(host.ends_with(".mirror-enrolment.invalid")) << host;
  EXPECT_EQ(host.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), 26u) << host;
}

// Gives what arrives a few bytes at a time, a while apart, as a slow path does.
class Trickle final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  Result<size_t> Read(MutableBytes buffer) override {
    Sleep(2ms);
    return inner_->Read(buffer.first(std::min<size_t>(buffer.size(), 16)));
  }
};

class TLSMirrorTest : public testing::Test {
 protected:
  ~TLSMirrorTest() override {
    tasks_.Close();
    ca::ResetCertificate();
  }

  // How the server's hidden reader, which reads "ping" first and then all to its end, found that
  // end: "<ok>" for a clean one, else the error.
  struct HiddenEnd {
    std::atomic<bool> asked = false;
    std::atomic<bool> ended = false;
    std::string end;
  };
  // Has the server's hidden reader tell `hidden` of its end, while the site keeps its own side
  // open.
  void ReadToTheEndAtTheServer(HiddenEnd& hidden) {
    Must(ca::AddCertificate(authority_.pem()));
    site_lingers_ = true;
    serve_ = [&hidden](const StreamPtr& conn) {
      if (!test::ReadText(*conn, 4)) return;
      hidden.asked = true;
      hidden.end = ErrorText(ReadAll(*conn, 1 << 20));
      hidden.ended = true;
      conn->Close();
    };
  }

  // The client's end of a connection to a mirror server, which echoes what its client hides.
  StreamPtr Connect() {
    auto [near, far] = Pipe(1 << 16);
    return Connect(near, far);
  }
  // The same over the ends of a path of the test's own.
  StreamPtr Connect(const StreamPtr& near, const StreamPtr& far) {
    auto [site_near, site_far] = Pipe(1 << 16);
    tasks_.Spawn([this, end = site_far] {
      const Result<tls::ConnPtr> conn = tls::Server({}, end, site_config_);
      if (!conn) return;
      ++site_handshakes_;
      if (!(*conn)->Write(site_greeting_)) return;
      if (const Result<std::string> request = test::ReadText(**conn, 4)) {
        (void)(*conn)->Write(AsBytes("site:" + *request));
        Bytes rest(100);
        while ((*conn)->Read(rest)) {
        }
      }
      if (site_lingers_) (void)Event().Wait(tasks_.context());
    });
    tasks_.Spawn([this, end = far, site = site_near, config = config_] {
      const Result<StreamPtr> conn = ServeConnReady(tasks_.context(), end, site, config);
      if (!conn) return;
      ++admitted_;
      serve_(*conn);
    });
    near->SetDeadline(After(test::kPatience));
    return near;
  }

  Result<StreamPtr> Dial(std::string_view browser = "chrome") { return Dial(Connect(), browser); }
  Result<StreamPtr> Dial(StreamPtr end, std::string_view browser = "chrome") {
    return tlsmirror::Dial(Context().WithTimeout(test::kPatience), std::move(end),
                           {.config = config_,
                            .server_name = "localhost",
                            .alpn = {"h2", "http/1.1"},
                            .client_fingerprint = std::string(browser)});
  }

  const test::LeakCheck leaks_;
  const test::TestAuthority authority_;
  tls::ServerConfig site_config_ = authority_.ServerConfig({"localhost"});
  Config config_{.primary_key = kKey};
  std::function<void(const StreamPtr&)> serve_ = test::Echo;
  // What the site sends each visitor first, unasked.
  Bytes site_greeting_;
  // Whether the site keeps its connection once its visitor has ended its side.
  bool site_lingers_ = false;
  std::atomic<int> admitted_ = 0;
  std::atomic<int> site_handshakes_ = 0;
  TaskGroup tasks_;
};

TEST_F(TLSMirrorTest, CarriesHiddenBytesInEachSetting) {
  Must(ca::AddCertificate(authority_.pem()));
  const auto with = [this](auto change) {
    Config config{.primary_key = kKey};
    change(config);
    return config;
  };
  const std::vector<std::pair<std::string, Config>> rows = {
      {"plain", with([](Config&) {})},
      {"padded", with([](Config& c) { c.transport_layer_padding.enabled = true; })},
      {"watermarked", with([](Config& c) { c.sequence_watermarking_enabled = true; })},
      {"deferred", with([](Config& c) {
         c.defer_instance_derived_write = {50'000'000, 0};
       })},
  };
  for (const auto& [name, config] : rows) {
    for (const std::string_view browser : {"chrome", "none"}) {
      SCOPED_TRACE(name + " " + std::string(browser));
      config_ = config;
      const StreamPtr conn = Must(Dial(browser));
      EXPECT_OK(test::CheckEcho(*conn, 100'000));
      conn->Close();
    }
  }
  EXPECT_TRUE(test::WaitFor([&] { return admitted_ == 8; }));
}

// A site's records may be as long as TLS lets them be, longer than any record of ours.
TEST_F(TLSMirrorTest, CarriesHiddenBytesBesideTheLongestRecordsOfTheSite) {
  Must(ca::AddCertificate(authority_.pem()));
  site_greeting_ = Bytes(100'000, 's');
  for (const std::string_view browser : {"chrome", "none"}) {
    SCOPED_TRACE(browser);
    const StreamPtr conn = Must(Dial(browser));
    EXPECT_OK(test::CheckEcho(*conn, 100'000));
    conn->Close();
  }
}

TEST_F(TLSMirrorTest, EnrolmentConfirmsTheCarrierOnlyWithAServerThatRegisteredIt) {
  Must(ca::AddCertificate(authority_.pem()));
  const EnrollmentDialer control = [this](const Context&, std::string_view network,
                                          std::string_view address) -> Result<StreamPtr> {
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(address, ServerIdentifierHost(Must(DecodePrimaryKey(kKey))) + ":80");
    auto [near, far] = Pipe(1 << 16);
    tasks_.Spawn([end = far] { (void)ServeEnrollmentControlConnection({}, end, kKey); });
    // The answer's body comes in reads after its head.
    return std::make_shared<Trickle>(near);
  };
  const auto dial = [&](bool server_enrols) {
    config_.connection_enrolment =
        server_enrols ? std::optional(ConnectionEnrolment()) : std::nullopt;
    const StreamPtr end = Connect();
    Config client = config_;
    client.connection_enrolment = ConnectionEnrolment();
    return tlsmirror::Dial(
        Context().WithTimeout(test::kPatience), end,
        {.config = client, .server_name = "localhost", .enrollment_dialer = control});
  };
  const StreamPtr conn = Must(dial(true));
  EXPECT_OK(test::CheckEcho(*conn, 10'000));
  conn->Close();
  EXPECT_EQ(ErrorText(dial(false)), "tlsmirror: connection enrollment failed");
}

// A session over the hidden stream counts its peer's patience from what the carrier's socket takes,
// beneath the records that the relay still has to write: a stream opened behind an upload through
// a slow path is waited for while the path drains, and the session ends once it takes nothing.
TEST_F(TLSMirrorTest, ASessionWaitsForTheAnswerToAStreamOpenedBehindASlowUpload) {
  Must(ca::AddCertificate(authority_.pem()));
  std::atomic<bool> served = false;
  serve_ = [&](const StreamPtr& conn) {
    const mux::SessionPtr session = mux::NewYamuxServer(conn);
    served = true;
    TaskGroup readers;
    while (const Result<StreamPtr> stream = session->AcceptStream()) {
      readers.Spawn([stream = *stream] {
        Bytes buffer(16384);
        while (stream->Read(buffer)) {
        }
      });
    }
    readers.Close();
  };
  auto [near, far] = test::TcpPair();
  const auto uplink = std::make_shared<test::SlowUplink>(near, 4 << 10);
  const mux::SessionPtr client = mux::NewYamuxClient(Must(Dial(Connect(uplink, far))));
  uplink->SetDeadline(kNoDeadline);
  const StreamPtr upload = Must(client->OpenStream());
  ASSERT_OK(upload->Write(AsBytes("hi")));
  ASSERT_TRUE(test::WaitFor([&] { return served.load(); }));
  test::ExpectPatienceThroughASlowUpload(client, *uplink, upload);
}

TEST_F(TLSMirrorTest, ClosingSendsWhatWriteTookAndReadingGivesWhatArrived) {
  Must(ca::AddCertificate(authority_.pem()));
  std::atomic<size_t> received = 0;
  serve_ = [&](const StreamPtr& conn) {
    received = ReadAll(*conn, 1 << 24).value_or(Bytes()).size();
    (void)conn->Write(Bytes(50'000, 1));
    conn->Close();
  };
  const StreamPtr conn = Must(Dial());
  ASSERT_OK(conn->Write(Bytes(300'000, 2)));
  conn->Close();
  EXPECT_TRUE(test::WaitFor([&] { return received == 300'000; })) << received;
}

// An idle reader waits without a buffer until a record comes, and then until the end comes.
TEST_F(TLSMirrorTest, WaitingToReadLastsUntilARecordOrTheEnd) {
  Must(ca::AddCertificate(authority_.pem()));
  serve_ = [](const StreamPtr& conn) {
    if (!test::ReadText(*conn, 4)) return;
    Sleep(150ms);
    (void)conn->Write(AsBytes("late"));
    Sleep(150ms);
    conn->Close();
  };
  const StreamPtr conn = Must(Dial());
  ASSERT_OK(conn->Write(AsBytes("ping")));
  for (const std::string_view expected : {"late", ""}) {
    const TimePoint start = Now();
    ASSERT_OK(conn->WaitReadable());
    EXPECT_GE(Now() - start, 100ms);
    Bytes buffer(16);
    const Result<size_t> read = conn->Read(buffer);
    EXPECT_EQ(read ? AsText(ByteView(buffer).first(*read)) : "", expected);
  }
  conn->Close();
}

// Where the client's side of the carrier ends, the hidden reader at the server reads to its end,
// even while the site keeps its own side open.
TEST_F(TLSMirrorTest, TheEndOfTheCarrierIsTheEndOfTheHiddenStream) {
  HiddenEnd hidden;
  ReadToTheEndAtTheServer(hidden);
  const StreamPtr server_end = Connect();
  const StreamPtr conn = Must(tlsmirror::Dial(Context().WithTimeout(test::kPatience), server_end,
                                              {.config = config_, .server_name = "localhost"}));
  ASSERT_OK(conn->Write(AsBytes("ping")));
  ASSERT_TRUE(test::WaitFor([&] { return hidden.asked.load(); }));
  ASSERT_OK(server_end->CloseWrite());
  ASSERT_TRUE(test::WaitFor([&] { return hidden.ended.load(); }));
  EXPECT_EQ(hidden.end, "<ok>");
  conn->Close();
}

// A carrier whose client side ends inside a record has lost what the record carried: the hidden
// reader at the server is told so, and does not take what came before for the whole stream.
TEST_F(TLSMirrorTest, ACarrierCutInsideARecordIsNoCleanEnd) {
  HiddenEnd hidden;
  ReadToTheEndAtTheServer(hidden);
  // Once cut, the next write goes out by its first ten bytes, and the carrier's side ends there.
  class Cutting final : public StreamWrapper {
   public:
    using StreamWrapper::StreamWrapper;
    std::atomic<bool> cut = false;
    Status WriteParts(std::span<const ByteView> parts) override {
      if (!cut) return inner_->WriteParts(parts);
      Bytes joined;
      for (const ByteView part : parts) Append(joined, part);
      TRY(inner_->Write(ByteView(joined).first(10)));
      return inner_->CloseWrite();
    }
    Status Write(ByteView bytes) override { return WriteParts({&bytes, 1}); }
  };
  const auto carrier = std::make_shared<Cutting>(Connect());
  const StreamPtr conn = Must(tlsmirror::Dial(Context().WithTimeout(test::kPatience), carrier,
                                              {.config = config_, .server_name = "localhost"}));
  ASSERT_OK(conn->Write(AsBytes("ping")));
  ASSERT_TRUE(test::WaitFor([&] { return hidden.asked.load(); }));
  carrier->cut = true;
  (void)conn->Write(Bytes(100, 'x'));
  ASSERT_TRUE(test::WaitFor([&] { return hidden.ended.load(); }));
  EXPECT_EQ(hidden.end, "unexpected EOF");
  conn->Close();
}

// A carrier that breaks rather than ends ends the relay: the hidden reader at the client is told
// that the download was cut, and does not take what came before for the whole of it.
TEST_F(TLSMirrorTest, ACarrierThatBreaksIsNoCleanEnd) {
  Must(ca::AddCertificate(authority_.pem()));
  site_lingers_ = true;
  // The server's task may look at them after the test is over.
  const auto more = std::make_shared<std::atomic<bool>>(false);
  const auto done = std::make_shared<std::atomic<bool>>(false);
  serve_ = [more, done](const StreamPtr& conn) {
    if (!test::ReadText(*conn, 4)) return;
    (void)conn->Write(AsBytes("pong"));
    if (!test::WaitFor([&] { return more->load(); })) return;
    (void)conn->Write(Bytes(1000, 'y'));
    (void)test::WaitFor([&] { return done->load(); });
    conn->Close();
  };
  // Once broken, what the carrier reads next is a reset rather than bytes.
  class Breaking final : public StreamWrapper {
   public:
    using StreamWrapper::StreamWrapper;
    std::atomic<bool> broken = false;
    Result<size_t> Read(MutableBytes buffer) override {
      if (broken) return Fail("connection reset by peer");
      const Result<size_t> read = inner_->Read(buffer);
      if (broken) return Fail("connection reset by peer");
      return read;
    }
  };
  const auto carrier = std::make_shared<Breaking>(Connect());
  const StreamPtr conn = Must(tlsmirror::Dial(Context().WithTimeout(test::kPatience), carrier,
                                              {.config = config_, .server_name = "localhost"}));
  ASSERT_OK(conn->Write(AsBytes("ping")));
  EXPECT_EQ(Must(test::ReadText(*conn, 4)), "pong");
  carrier->broken = true;
  *more = true;
  EXPECT_EQ(ErrorText(ReadAll(*conn, 1 << 20)), "unexpected EOF");
  *done = true;
  conn->Close();
}

// The hidden stream of either end that broke, as a relay's does whose other side was reset, breaks
// the carrier's connection beneath it, and the other end takes what came for no whole; one that is
// closed ends as it always has.
TEST_F(TLSMirrorTest, PassesAnAbortToTheConnectionBeneath) {
  Must(ca::AddCertificate(authority_.pem()));
  site_lingers_ = true;
  for (const bool from_client : {false, true}) {
    for (const test::Ending how : {test::Ending::kClose, test::Ending::kAbort}) {
      SCOPED_TRACE(fmt::format("{} {}", from_client, static_cast<int>(how)));
      std::mutex mutex;
      StreamPtr server;
      serve_ = [&](const StreamPtr& conn) {
        const std::lock_guard lock(mutex);
        server = conn;
      };
      const auto [near, far] = test::TcpPair();
      const StreamPtr client = Must(Dial(Connect(near, far)));
      // The server has its hidden stream once the first hidden record has come.
      ASSERT_OK(client->Write(AsBytes("hi")));
      ASSERT_TRUE(test::WaitFor([&] {
        const std::lock_guard lock(mutex);
        return server != nullptr;
      }));
      EXPECT_EQ(Must(test::ReadText(*server, 2)), "hi");
      EXPECT_OK(test::CheckEndReaches(from_client ? *client : *server,
                                      from_client ? *server : *client, how));
      client->Close();
      server->Close();
    }
  }
}

TEST_F(TLSMirrorTest, AStrangerOrAnotherKeyTalksToTheSiteAlone) {
  Must(ca::AddCertificate(authority_.pem()));
  const tls::ConnPtr visitor =
      Must(tls::Client({}, Connect(), authority_.ClientConfig("localhost")));
  ASSERT_OK(visitor->Write(AsBytes("ping")));
  EXPECT_EQ(Must(test::ReadText(*visitor, 9)), "site:ping");
  visitor->Close();

  const StreamPtr server_end = Connect();
  config_.primary_key = Base64Encode(Bytes(32, 8));
  const StreamPtr conn = Must(tlsmirror::Dial(Context().WithTimeout(test::kPatience), server_end,
                                              {.config = config_, .server_name = "localhost"}));
  conn->SetDeadline(After(500ms));
  ASSERT_OK(conn->Write(AsBytes("hidden")));
  EXPECT_FALSE(test::ReadText(*conn, 6));
  conn->Close();
  EXPECT_EQ(admitted_, 0);
  EXPECT_EQ(site_handshakes_, 2);
}

}  // namespace
}  // namespace kestrune::tlsmirror
