#include "core/wire/tls/conn.h"

#include "core/runtime/pipe.h"
#include "core/wire/tls/fingerprint.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/handshakes.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::tls {
namespace {

using test::ErrorText;
using test::FailedWith;
using test::Must;
using testing::HasSubstr;

// Which handshake each end runs follows from the fingerprint: only a hybrid share selects the
// server's own.
struct Ends {
  const char* name;
  const char* fingerprint;
  uint16_t version;
};

class TlsTest : public testing::TestWithParam<Ends> {
 protected:
  TlsTest() {
    client_.fingerprint = FindFingerprint(GetParam().fingerprint);
    server_.max_version = GetParam().version;
  }

  std::pair<ConnPtr, ConnPtr> Connect() {
    const test::Handshakes both = test::Shake(client_, server_);
    return {Must(both.client), Must(both.server)};
  }

  test::TestAuthority authority_;
  ClientConfig client_ = authority_.ClientConfig();
  ServerConfig server_ = authority_.ServerConfig();
};

INSTANTIATE_TEST_SUITE_P(Handshakes, TlsTest,
                         testing::Values(Ends{"Libssl13", "", kVersionTls13},
                                         Ends{"Libssl12", "", kVersionTls12},
                                         Ends{"Own13", "chrome", kVersionTls13},
                                         Ends{"OwnWithLibssl13", "firefox120", kVersionTls13},
                                         Ends{"OwnWithLibssl12", "safari", kVersionTls12}),
                         [](const auto& info) { return info.param.name; });

TEST_P(TlsTest, AgreesOnEverythingAndCarriesData) {
  client_.alpn = {"h2", "http/1.1"};
  server_.alpn = {"http/1.1", "h2"};
  const auto [client, server] = Connect();
  for (const ConnPtr& end : {client, server}) {
    EXPECT_EQ(end->state().version, GetParam().version);
    EXPECT_EQ(end->state().alpn, "http/1.1");
    EXPECT_EQ(end->state().server_name, "localhost");
  }
  EXPECT_EQ(Must(client->ExportKeyingMaterial("label", AsBytes("context"), 40)),
            Must(server->ExportKeyingMaterial("label", AsBytes("context"), 40)));

  TaskGroup echo;
  echo.Spawn([server = server] { test::Echo(server); });
  EXPECT_OK(test::CheckEcho(*client, 1 << 20));
  EXPECT_OK(client->CloseWrite());
  echo.Wait();
}

// A record gathers the parts it spans, whether they are few and large or many and small.
TEST_P(TlsTest, SealsWritesInPartsWhateverTheirSizes) {
  const auto [client, server] = Connect();
  std::vector<Bytes> parts;
  Bytes expected;
  for (const size_t size : {7, 16380, 7, 65535, 1, 1, 1, 1, 1, 0, 16384, 3, 40000}) {
    Bytes& part = parts.emplace_back(size);
    for (uint8_t& byte : part) {
      byte = static_cast<uint8_t>(expected.size() % 251);
      expected.push_back(byte);
    }
  }
  const std::vector<ByteView> views(parts.begin(), parts.end());
  ASSERT_OK(client->WriteParts(views));
  EXPECT_EQ(Must(ReadBytes(*server, expected.size())), expected);
}

TEST_P(TlsTest, RefusesAWrongNameAnExpiredCertificateAndAnUnknownRoot) {
  const std::pair<test::TestCertificate, const char*> cases[] = {
      {authority_.Issue({"other.example.com"}), "not valid for localhost"},
      {authority_.Issue({"localhost"}, KeyType::kP256, -1h), "expired"},
      {test::TestAuthority().Issue(), "unknown authority"},
  };
  for (const auto& [certificate, reason] : cases) {
    server_.certificate = test::Fixed(certificate.pair);
    client_.insecure_skip_verify = false;
    const test::Handshakes refused = test::Shake(client_, server_);
    EXPECT_THAT(ErrorText(refused.client), HasSubstr(reason));
    EXPECT_EQ(ErrorText(refused.server), "remote error: tls: bad certificate");
    client_.insecure_skip_verify = true;
    EXPECT_OK(test::Shake(client_, server_).client);
  }
}

TEST_P(TlsTest, ChecksDatesByItsOwnClockAndChoosesCertificatesByName) {
  server_.certificate_for_name = [&](std::string_view name) {
    return Result<KeyPair>(authority_.Issue({std::string(name)}, KeyType::kP384).pair);
  };
  client_.server_name = "chosen.example.com.";
  EXPECT_OK(test::Shake(client_, server_).client);
  client_.now = [] { return std::chrono::system_clock::now() + 48h; };
  EXPECT_THAT(ErrorText(test::Shake(client_, server_).client), HasSubstr("expired"));
}

TEST_P(TlsTest, AppliesEachClientCertificateMode) {
  const KeyPairLoader certificates[] = {nullptr, test::Fixed(test::TestAuthority().Issue().pair),
                                        test::Fixed(authority_.Issue().pair)};
  // Whether a client is admitted with none, a stranger's and a trusted one.
  const std::pair<ClientAuthType, std::array<bool, 3>> cases[] = {
      {ClientAuthType::kRequest, {true, true, true}},
      {ClientAuthType::kRequireAny, {false, true, true}},
      {ClientAuthType::kVerifyIfGiven, {true, false, true}},
      {ClientAuthType::kRequireAndVerify, {false, false, true}},
  };
  server_.client_roots = authority_.pool();
  for (const auto& [mode, admitted] : cases) {
    for (size_t i = 0; i < admitted.size(); ++i) {
      server_.client_auth = mode;
      client_.certificate = certificates[i];
      const Result<ConnPtr> server = test::Shake(client_, server_).server;
      ASSERT_EQ(server.has_value(), admitted[i]) << int(mode) << i << ErrorText(server);
      if (server) {
        EXPECT_EQ((*server)->state().client_certificates.empty(), i == 0);
      }
    }
  }
}

TEST_P(TlsTest, LosesNothingWhenThePeerLeavesTls) {
  const auto [client, server] = Connect();
  // What follows looks like a record, and has arrived by the time that the first is read.
  const std::string plain = std::string("\x17\x03\x03\x00\x14", 5) + std::string(30, 'p');
  ASSERT_OK(WriteParts(*client, {AsBytes("last "), {}, AsBytes("words")}));
  ASSERT_OK(client->Beneath().Write(AsBytes(plain)));
  Bytes buffer(1000);
  buffer.resize(Must(server->Read(buffer)));
  EXPECT_EQ(AsText(buffer), "last words");
  EXPECT_EQ(Must(test::ReadText(server->Beneath(), plain.size())), plain);
}

TEST_P(TlsTest, SurvivesAReadDeadlineInsideARecordAndHoldsNoBufferWhenIdle) {
  const size_t buffers = Buffer::CountInUse();
  const auto [client, server] = Connect();
  ASSERT_OK(client->Write(AsBytes("patience")));
  const Bytes record = Must(ReadBytes(server->Beneath(), 5 + 8 + 17));  // at least that much
  Bytes rest(64);
  server->SetReadDeadline(After(10ms));
  rest.resize(server->Beneath().Read(rest).value_or(0));

  ASSERT_OK(client->Beneath().Write(ByteView(record).first(9)));
  server->SetReadDeadline(After(10ms));
  EXPECT_TRUE(FailedWith(test::ReadText(*server, 8), kErrTimeout));
  server->SetReadDeadline(kNoDeadline);
  ASSERT_OK(WriteParts(client->Beneath(), {ByteView(record).subspan(9), rest}));
  EXPECT_EQ(Must(test::ReadText(*server, 3)), "pat");
  EXPECT_EQ(Must(test::ReadText(*server, 5)), "ience");
  EXPECT_EQ(Buffer::CountInUse(), buffers);
}

TEST_P(TlsTest, RefusesDamagedOversizedAndCutRecords) {
  const auto record = [](uint16_t length, size_t sent) {
    return ByteWriter().U8(23).U16(kVersionTls12).U16(length).Zeros(sent).Take();
  };
  const std::pair<Bytes, const char*> cases[] = {
      {record(40, 40), "tls: bad record MAC"},
      {record(0, 0), "tls: bad record MAC"},
      {record(16500, 16500), "tls: oversized record received"},
      {record(20000, 0), "tls: oversized record received"},
      {record(40, 39), "unexpected EOF"},
      {ToBytes("GET / HTTP/1.1"), "tls: received data that does not look like TLS"},
  };
  for (const auto& [bytes, error] : cases) {
    const auto [client, server] = Connect();
    ASSERT_OK(client->Write(AsBytes("good")));
    ASSERT_OK(client->Beneath().Write(bytes));
    ASSERT_OK(client->Beneath().CloseWrite());
    EXPECT_EQ(Must(test::ReadText(*server, 4)), "good");
    EXPECT_EQ(ErrorText(test::ReadText(*server, 1)), error);
    EXPECT_EQ(ErrorText(test::ReadText(*server, 1)), error);
  }
}

TEST_P(TlsTest, HalfCloseLeavesTheOtherDirectionOpen) {
  const auto [client, server] = Connect();
  ASSERT_OK(client->Write(AsBytes("question")));
  ASSERT_OK(client->CloseWrite());
  EXPECT_FALSE(client->Write(AsBytes("more")));
  EXPECT_EQ(AsText(Must(ReadAll(*server, 100))), "question");
  ASSERT_OK(server->Write(AsBytes("answer")));
  server->Close();
  EXPECT_EQ(AsText(Must(ReadAll(*client, 100))), "answer");
}

// A connection that broke, as a relay's does whose other side was reset, ends without close_notify
// and resets the connection beneath, so that the peer takes what came for no whole, either way
// round; one that ends in order sends close_notify.
TEST_P(TlsTest, PassesAnAbortToTheConnectionBeneath) {
  for (const bool from_client : {false, true}) {
    for (const bool broke : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", from_client, broke));
      const auto [near, far] = test::TcpPair();
      const test::Handshakes both = test::Shake(client_, server_, near, far);
      const ConnPtr client = Must(both.client);
      const ConnPtr server = Must(both.server);
      EXPECT_OK(test::CheckEndCrosses(*client, *server, from_client,
                                      broke ? test::Ending::kAbort : test::Ending::kCloseWrite));
    }
  }
}

TEST_P(TlsTest, ShakesHandsAByteAtATimeAndGivesUpWithItsContext) {
  auto [near, far] = Pipe();
  const test::Handshakes both =
      test::Shake(client_, server_, test::WithFaults(near, {.max_read = 1}),
                  test::WithFaults(far, {.max_read = 1}));
  EXPECT_OK(both.client);
  EXPECT_OK(both.server);

  auto [lonely, silent] = Pipe(1 << 16);
  EXPECT_TRUE(
      FailedWith(Client(Context().WithTimeout(20ms), lonely, client_), kErrDeadlineExceeded));
}

TEST(TlsClientTest, NeedsANameToVerify) {
  const auto stream = std::make_shared<test::ScriptedStream>();
  EXPECT_THAT(ErrorText(Client({}, stream, {})), HasSubstr("server name is needed"));
  EXPECT_TRUE(stream->written().empty());
}

}  // namespace
}  // namespace kestrune::tls
