// Outside clients, a browser among them, against our servers.
#include "core/wire/tls/server.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/tls/record_channel.h"
#include "tests/interop/tls/fixture.h"
#include "tests/support/tls/handshakes.h"

namespace kestrune::test {
namespace {

using testing::HasSubstr;

constexpr std::string_view kRequest = "GET / HTTP/1.0\r\n\r\n";

// Answers a request with a page about the connection.
void Report(const Result<tls::ConnPtr>& conn) {
  if (!conn || !BufferedConn(*conn).PeekUntil("\r\n\r\n", 8192)) return;
  const tls::ConnectionState& state = (*conn)->state();
  const std::string page = fmt::format(
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
      "version={:x} group={:x} name={} ech={} client={} exported={} {}end",
      state.version, state.group, state.server_name, state.ech_accepted,
      !state.client_certificates.empty(),
      HexEncode(Must((*conn)->ExportKeyingMaterial("test", {}, 20))), std::string(2000, '.'));
  (void)(*conn)->Write(AsBytes(page));
  (*conn)->Close();
}

class TlsServerInteropTest : public TlsInteropTest {
 protected:
  // What the client printed.
  std::string Visit(const std::string& command, std::string_view input = kRequest) {
    config_.certificate = Fixed(leaf_.pair);
    const TcpServer server([&](const StreamPtr& stream) {
      if (!own_handshake_) return Report(tls::Server({}, stream, config_));
      tls::RecordChannel channel(NewBufferedConn(stream));
      Report(channel.Finish(tls::RunServerHandshake(channel, config_)));
    });
    Process client(Command(command, server.port()), {.input = std::string(input)});
    EXPECT_OK(client.Wait(4 * kPatience));
    return client.Output() + client.Errors();
  }

  tls::ServerConfig config_;
  bool own_handshake_ = false;
};

const std::string kOpenSsl =
    "openssl s_client -ign_eof -connect 127.0.0.1:{port} -CAfile {ca} -verify_return_error "
    "-cert {cert} -key {key} -keymatexport test -keymatexportlen 20 ";
const std::string kGnuTls = "gnutls-cli localhost -p {port} --x509cafile {ca} --inline-commands ";

TEST_F(TlsServerInteropTest, OpenSslAgreesOnKeysWithBothHandshakes) {
  const std::tuple<bool, tls::KeyType, std::string, std::string> cases[] = {
      {false, tls::KeyType::kP256, "-maxfraglen 512", "version=304"},
      {false, tls::KeyType::kRsa2048, "-tls1_2", "version=303"},
      {true, tls::KeyType::kEd25519, "-groups X25519 -ciphersuites TLS_CHACHA20_POLY1305_SHA256",
       "group=1d"},
      {true, tls::KeyType::kRsa2048, "-groups P-521", "group=19"},
      {true, tls::KeyType::kP384, "-groups X448:P-256", "group=17"},  // after a retry
  };
  config_.client_auth = tls::ClientAuthType::kRequireAndVerify;
  config_.client_roots = authority_.pool();
  for (const auto& [own, key, options, expected] : cases) {
    own_handshake_ = own;
    UseKey(key);
    const std::string output = Visit(kOpenSsl + options);
    const std::string exported = ToLower(Cut(output, "Keying material: ").after.substr(0, 40));
    EXPECT_THAT(output, HasSubstr(expected));
    EXPECT_THAT(output, HasSubstr("client=true exported=" + exported + " "));
    EXPECT_THAT(output, HasSubstr("...end"));
  }
}

TEST_F(TlsServerInteropTest, GnuTlsUpdatesItsKeysAndOurs) {
  for (const bool own : {false, true}) {
    own_handshake_ = own;
    const std::string output = Visit(kGnuTls, "GET / HTTP/1.0\r\n^rekey^\n^rekey^\nA: b\r\n\r\n");
    EXPECT_THAT(output, HasSubstr("Rekey was completed"));
    EXPECT_THAT(output, HasSubstr("...end"));
  }
}

TEST_F(TlsServerInteropTest, NssClientGetsItsEncryptedHelloAcceptedOrNewKeys) {
  const TestEchKey ech;
  config_.ech_keys = [&] { return std::vector{ech.key}; };
  files_.Write("request", kRequest);
  const std::string client =
      "tstclnt -D -o -h 127.0.0.1 -p {port} -a hidden.example.com -V tls1.3:tls1.3 -A "
      "{dir}/request ";
  for (const std::string groups : {"x25519", "FF2048,P384"}) {  // the second needs a retry
    EXPECT_THAT(Visit(client + "-I " + groups + " -N " + Base64Encode(ech.config_list)),
                HasSubstr("name=hidden.example.com ech=true"));
  }
  const std::string rejected = Visit(client + "-N " + Base64Encode(TestEchKey().config_list));
  EXPECT_THAT(ReplaceAll(rejected, "\r\n", ""), HasSubstr(Base64Encode(ech.config_list)));
}

TEST_F(TlsServerInteropTest, ChromiumUsesTheHybridKeyExchange) {
  EXPECT_THAT(Visit("chromium --headless --no-sandbox --disable-gpu --user-data-dir={dir}/profile "
                    "--disable-background-networking --disable-component-update --no-first-run "
                    "--proxy-server=127.0.0.1:1 --ignore-certificate-errors --dump-dom "
                    "https://localhost:{port}/"),
              HasSubstr("version=304 group=11ec name=localhost"));
}

}  // namespace
}  // namespace kestrune::test
