#include "base/encoding.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/transport/tlsmirror/conn.h"
#include "core/Corvane/transport/tlsmirror/crypto.h"
#include "core/Corvane/transport/tlsmirror/traffic.h"
#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "core/wire/tls/client.h"
#include "core/wire/tls/server.h"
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
  Encryptor seal(keys);
  Decryptor open(keys);
  const Bytes first = seal.Seal(AsBytes("one"));
  const Bytes second = seal.Seal(AsBytes("two"));
  EXPECT_EQ(AsText(open.Open(first).value()), "one");
  EXPECT_FALSE(open.Open(Bytes(40, 9)));
  EXPECT_FALSE(open.Open(first));
  EXPECT_EQ(AsText(open.Open(second).value()), "two");
  // The other direction and other randoms give other keys.
  Decryptor other(DeriveEncryptionKey(key, kServerToClient, Bytes(32, 1), Bytes(32, 2)));
  EXPECT_FALSE(other.Open(seal.Seal(AsBytes("three"))));
}

TEST(TLSMirrorCryptoTest, RefusesOversizedRecordsBeforeTheirBody) {
  Bytes big = {23, 3, 3, 0x40, 0x01};
  const auto in = NewBufferedConn(std::make_shared<test::ScriptedStream>(big));
  Bytes raw;
  EXPECT_EQ(ErrorText(ReadRecord(*in, raw)), "tlsmirror: tls record is too large");
  EXPECT_EQ(raw, big);
  Bytes fits = {23, 3, 3, 0x40, 0x00};
  fits.resize(5 + 16384);
  const auto whole = NewBufferedConn(std::make_shared<test::ScriptedStream>(fits));
  EXPECT_EQ(Must(ReadRecord(*whole, raw)).fragment.size(), 16384u);
  EXPECT_EQ(
      ErrorText(WriteRecord(*std::make_shared<test::ScriptedStream>(), {23, {3, 3}, Bytes(16385)})),
      "tlsmirror: tls record is too large");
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
}

class TLSMirrorTest : public testing::Test {
 protected:
  ~TLSMirrorTest() override {
    tasks_.Close();
    ca::ResetCertificate();
  }

  // The client's end of a connection to a mirror server, which echoes what its client hides.
  StreamPtr Connect() {
    auto [near, far] = Pipe(1 << 16);
    auto [site_near, site_far] = Pipe(1 << 16);
    tasks_.Spawn([this, end = site_far] {
      const Result<tls::ConnPtr> conn = tls::Server({}, end, site_config_);
      if (!conn) return;
      ++site_handshakes_;
      if (const Result<std::string> request = test::ReadText(**conn, 4)) {
        (void)(*conn)->Write(AsBytes("site:" + *request));
        Bytes rest(100);
        while ((*conn)->Read(rest)) {
        }
      }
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

  Result<StreamPtr> Dial(std::string_view browser = "chrome") {
    return tlsmirror::Dial(Context().WithTimeout(test::kPatience), Connect(),
                           {.config = config_,
                            .server_name = "localhost",
                            .alpn = {"h2", "http/1.1"},
                            .client_fingerprint = std::string(browser)});
  }

  const test::TestAuthority authority_;
  tls::ServerConfig site_config_ = authority_.ServerConfig({"localhost"});
  Config config_{.primary_key = kKey};
  std::function<void(const StreamPtr&)> serve_ = test::Echo;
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
