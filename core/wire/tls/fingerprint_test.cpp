#include "core/wire/tls/fingerprint.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/tls/client.h"
#include "core/wire/tls/ech.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/handshakes.h"
#include "tests/support/tls/ja4.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::tls {
namespace {

using test::Must;

Bytes FirstRecord(const ClientConfig& config) {
  const auto stream = std::make_shared<test::ScriptedStream>();
  EXPECT_FALSE(Client({}, stream, config));
  return stream->written();
}

Bytes FirstRecord(std::string_view fingerprint, std::string name = "example.com") {
  return FirstRecord({.server_name = name, .fingerprint = FindFingerprint(fingerprint)});
}

ClientHello HelloIn(ByteView record) { return Must(FindClientHello(record)).value(); }

CodeList Types(const ClientHello& hello) {
  CodeList types;
  for (const Extension& entry : hello.extensions.list) types.push_back(entry.type);
  std::erase_if(types, IsGrease);
  return types;
}

using test::Ja4;

TEST(FingerprintTest, EachHelloHasItsBrowsersJa4) {
  const std::map<std::string_view, std::string_view> expected = {
      {"chrome", "t13d1516h2_8daaf6152771_d8a2da3f94cd"},
      {"chrome120", "t13d1516h2_8daaf6152771_02713d6af862"},
      {"firefox", "t13d1617h2_86a278354501_3cbfd9057e0d"},
      {"firefox120", "t13d1715h2_5b57614c22b0_5c2c66f702b0"},
      {"safari", "t13d2013h2_a09f3c656075_7f0f34a4126d"},
      {"safari16", "t13d2014h2_a09f3c656075_14788d8d241b"},
      {"ios", "t13d2613h2_2802a3db6c62_845d286b0d67"},
      {"edge", "t13d1515h2_8daaf6152771_de4a06bb82e3"},
      {"qq", "t13d1516h2_8daaf6152771_e5627efa2ab1"},
      {"360", "t13d1616h2_46e7e9700bed_4551aecd7b38"},
      {"android", "t12d120700_d34a8e72043a_036209cd1ead"},
  };
  for (const Fingerprint& row : BrowserFingerprints()) {
    EXPECT_EQ(Ja4(HelloIn(FirstRecord(row.name))), expected.at(row.name)) << row.name;
  }
}

TEST(FingerprintTest, KeepsTheHabitsThatJa4DoesNotSee) {
  const Bytes firefox = FirstRecord("firefox");
  EXPECT_EQ(firefox.size(), 1894u);
  EXPECT_EQ(HexEncode(ByteView(firefox).first(3)), "160301");
  EXPECT_TRUE(AsText(HelloIn(firefox).Share(group::kX25519MlKem768))
                  .ends_with(AsText(HelloIn(firefox).Share(group::kX25519))));
  EXPECT_EQ(FirstRecord("safari16").size(), 5u + 512);
  EXPECT_FALSE(HelloIn(FirstRecord("safari", "192.0.2.1")).extensions.Has(extension::kServerName));

  const ClientHello chrome = HelloIn(FirstRecord("chrome"));
  EXPECT_NE(Types(chrome), Types(HelloIn(FirstRecord("chrome"))));
  const uint16_t first = chrome.extensions.list.front().type,
                 last = chrome.extensions.list.back().type;
  EXPECT_TRUE(IsGrease(first) && IsGrease(last) && first != last);
  EXPECT_TRUE(IsGrease(chrome.Groups()[0]) && chrome.Groups()[0] == chrome.Shares()[0].group);
}

TEST(FingerprintTest, EveryMadeUpShapeCompletesAHandshake) {
  const test::TestAuthority authority;
  const ServerConfig server = authority.ServerConfig();
  for (uint64_t seed = 0; seed < 30; ++seed) {
    const Fingerprint shape = RandomizedFingerprint(seed);
    ClientConfig client = authority.ClientConfig();
    client.fingerprint = &shape;
    EXPECT_EQ(Must(test::Shake(client, server).client)->state().version, kVersionTls13) << seed;
  }
}

TEST(EchTest, HidesTheNameAndFailsRatherThanRevealIt) {
  const test::TestAuthority authority;
  const test::TestEchKey ech;
  ServerConfig server = authority.ServerConfig({"hidden.example.com", "public.example.com"});
  for (const std::string_view fingerprint : {"", "chrome", "firefox", "safari16"}) {
    SCOPED_TRACE(fingerprint);
    ClientConfig client = authority.ClientConfig("hidden.example.com");
    client.fingerprint = FindFingerprint(fingerprint);
    server.ech_keys = [&] { return std::vector{test::TestEchKey().key, ech.key}; };
    EXPECT_FALSE(Must(test::Shake(client, server).server)->state().ech_accepted);

    client.ech_config_list = ech.config_list;
    const Bytes record = FirstRecord(client);
    EXPECT_EQ(HelloIn(record).ServerName(), "public.example.com");
    EXPECT_FALSE(Contains(AsText(record), "hidden"));
    const test::Handshakes both = test::Shake(client, server);
    EXPECT_OK(both.client);
    EXPECT_EQ(Must(both.server)->state().server_name, "hidden.example.com");

    client.insecure_skip_verify = true;
    server.ech_keys = [&] { return std::vector{test::TestEchKey().key}; };
    EXPECT_EQ(test::ErrorText(test::Shake(client, server).client), "tls: server rejected ECH");
    server.ech_keys = nullptr;
    server.max_version = kVersionTls12;
    EXPECT_FALSE(test::Shake(client, server).client);
    server.max_version = kVersionTls13;
  }
}

}  // namespace
}  // namespace kestrune::tls
