// Our clients against OpenSSL's, GnuTLS's and NSS's servers.
#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/component/tls/fingerprints.h"
#include "core/Corvane/listener/reality/reality.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/tls/fingerprint.h"
#include "tests/interop/tls/fixture.h"
#include "tests/support/streams.h"
#include "tests/support/tls/handshakes.h"

namespace kestrune::test {
namespace {

using tls::KeyType;
using tls::kVersionTls12;
using tls::kVersionTls13;

const std::string kOpenSsl =
    "openssl s_server -rev -accept 127.0.0.1:{port} -cert {cert} -key {key} -alpn http/1.1 ";
const std::string kGnuTls =
    "gnutls-serv --echo -p {port} --x509certfile {cert} --x509keyfile {key} --alpn http/1.1 ";

// OpenSSL sends each line back reversed, so these read the same both ways.
Status CheckLinesComeBack(Stream& conn) {
  conn.SetDeadline(After(kPatience));
  for (const size_t length : {1, 3000}) {
    const std::string line = "<" + std::string(length, 'x') + "<\n";
    TRY(conn.Write(AsBytes(line)));
    if (TRY(ReadText(conn, line.size())) != line) return Fail("another line came back");
  }
  return {};
}

struct Peer {
  const char* name;
  std::string command;
  KeyType key;
  uint16_t version;
  // Set where no hello has a share for the group, so that the server must ask for a retry.
  uint16_t retry_group = 0;
};

class TlsClientInteropTest : public TlsInteropTest, public testing::WithParamInterface<Peer> {};

INSTANTIATE_TEST_SUITE_P(
    Servers, TlsClientInteropTest,
    testing::Values(
        Peer{"OpenSsl13", kOpenSsl + "-tls1_3 -Verify 2 -CAfile {ca}", KeyType::kP256,
             kVersionTls13},
        Peer{"OpenSsl13Retry",
             kOpenSsl + "-groups P-384 -ciphersuites TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256 "
                        "-serverpref",
             KeyType::kRsa2048, kVersionTls13, tls::group::kP384},
        Peer{"OpenSsl12", kOpenSsl + "-tls1_2 -Verify 2 -CAfile {ca}", KeyType::kRsa2048,
             kVersionTls12},
        Peer{"OpenSsl12ChaCha",
             kOpenSsl + "-tls1_2 -cipher CHACHA20:AESGCM -serverpref -groups P-256", KeyType::kP256,
             kVersionTls12},
        Peer{"GnuTls13", kGnuTls + "--recordsize 512 --require-client-cert --x509cafile {ca}",
             KeyType::kRsa2048, kVersionTls13},
        Peer{"GnuTls13Retry", kGnuTls + "--priority NORMAL:-GROUP-ALL:+GROUP-SECP384R1",
             KeyType::kP384, kVersionTls13, tls::group::kP384},
        Peer{"GnuTls12", kGnuTls + "--priority NORMAL:-VERS-TLS1.3", KeyType::kP256, kVersionTls12},
        Peer{"GnuTls12WithoutExtendedSecret",
             kGnuTls + "--priority NORMAL:-VERS-TLS1.3:%NO_SESSION_HASH:%NO_TICKETS",
             KeyType::kRsa2048, kVersionTls12}),
    [](const auto& info) { return info.param.name; });

TEST_P(TlsClientInteropTest, EveryHelloCompletesAndCarriesData) {
  const Peer& peer = GetParam();
  UseKey(peer.key);
  StartServer(peer.command);

  const tls::Fingerprint made_up = tls::RandomizedFingerprint(1);
  std::vector<const tls::Fingerprint*> hellos = {nullptr, &tls::PlainFingerprint(), &made_up};
  for (const tls::Fingerprint& row : tls::BrowserFingerprints()) hellos.push_back(&row);
  for (const tls::Fingerprint* hello : hellos) {
    SCOPED_TRACE(hello != nullptr ? hello->name : "libssl");
    if (hello != nullptr && hello->versions.empty() && peer.version == kVersionTls13) continue;
    tls::ClientConfig config = authority_.ClientConfig();
    config.fingerprint = hello;
    config.certificate = Fixed(leaf_.pair);
    const Result<tls::ConnPtr> conn =
        tls::Client(Context().WithTimeout(kPatience), Connect(), config);
    ASSERT_OK(conn);
    EXPECT_EQ((*conn)->state().version, peer.version);
    if (hello != nullptr && peer.retry_group != 0) {
      EXPECT_EQ((*conn)->state().group, peer.retry_group);
    }
    EXPECT_OK(CheckLinesComeBack(**conn));
    (*conn)->Close();
  }
}

TEST_F(TlsInteropTest, NssServerAcceptsOurEncryptedHello) {
  for (const char* command : {"certutil -N -d sql:{dir} --empty-password",
                              "openssl pkcs12 -export -in {cert} -inkey {key} -name leaf -passout "
                              "pass:secret -out {dir}/leaf.p12",
                              "pk12util -i {dir}/leaf.p12 -d sql:{dir} -W secret"}) {
    Must(RunProgram(Command(command, 0)));
  }
  // NSS takes an X25519 pair as PKCS #8, in the form that it uses for other curves.
  const TestEchKey ech;
  ByteWriter keys;
  keys.Prefixed(2, [&] {
    keys.Put(Must(
        HexDecode("3067020100301406072a8648ce3d020106092b06010401da470f01044c304a0201010420")));
    keys.Put(ech.key.private_key).Put(Must(HexDecode("a123032100")));
    keys.Put(crypto::X25519PublicKey(ech.key.private_key));
  });
  keys.Put(ech.config_list);

  tls::ClientConfig config = authority_.ClientConfig();
  config.ech_config_list = ech.config_list;
  for (const std::string groups : {"x25519", "P384"}) {  // the second needs a retry
    StartServer("selfserv -d sql:{dir} -n leaf -p {port} -V tls1.3:tls1.3 -I " + groups + " -X " +
                Base64Encode(keys.view()));
    for (const std::string_view browser : {"none", "chrome", "firefox", "safari16"}) {
      SCOPED_TRACE(fmt::format("{} {}", groups, browser));
      config.fingerprint = tls::GetFingerprint(browser);
      const tls::ConnPtr conn =
          Must(tls::Client(Context().WithTimeout(kPatience), Connect(), config));
      ASSERT_OK(conn->Write(AsBytes("GET / HTTP/1.0\r\n\r\n")));
      EXPECT_EQ(Must(ReadText(*conn, 12)), "HTTP/1.0 200");
    }
  }
}

// These two cut their flights into records in other ways than our own server does.
TEST_F(TlsInteropTest, RealityStandsInForOutsideServers) {
  const crypto::Secret key = crypto::RandomSecret(32);
  const auto front = Must(reality::Builder::New({.private_key = Base64Encode(key, Base64::kRawUrl),
                                                 .short_id = {""},
                                                 .server_names = {"localhost"}},
                                                [&] { return Result<StreamPtr>(Connect()); }));
  for (const std::string& site : {kOpenSsl + "-groups X25519", kGnuTls + "-a"}) {
    StartServer(site);
    const TcpServer listener([&](const StreamPtr& stream) {
      if (const auto conn = front->Handshake({}, stream)) Echo(*conn);
    });
    const Context ctx = Context().WithTimeout(kPatience);
    const tls::ConnPtr stranger =
        Must(tls::Client(ctx, Must(ConnectTcp(ctx, listener.addr())), authority_.ClientConfig()));
    EXPECT_OK(CheckLinesComeBack(*stranger));
    stranger->Close();
    const tls::ConnPtr client =
        Must(tls::GetRealityConn(ctx, Must(ConnectTcp(ctx, listener.addr())), "localhost",
                                 {crypto::X25519PublicKey(key)}, *tls::GetFingerprint("chrome")));
    EXPECT_OK(CheckEcho(*client, 100'000));
  }
}

}  // namespace
}  // namespace kestrune::test
