/*
 * Checks how a ClientConfig is cleaned up, refused and turned into a data cipher and an address.
 * Each case starts from the config that Valid builds, changes what it is about, and calls Prepare
 * before looking at the result or its error text. The refusal and negotiation cases are tables run
 * by one loop, so a new case is a new row. Error texts are compared whole, so rewording a message
 * in the config code fails here.
 */
#include "core/Corvane/transport/openvpn/config.h"

#include "base/encoding.h"
#include "tests/support/result_matchers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::openvpn {
namespace {

using test::ErrorText;

// Holds just enough to pass Prepare: host, port, CA and a username, which stands in for a client
// certificate. Everything else is left at its default, so that tests can see what Prepare fills
// in. The authority is static, so it is built once and shared by all calls.
ClientConfig Valid() {
  static const test::TestAuthority authority;
  ClientConfig config;
  config.remote_host = "vpn.example.com";
  config.remote_port = 1194;
  config.ca = authority.pem();
  config.username = "user";
  return config;
}

// Writes `bytes` bytes of 0xab as a static key file with comment lines and CRLF endings. 256 bytes
// make 512 hex digits, so 16 lines of 32; 255 bytes make 510, and substr cuts the last line to 30,
// which keeps the file well formed and only the key too short.
std::string StaticKeyFile(size_t bytes) {
  std::string text = "#\r\n# 2048 bit OpenVPN static key\r\n#\r\n";
  text += "-----BEGIN OpenVPN Static key V1-----\r\n";
  const std::string hex = HexEncode(Bytes(bytes, 0xab));
  for (size_t i = 0; i < hex.size(); i += 32) text += hex.substr(i, 32) + "\r\n";
  return text + "-----END OpenVPN Static key V1-----\r\n";
}

// Covers trimming, letter case and aliases together: "TCP4-Client " ends as "tcp", and " aes-cbc",
// which names no key size, gets 128 bits.
TEST(OpenVPNConfig, PrepareNormalises) {
  ClientConfig config = Valid();
  config.remote_host = " vpn.example.com ";
  config.proto = "TCP4-Client ";
  config.cipher = " aes-cbc";
  config.comp_lzo = "Adaptive";
  ASSERT_OK(config.Prepare());
  EXPECT_EQ(config.remote_host, "vpn.example.com");
  EXPECT_EQ(config.proto, "tcp");
  EXPECT_EQ(config.dev, "tun");
  EXPECT_EQ(config.cipher, "AES-128-CBC");
  EXPECT_EQ(config.auth, "SHA256");
  EXPECT_EQ(config.comp_lzo, "yes");

  // With no cipher given the default is GCM, while the CBC name above had to stay CBC.
  ClientConfig empty = Valid();
  ASSERT_OK(empty.Prepare());
  EXPECT_EQ(empty.cipher, "AES-128-GCM");
  EXPECT_EQ(empty.proto, "udp");
  EXPECT_EQ(NormalizeAuth("sha-1"), "SHA1");
}

TEST(OpenVPNConfig, PrepareRefuses) {
  // A key of the right length, so the rows that set two key options at once meet the exclusion
  // error and not a parse error.
  const std::string key = StaticKeyFile(256);
  const struct {
    // std::function lets the lambdas that capture `key` share a column with those that capture
    // nothing.
    std::function<void(ClientConfig&)> change;
    std::string error;
  } rows[] = {
      {[](ClientConfig& c) { c.remote_port = 0; }, "openvpn config requires remote host and port"},
      {[](ClientConfig& c) { c.dev = "tun0"; },
       "unsupported openvpn dev \"tun0\": only dev tun is supported"},
      {[](ClientConfig& c) { c.proto = "udp6"; },
       "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
      {[](ClientConfig& c) { c.cipher = "bf-cbc"; },
       "unsupported openvpn cipher \"BF-CBC\": only AES-128-GCM, AES-192-GCM, AES-256-GCM, "
       "AES-128-CBC, AES-192-CBC, AES-256-CBC and CHACHA20-POLY1305 are supported"},
      {[](ClientConfig& c) { c.auth = "sha224"; },
       "unsupported openvpn auth \"SHA224\": only MD5, SHA1, SHA256, SHA384 and SHA512 are "
       "supported"},
      {[](ClientConfig& c) { c.key_direction = "2"; },
       "unsupported openvpn key-direction \"2\": only '1' and '0' are supported"},
      {[&](ClientConfig& c) { c.tls_auth = c.tls_crypt = key; },
       "openvpn tls-auth and tls-crypt are mutually exclusive"},
      {[&](ClientConfig& c) { c.tls_auth = c.tls_crypt_v2 = key; },
       "openvpn tls-crypt-v2 is mutually exclusive with tls-auth and tls-crypt"},
      {[](ClientConfig& c) { c.ca = " \n"; }, "openvpn config requires inline <ca> block"},
      {[](ClientConfig& c) { c.ca = "not pem"; }, "inline <ca> block is not PEM"},
      {[](ClientConfig& c) { c.cert = "x"; },
       "openvpn cert and key must both be set when using client certificate auth"},
      {[](ClientConfig& c) { c.username = " "; },
       "openvpn requires either cert+key or username (auth-user-pass)"},
      {[](ClientConfig& c) { c.ping_restart = -std::chrono::seconds(1); },
       "openvpn ping restart must be positive"},
      {[&](ClientConfig& c) { c.tls_crypt = StaticKeyFile(255); },
       "parse tls-crypt key: invalid static key length 255, expected 256 bytes"},
      {[](ClientConfig& c) { c.tls_crypt_v2 = "-----BEGIN X-----\nAAAA\n-----END X-----\n"; },
       "parse tls-crypt-v2 client key: invalid tls-crypt-v2 client PEM"},
  };
  for (const auto& row : rows) {
    // A fresh config for each row, so that one row's damage can't cause the next row's error.
    ClientConfig config = Valid();
    row.change(config);
    EXPECT_EQ(ErrorText(config.Prepare()), row.error);
  }
}

TEST(OpenVPNConfig, ReadsStaticKeys) {
  ClientConfig config = Valid();
  config.tls_auth = StaticKeyFile(256);
  ASSERT_OK(config.Prepare());
  EXPECT_EQ(Bytes(config.tls_auth_key.begin(), config.tls_auth_key.end()), Bytes(256, 0xab));
}

// In these rows a supported pushed cipher comes first. An unsupported one gives way to the
// fallback, or is an error without one. With nothing pushed, a cipher common to both lists is
// taken, then the fallback. A client with no list of its own uses its fallback before the server's
// list, and a server list of only unsupported names ends at AES-128-GCM.
TEST(OpenVPNConfig, NegotiatesTheDataCipher) {
  using List = std::vector<std::string>;
  const struct {
    List ours;
    std::string fallback;
    List server;
    std::string pushed;
    // Either the chosen cipher or the text of the error, since a row expects just one of them.
    std::string result;
  } rows[] = {
      {{}, "", {}, "", "AES-128-GCM"},
      // The server's order wins.
      {{"aes-256-gcm", "AES-128-GCM"}, "", {"AES-128-GCM", "AES-256-GCM"}, "", "AES-128-GCM"},
      {{"AES-256-GCM"}, "", {}, "aes-256-gcm", "AES-256-GCM"},
      {{"AES-256-GCM"}, "aes-128-cbc", {"CHACHA20-POLY1305"}, "", "AES-128-CBC"},
      {{"AES-256-GCM"},
       "",
       {"CHACHA20-POLY1305"},
       "",
       "no common data cipher between client [AES-256-GCM] and server [CHACHA20-POLY1305]"},
      {{}, "", {}, "bf-cbc", "server pushed unsupported cipher \"bf-cbc\""},
      {{}, "aes-128-cbc", {}, "bf-cbc", "AES-128-CBC"},
      // What the server pushed is what it encrypts with: it beats the fallback.
      {{}, "aes-128-cbc", {}, "AES-256-GCM", "AES-256-GCM"},
      {{}, "", {"BF-CBC", "AES-256-GCM"}, "", "AES-256-GCM"},
      {{}, "aes-128-cbc", {"BF-CBC", "AES-256-GCM"}, "", "AES-128-CBC"},
      {{}, "", {"BF-CBC"}, "", "AES-128-GCM"},
      {{""}, "", {"AES-128-GCM"}, "", "AES-128-GCM"},
  };
  for (const auto& row : rows) {
    ClientConfig config = Valid();
    config.data_ciphers = row.ours;
    config.fallback_cipher = row.fallback;
    // Every row has to pass Prepare, so an expected error can come only from NegotiateCipher.
    ASSERT_OK(config.Prepare());
    const Result<std::string> chosen = config.NegotiateCipher(row.server, row.pushed);
    EXPECT_EQ(chosen ? *chosen : chosen.error().text(), row.result) << row.pushed;
  }
}

TEST(OpenVPNConfig, WritesTheRemoteAddress) {
  ClientConfig config = Valid();
  EXPECT_EQ(config.RemoteAddress(), "vpn.example.com:1194");
  // An IPv6 host holds colons itself, so it needs brackets to set the port apart.
  config.remote_host = "2001:db8::1";
  EXPECT_EQ(config.RemoteAddress(), "[2001:db8::1]:1194");
  // Lengths are in bytes: 192 bits are 24. BF-CBC has a length here although Prepare refuses it as
  // a cipher.
  EXPECT_EQ(CipherKeyLength("AES-192-GCM"), 24);
  EXPECT_EQ(CipherKeyLength("BF-CBC"), 16);
}

}  // namespace
}  // namespace kestrune::openvpn
