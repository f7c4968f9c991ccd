// The trust store, pins and key files, as the handshakes that they configure see them.
#include "base/text.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/component/ca/key_pair.h"
#include "core/Corvane/component/ech/ech.h"
#include "core/Corvane/component/tls/fingerprints.h"
#include "core/Corvane/component/tls/server_config.h"
#include "core/Corvane/constant/path.h"
#include "core/wire/tls/fingerprint.h"
#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"
#include "tests/support/tls/handshakes.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::tls {
namespace {

using test::ErrorText;
using test::Must;
using testing::HasSubstr;
using testing::Not;

class TlsSettingsTest : public testing::Test {
 protected:
  TlsSettingsTest() { Paths().SetHomeDir(home_.path().string()); }
  ~TlsSettingsTest() override { ca::ResetCertificate(); }

  std::string Visit(ca::Option option, const ServerConfig& server) {
    if (option.tls_config.server_name.empty()) option.tls_config.server_name = "localhost";
    return ErrorText(test::Shake(Must(ca::GetTLSConfig(option)), server).client);
  }
  std::string Visit(const ca::Option& option) { return Visit(option, server_); }

  void Store(const std::string& name, std::string_view content) {
    Must(platform::WriteFile(Paths().Resolve(name), content));
  }

  const test::TempDir home_;
  const test::TestAuthority authority_;
  const test::TestCertificate leaf_ = authority_.Issue();
  const ServerConfig server_{.certificate = test::Fixed(leaf_.pair)};
};

TEST_F(TlsSettingsTest, AddedRootsCountUntilResetButNeverForZeroTrust) {
  // A configuration makes its proxies' settings before it sets the store's certificates.
  const ClientConfig made_before =
      Must(ca::GetTLSConfig({.tls_config = {.server_name = "localhost"}}));
  EXPECT_EQ(ErrorText(ca::AddCertificate("")), "certificate is empty");
  EXPECT_EQ(ErrorText(ca::AddCertificate("junk")), "add certificate failed");
  ASSERT_OK(ca::AddCertificate(authority_.pem()));
  EXPECT_EQ(Visit({}), "<ok>");
  EXPECT_EQ(ErrorText(test::Shake(made_before, server_).client), "<ok>");
  const ClientConfig made_while_trusted =
      Must(ca::GetTLSConfig({.tls_config = {.server_name = "localhost"}}));
  EXPECT_THAT(Visit({.zero_trust = true}), HasSubstr("unknown authority"));
  EXPECT_EQ(
      Visit({.tls_config = {.server_name = "front.example.com"}, .name_cert_verify = "127.0.0.1"}),
      "<ok>");
  EXPECT_THAT(
      Visit({.tls_config = {.insecure_skip_verify = true}, .name_cert_verify = "example.com"}),
      HasSubstr("not valid for example.com"));
  ca::ResetCertificate();
  EXPECT_THAT(Visit({}), HasSubstr("unknown authority"));
  EXPECT_THAT(ErrorText(test::Shake(made_while_trusted, server_).client),
              HasSubstr("unknown authority"));
}

TEST_F(TlsSettingsTest, APinHoldsEvenWhenVerificationIsSkipped) {
  KeyPair impostor = test::TestAuthority().Issue().pair;
  impostor.chain.insert(impostor.chain.end(), leaf_.pair.chain.begin(), leaf_.pair.chain.end());
  for (const Fingerprint* browser : {GetFingerprint("none"), GetFingerprint("chrome")}) {
    const auto pinned = [&](std::string pin, std::string name = "localhost") {
      return ca::Option{{.server_name = name, .insecure_skip_verify = true, .fingerprint = browser},
                        pin};
    };
    EXPECT_EQ(Visit(pinned(" " + ToUpper(leaf_.pin).insert(2, ":"), "any.example.com")), "<ok>");
    EXPECT_EQ(Visit(pinned(authority_.pin())), "<ok>");
    EXPECT_THAT(Visit(pinned(authority_.pin(), "any.example.com")), HasSubstr("not valid for"));
    EXPECT_THAT(Visit(pinned(std::string(64, '0'))), HasSubstr("fingerprints do not match"));
    for (const std::string& pin : {leaf_.pin, authority_.pin()}) {
      EXPECT_THAT(Visit(pinned(pin), {.certificate = test::Fixed(impostor)}),
                  HasSubstr("unknown authority"));
    }
  }
  EXPECT_THAT(ErrorText(ca::GetTLSConfig({.fingerprint = "chrome"})),
              HasSubstr("`client-fingerprint`"));
  EXPECT_THAT(ErrorText(ca::GetTLSConfig({.fingerprint = "xy"})), HasSubstr("decode error"));
  EXPECT_THAT(ErrorText(ca::GetTLSConfig({.fingerprint = "abcd"})), HasSubstr("length error"));
}

TEST_F(TlsSettingsTest, KeyFilesAreFollowedAndAHalfWrittenPairIsPassedOver) {
  Store("cert.pem", leaf_.certificate);
  Store("key.pem", leaf_.private_key);
  const ServerConfig server = *Must(NewServerConfig({"cert.pem", "key.pem"}));
  const ca::RandomKeyPair next = ca::NewRandomTLSKeyPair("p384");
  Store("cert.pem", next.certificate);
  Must(Sleep({}, 1100ms));
  EXPECT_EQ(Visit({.fingerprint = leaf_.pin}, server), "<ok>");
  Store("key.pem", next.private_key);
  EXPECT_TRUE(
      test::WaitFor([&] { return Visit({.fingerprint = next.fingerprint}, server) == "<ok>"; }));
}

TEST_F(TlsSettingsTest, BadKeyOptionsAreRefusedWithoutQuotingAKey) {
  const std::string other_key = authority_.Issue().private_key;
  const std::pair<ServerOptions, const char*> cases[] = {
      {{leaf_.certificate, other_key},
       "parse certificate failed, maybe format error:tls: private key does not"},
      {{"missing.pem", other_key}, "no such file"},
      {{"../cert.pem", other_key}, "not subpath of home directory"},
      {{.client_auth_type = "request"}, "client-auth requires certificate"},
      {{leaf_.certificate, leaf_.private_key, "", other_key}, "invalid certificate"},
      {{leaf_.certificate, leaf_.private_key, "", "", other_key}, "parse ECH keys failed"},
  };
  for (const auto& [options, expected] : cases) {
    const std::string error = ErrorText(NewServerConfig(options));
    EXPECT_THAT(error, HasSubstr(expected));
    EXPECT_THAT(error, Not(HasSubstr(std::string(Split(other_key, "\n")[2]))));
  }
}

TEST_F(TlsSettingsTest, ClientCertificatesAndEchWorkFromTheirOptions) {
  const test::TestEchKey ech;
  Store("ech.pem", ech.pem);
  const ServerConfig server = *Must(
      NewServerConfig({leaf_.certificate, leaf_.private_key, "", authority_.pem(), "ech.pem"}));
  ClientConfig client = Must(ca::GetTLSConfig({.tls_config = {.server_name = "localhost"},
                                               .fingerprint = leaf_.pin,
                                               .certificate = leaf_.certificate,
                                               .private_key = leaf_.private_key}));
  Result<Bytes> published = ech.config_list;
  const ech::Config lookup{[&](const Context&, const std::string&) { return published; }};
  ASSERT_OK(lookup.ClientHandle({}, client));
  EXPECT_TRUE(Must(test::Shake(client, server).server)->state().ech_accepted);
  client.certificate = nullptr;
  EXPECT_THAT(ErrorText(test::Shake(client, server).server),
              HasSubstr("didn't provide a certificate"));

  published = Bytes();
  EXPECT_THAT(ErrorText(lookup.ClientHandle({}, client)), HasSubstr("resolve ECH config error"));
}

TEST(GetFingerprintTest, KnowsEveryNameThatTheAppOffers) {
  for (const std::string_view name :
       Fields("Default Random Safari Safari15_3 Safari15_5 Safari16_0 Safari26_3 Chrome Chrome100 "
              "Chrome110 Chrome120 Chrome140 Firefox Firefox109 Firefox117 Firefox120 Firefox148 "
              "randomized")) {
    EXPECT_NE(GetFingerprint(ToLower(name)), nullptr) << name;
  }
  EXPECT_EQ(GetFingerprint("random"), GetFingerprint("random"));
  EXPECT_EQ(GetFingerprint("mosaic"), nullptr);
}

}  // namespace
}  // namespace kestrune::tls
