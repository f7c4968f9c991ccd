#include "core/Corvane/listener/reality/reality.h"

#include "base/encoding.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/component/tls/fingerprints.h"
#include "core/runtime/pipe.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/tls/record.h"
#include "core/wire/tls/server.h"
#include "tests/support/hex.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::reality {
namespace {

using test::ErrorText;
using test::FailedWith;
using test::Hex;
using test::Must;

// RFC 7748, 6.1.
constexpr std::string_view kServerKey =
    "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kClientKey =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";

TEST(RealityAuthTest, SealsAndMarksAsOtherImplementationsDo) {
  tls::ClientHello hello =
      Must(tls::ClientHello::Parse(Hex("010000a00303000102030405060708090a0b0c0d0e0f101112131415161"
                                       "718191a1b1c1d1e1f20000000000000000000"
                                       "00000000000000000000000000000000000000000000000002130101000"
                                       "05500000010000e00000b6578616d706c652e"
                                       "636f6d000a00040002001d000d000400020403002b00030203040033002"
                                       "60024001d00208520f0098930a754748b7ddc"
                                       "b43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
  const auto auth = Must(
      tls::RealityAuth::Agree(Hex(kClientKey), crypto::X25519PublicKey(Hex(kServerKey)), hello));
  auth.Seal({1767225600, {0x01, 0x23, 0xab, 0xcd}}, hello);
  EXPECT_EQ(HexEncode(hello.session_id),
            "161ddad164dcba213610ec732bbeca509c4481fe0c4bca2d8d9434d5951c3747");
  const Bytes der =
      auth.MakeCertificate(Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"))
          .Der();
  EXPECT_EQ(der.size(), 178u);
  EXPECT_EQ(HexEncode(ByteView(der).last(64)),
            "b393ce0d664a88657f0d1b8bef84cb8281b3f980e66c4d3bdb40aaf948bc0b67"
            "668fb1cff4e8517a58478e0430ac6253bd6f43b58706b8fca5e5fe1a4edc2259");
}

// Notes the lengths of the records that are read through it.
class RecordLengths final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;

  Result<size_t> Read(MutableBytes buffer) override {
    const size_t count = TRY(inner_->Read(buffer));
    Append(seen_, buffer.first(count));
    return count;
  }
  std::vector<size_t> Get() const {
    std::vector<size_t> lengths;
    for (ByteView rest = seen_; !rest.empty(); rest = rest.subspan(lengths.back())) {
      lengths.push_back(Must(tls::RecordSize(rest)));
    }
    return lengths;
  }

 private:
  Bytes seen_;
};

class RealityTest : public testing::Test {
 protected:
  ~RealityTest() override {
    tasks_.Close();
    ca::ResetCertificate();
  }

  // A client's end of a new connection to the front, behind which is an echo.
  StreamPtr Connect() {
    auto [site_near, site_far] = Pipe(1 << 16);
    tasks_.Spawn([this, end = site_far] { site_(end); });
    from_site_ = std::make_shared<RecordLengths>(site_near);
    const auto front =
        Must(Builder::New(config_, [site = from_site_] { return Result<StreamPtr>(site); }));
    auto [near, far] = Pipe(1 << 16);
    tasks_.Spawn([this, front, end = far] {
      const Result<StreamPtr> conn = front->Handshake(tasks_.context(), end);
      if (!conn) return;
      ++admitted_;
      test::Echo(*conn);
    });
    near->SetDeadline(After(test::kPatience));
    return near;
  }

  Result<tls::ConnPtr> Dial(const StreamPtr& end, std::string_view name = "localhost",
                            std::string_view browser = "chrome") {
    return tls::GetRealityConn(Context().WithTimeout(test::kPatience), end, name, client_,
                               *tls::GetFingerprint(browser));
  }

  void ServeSite(const StreamPtr& end) {
    const Result<tls::ConnPtr> conn = tls::Server({}, end, site_config_);
    if (!conn || !(*conn)->Write(AsBytes("the real site"))) return;
    site_received_ += ReadAll(**conn, 1000).value_or(Bytes()).size();
  }

  const test::LeakCheck leaks_;
  const test::TestAuthority authority_;
  tls::ServerConfig site_config_ = authority_.ServerConfig({"localhost", "other.example.com"});
  std::function<void(const StreamPtr&)> site_ = [this](const StreamPtr& end) { ServeSite(end); };
  Config config_{.private_key = Base64Encode(Hex(kServerKey), Base64::kRawUrl),
                 .short_id = {"ab", "0123456789abcdef"},
                 .server_names = {"localhost"},
                 .max_time_difference = 600'000'000};
  tls::RealityConfig client_{crypto::X25519PublicKey(Hex(kServerKey)), {0xab}};
  std::shared_ptr<RecordLengths> from_site_;
  std::atomic<int> admitted_ = 0;
  std::atomic<size_t> site_received_ = 0;
  TaskGroup tasks_;
};

TEST_F(RealityTest, AdmitsItsClientWithAHandshakeOfTheSitesLengths) {
  for (const bool hybrid : {false, true}) {
    for (const std::string_view browser : {"chrome", "firefox", "safari", "ios", "randomized"}) {
      SCOPED_TRACE(browser);
      client_.support_x25519mlkem768 = hybrid;
      const auto end = std::make_shared<RecordLengths>(Connect());
      const tls::ConnPtr conn = Must(Dial(end, "localhost", browser));
      EXPECT_EQ(end->Get(), from_site_->Get());
      if (browser == "chrome") {
        EXPECT_EQ(conn->state().group, hybrid ? tls::group::kX25519MlKem768 : tls::group::kX25519);
      }
      EXPECT_OK(test::CheckEcho(*conn, 40000));
    }
  }
  EXPECT_FALSE(Dial(Connect(), "localhost", "android"));
}

TEST_F(RealityTest, AClientThatIsNotAdmittedFailsAndSendsNothing) {
  const tls::RealityConfig right = client_;
  for (const bool site_is_trusted : {false, true}) {
    if (site_is_trusted) Must(ca::AddCertificate(authority_.pem()));
    const auto refused = [&](std::string_view name = "localhost") {
      const Result<tls::ConnPtr> conn = Dial(Connect(), name);
      client_ = right;
      return FailedWith(conn, tls::kErrRealityAuthentication);
    };
    client_.public_key = crypto::X25519PublicKey(Hex(kClientKey));
    EXPECT_TRUE(refused());
    client_.short_id = {};
    EXPECT_TRUE(refused());
    // One bit off a listed id, at either end, is a stranger's.
    for (const tls::RealityShortId near :
         {tls::RealityShortId{0xaa},
          tls::RealityShortId{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xee}}) {
      client_.short_id = near;
      EXPECT_TRUE(refused());
    }
    EXPECT_TRUE(refused("other.example.com"));
    config_.max_time_difference = 1;  // the token counts whole seconds
    EXPECT_TRUE(refused());
    config_.max_time_difference = 0;
  }
  // Admitted, but the site's answer is none that can be imitated.
  site_config_.max_version = tls::kVersionTls12;
  EXPECT_TRUE(FailedWith(Dial(Connect()), tls::kErrRealityAuthentication));
  tasks_.Wait();
  EXPECT_EQ(admitted_, 0);
  EXPECT_EQ(site_received_, 0u);
}

TEST_F(RealityTest, AStrangerGetsTheRealSiteWhateverItSays) {
  const tls::ConnPtr visitor = Must(tls::Client({}, Connect(), authority_.ClientConfig()));
  EXPECT_EQ(Must(test::ReadText(*visitor, 13)), "the real site");

  site_ = test::Echo;
  for (const std::string_view probe : {"GET / HTTP/1.1\r\n", "\x16\x03\x01\x02"}) {
    const StreamPtr end = Connect();
    ASSERT_OK(end->Write(AsBytes(probe)));
    EXPECT_EQ(Must(test::ReadText(*end, probe.size())), probe);
    EXPECT_OK(test::CheckEcho(*end, 5000));
  }
  site_ = [](const StreamPtr& end) { (void)end->Write(AsBytes("220 ready")); };
  EXPECT_EQ(AsText(Must(ReadAll(*Connect(), 100))), "220 ready");
}

TEST_F(RealityTest, LimitsAStrangersRateAfterItsAllowance) {
  site_ = test::Echo;
  config_.limit_fallback_download = {.after_bytes = 1, .bytes_per_sec = 100'000};
  const StreamPtr end = Connect();
  ASSERT_OK(test::CheckEcho(*end, 1));
  const TimePoint start = Now();
  ASSERT_OK(test::CheckEcho(*end, 140'000));
  EXPECT_GE(Now() - start, 300ms);
}

TEST_F(RealityTest, RefusesBadKeysAndShortIds) {
  const auto error = [&](std::string key, std::string id) {
    return ErrorText(Builder::New({.private_key = key, .short_id = {"", id}}, nullptr));
  };
  const std::string key = config_.private_key;
  EXPECT_THAT(error(key + "=", ""), testing::StartsWith("decode private key: "));
  EXPECT_EQ(error(key.substr(0, 40), ""), "invalid private key");
  EXPECT_EQ(error(key, "0123456789abcdef01"), "invalid short_id[1]: 0123456789abcdef01");
  EXPECT_THAT(error(key, "abc"), testing::StartsWith("decode short_id[1] 'abc': "));
}

}  // namespace
}  // namespace kestrune::reality
