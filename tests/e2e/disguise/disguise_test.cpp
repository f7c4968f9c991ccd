// The TLS disguises between two cores, with Debian's nginx as the site they pretend to visit, and
// curl and Chromium as strangers who knock on the server.
#include <fstream>

#include "base/text.h"
#include "core/Corvane/common/net/relay.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/socket.h"
#include "tests/support/core/core_process.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/ja4.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

using testing::HasSubstr;

// Both servers of the site return this text, so finding it in a response shows that the visitor
// was passed on to the site.
constexpr std::string_view kCoverPage = "the cover site";
// Two primary keys of a TLS mirror.
constexpr std::string_view kMirrorKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
// Stands for the wrong password in the mirror rows, where the secret is a key and not a word.
constexpr std::string_view kOtherMirrorKey = "CAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg=";

// nginx with a certificate of our own, once offering TLS 1.3 and once no more than TLS 1.2.
class CoverSite {
 public:
  CoverSite() {
    // Doubled braces are literal ones for the formatter. With no daemon and no master process,
    // nginx stays the single child that is started here, and its pid file, access log and
    // temporary folders all lie in the test's own folder. The log format records the user agent,
    // by which the browser test tells its visitors apart.
    const std::string config = fmt::format(
        R"(
        daemon off; master_process off; pid {0}/pid; error_log stderr;
        events {{}}
        http {{
          log_format cover '$ssl_protocol "$http_user_agent" $request';
          access_log {0}/access.log cover;
          client_body_temp_path {0}/a; proxy_temp_path {0}/b; fastcgi_temp_path {0}/c;
          uwsgi_temp_path {0}/d; scgi_temp_path {0}/e;
          ssl_certificate {1}; ssl_certificate_key {2};
          server {{
            listen 127.0.0.1:{3} ssl http2; ssl_protocols TLSv1.2 TLSv1.3;
            location / {{ return 200 "{5}"; }}
          }}
          server {{
            listen 127.0.0.1:{4} ssl; ssl_protocols TLSv1.2;
            location / {{ return 200 "{5}"; }}
          }}
        }})",
        files_.path().string(), files_.Write("cert.pem", issued_.certificate).string(),
        files_.Write("key.pem", issued_.private_key).string(), tls13_, tls12_, kCoverPage);
    process_ = std::make_unique<Process>(std::vector<std::string>{
        "nginx", "-e", "stderr", "-c", files_.Write("nginx.conf", config).string()});
    // Both listeners must accept connections before a core is pointed at either of them.
    EXPECT_TRUE(WaitForPort(tls13_) && WaitForPort(tls12_)) << "nginx did not start";
  }
  ~CoverSite() {
    // Runs before the members are destroyed, so the process's errors and the access log can still
    // be read.
    if (testing::Test::HasFailure()) std::cerr << process_->Errors() << Log();
  }

  // Any version other than 12 gets the port that offers TLS 1.3.
  uint16_t port(int version) const { return version == 12 ? tls12_ : tls13_; }
  std::string authority_file() const { return files_.Write("authority.pem", authority_.pem()); }
  const std::string& pin() const { return authority_.pin(); }
  // Gives the log as it stands now. A request is logged after it has been answered, so a caller
  // that expects an entry has to poll.
  std::string Log() const {
    std::ifstream in(files_ / "access.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The base64 SHA-256 of the site's key, which Chromium may be told to trust.
  std::string KeyHash() const {
    // Trim takes off the newline that base64 prints, which would otherwise end up inside
    // Chromium's flag.
    return std::string(Trim(Must(RunProgram(
        {"sh", "-c",
         fmt::format("openssl x509 -in {} -pubkey -noout | openssl pkey -pubin -outform der | "
                     "openssl dgst -sha256 -binary | base64",
                     (files_ / "cert.pem").string())}))));
  }

 private:
  // Later members are built from earlier ones: the certificate needs the authority. The process
  // comes last, so nginx is gone before its folder is removed.
  const TempDir files_;
  const TestAuthority authority_;
  const TestCertificate issued_ = authority_.Issue({"localhost", "127.0.0.1"});
  const uint16_t tls13_ = FreePort();
  const uint16_t tls12_ = FreePort();
  std::unique_ptr<Process> process_;
};

// Between the client core and the server core: keeps the client's hello.
class Tap {
 public:
  // The client core dials the tap's port, and the tap dials the server core's port, given here.
  explicit Tap(uint16_t server) : server_(server) {}
  uint16_t port() const { return listener_.port(); }
  std::vector<tls::ClientHello> hellos() const {
    const std::lock_guard lock(mutex_);
    return hellos_;
  }

 private:
  // Passes bytes on as they arrive while it looks for the hello at the start of the stream, and
  // then relays both directions without looking further.
  void Serve(const StreamPtr& conn) {
    const BufferedConnPtr in = NewBufferedConn(conn);
    const Result<StreamPtr> upstream = ConnectTcp({}, Loopback(server_));
    if (!upstream) return;
    size_t forwarded = 0;
    // Waits for at least one byte beyond those already sent, while everything stays buffered so
    // that the parser sees the hello from its start. If 500 bytes arrive first, they are sent and
    // the next wait is for byte 501. If 1300 more follow, only those are written, and the count
    // becomes 1800.
    while (in->Peek(forwarded + 1)) {
      const Result<std::optional<tls::ClientHello>> hello =
          tls::FindClientHello(in->PeekBuffered());
      // Sent before the result is looked at, so the server gets the bytes whether or not they
      // complete a hello.
      if (!(*upstream)->Write(in->PeekBuffered().subspan(forwarded))) return;
      forwarded = in->Buffered();
      // There are three outcomes: an error means that this is no hello and ends the search, an
      // empty result means that more bytes are needed, and a value is a complete hello to keep.
      if (!hello || *hello) {
        if (hello) {
          const std::lock_guard lock(mutex_);
          hellos_.push_back(**hello);
        }
        break;
      }
    }
    // These bytes have already been written upstream; left in the buffer, they would be relayed a
    // second time.
    in->Discard(forwarded);
    Relay(*in, **upstream);
  }

  const uint16_t server_;
  // Connections are served while the test asks for the hellos, so both sides take the lock.
  mutable std::mutex mutex_;
  std::vector<tls::ClientHello> hellos_;
  // Declared last, so that no connection is served before the other members exist, and so that the
  // listener is destroyed before them.
  TcpServer listener_{[this](const StreamPtr& conn) { Serve(conn); }};
};

struct Row {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string_view name;
  int cover;             // the TLS version of the site it pretends to visit
  std::string server;    // the listener, with COVER for the site's address
  std::string client;    // the proxy, with SECRET for the front's password and PIN for the site's
  std::string ja4;       // of the client's hello; empty where no browser is imitated
  bool tells_strangers;  // whether the front can tell a stranger from a client at all
};

// Each row is a pair of YAML fragments that the fixture puts inside a flow mapping. COVER is
// written bare because the fixture adds quotes around the address, whereas PIN and the mirror keys
// have their quotes in the rows.
std::vector<Row> Rows() {
  const std::string ss_server =
      "type: shadowsocks, cipher: aes-128-gcm, password: inner, udp: false, ";
  const std::string ss_client = "type: ss, cipher: aes-128-gcm, password: inner, ";
  // The password is spelled out here. It has to equal the word that the fixture puts in place of
  // SECRET on the server's side.
  const std::string shadow_tls_v3 =
      "shadow-tls: {enable: true, version: 3, users: [{name: alice, password: pw}], "
      "handshake: {dest: COVER}}";
  // As above, the password must stay "pw". The clients paired with this server give no PIN.
  const std::string jls =
      "jls-config: {enable: true, users: [{username: alice, password: pw}], dest: COVER}";
  // Shared by the rows that imitate Chrome, whichever TLS version their site offers, since it is
  // computed from the client's hello and not from what the handshake settles on.
  const std::string chrome = "t13d1516h2_8daaf6152771_d8a2da3f94cd";
  // The server speaks Snell's version 4 unless told otherwise; the client, version 1.
  const std::string snell_server = "type: snell, psk: inner, ";
  const std::string snell_client = "type: snell, psk: inner, version: 4, ";
  return {
      {"ss_shadowtls_v1", 12,
       ss_server + "shadow-tls: {enable: true, version: 1, handshake: {dest: COVER}}",
       ss_client +
           "plugin: shadow-tls, plugin-opts: {host: localhost, version: 1, fingerprint: 'PIN'}",
       "", false},
      {"ss_shadowtls_v2", 12,
       ss_server +
           "shadow-tls: {enable: true, version: 2, password: SECRET, handshake: {dest: COVER}}",
       ss_client + "client-fingerprint: chrome, plugin: shadow-tls, "
                   "plugin-opts: {host: localhost, password: SECRET, fingerprint: 'PIN'}",
       chrome, true},
      {"ss_shadowtls_v3", 13, ss_server + shadow_tls_v3,
       ss_client +
           "client-fingerprint: chrome, plugin: shadow-tls, "
           "plugin-opts: {host: localhost, password: SECRET, version: 3, fingerprint: 'PIN'}",
       chrome, true},
      {"vmess_shadowtls_v3", 13, "type: vmess, users: [{username: bob, uuid: u}], " + shadow_tls_v3,
       "type: vmess, uuid: u, alterId: 0, cipher: auto, tls: true, servername: localhost, "
       "fingerprint: 'PIN', client-fingerprint: firefox, shadow-tls-opts: {password: SECRET, "
       "version: 3}",
       "t13d1617h2_86a278354501_3cbfd9057e0d", true},
      {"ss_jls", 13, ss_server + jls,
       ss_client + "client-fingerprint: safari, plugin: jls, "
                   "plugin-opts: {host: localhost, username: alice, password: SECRET}",
       "t13d2013h2_a09f3c656075_7f0f34a4126d", true},
      {"ss_restls", 13, ss_server + "res-tls: {enable: true, dest: COVER, password: SECRET}",
       ss_client + "client-fingerprint: chrome, plugin: restls, plugin-opts: {host: localhost, "
                   "password: SECRET, version-hint: tls13, fingerprint: 'PIN'}",
       chrome, true},
      {"ss_restls_tls12", 12, ss_server + "res-tls: {enable: true, dest: COVER, password: SECRET}",
       ss_client + "client-fingerprint: chrome, plugin: restls, plugin-opts: {host: localhost, "
                   "password: SECRET, version-hint: tls12, fingerprint: 'PIN'}",
       chrome, true},
      {"trojan_restls", 13,
       "type: trojan, users: [{username: bob, password: inner}], "
       "res-tls: {enable: true, dest: COVER, password: SECRET}",
       "type: trojan, password: inner, sni: localhost, fingerprint: 'PIN', "
       "client-fingerprint: ios, restls-opts: {password: SECRET, version-hint: TLS13}",
       "t13d2613h2_2802a3db6c62_845d286b0d67", true},
      {"vmess_tlsmirror", 13,
       "type: vmess, users: [{username: bob, uuid: u}], "
       "tlsmirror-config: {primary-key: 'MIRROR_KEY', dest: COVER}",
       "type: vmess, uuid: u, alterId: 0, cipher: auto, tls: true, servername: localhost, "
       "fingerprint: 'PIN', client-fingerprint: chrome, tlsmirror-opts: {primary-key: "
       "'MIRROR_SECRET'}",
       chrome, true},
      {"vmess_tlsmirror_padded", 13,
       "type: vmess, users: [{username: bob, uuid: u}], "
       "tlsmirror-config: {primary-key: 'MIRROR_KEY', dest: COVER, transport-layer-padding: "
       "{enabled: true}, sequence-watermarking-enabled: true}",
       "type: vmess, uuid: u, alterId: 0, cipher: auto, tls: true, servername: localhost, "
       "fingerprint: 'PIN', client-fingerprint: firefox, tlsmirror-opts: {primary-key: "
       "'MIRROR_SECRET', transport-layer-padding: {enabled: true}, "
       "sequence-watermarking-enabled: true}",
       "t13d1617h2_86a278354501_3cbfd9057e0d", true},
      {"vmess_tlsmirror_enrolled", 13,
       "type: vmess, users: [{username: bob, uuid: u}], "
       "tlsmirror-config: {primary-key: 'MIRROR_KEY', dest: COVER, connection-enrolment: {}}",
       "type: vmess, uuid: u, alterId: 0, cipher: auto, tls: true, servername: localhost, "
       "fingerprint: 'PIN', client-fingerprint: chrome, tlsmirror-opts: {primary-key: "
       "'MIRROR_SECRET', connection-enrolment: {}}",
       chrome, true},
      {"snell_shadowtls_v2", 12,
       snell_server +
           "shadow-tls: {enable: true, version: 2, password: SECRET, handshake: {dest: COVER}}",
       snell_client + "client-fingerprint: chrome, obfs-opts: {mode: shadow-tls, host: localhost, "
                      "password: SECRET, fingerprint: 'PIN'}",
       chrome, true},
      {"snell_shadowtls_v3", 13, snell_server + shadow_tls_v3,
       snell_client + "client-fingerprint: firefox, obfs-opts: {mode: shadow-tls, host: localhost, "
                      "password: SECRET, version: 3, fingerprint: 'PIN'}",
       "t13d1617h2_86a278354501_3cbfd9057e0d", true},
      {"snell_v3_restls", 13,
       snell_server + "version: 3, res-tls: {enable: true, dest: COVER, password: SECRET}",
       "type: snell, psk: inner, version: 3, client-fingerprint: chrome, obfs-opts: {mode: restls, "
       "host: localhost, "
       "password: SECRET, version-hint: tls13, fingerprint: 'PIN'}",
       chrome, true},
      {"snell_jls", 13, snell_server + jls,
       snell_client + "client-fingerprint: chrome, obfs-opts: {mode: jls, host: localhost, "
                      "username: alice, password: SECRET}",
       chrome, true},
      {"trojan_jls", 13, "type: trojan, users: [{username: bob, password: inner}], " + jls,
       "type: trojan, password: inner, sni: localhost, client-fingerprint: chrome, "
       "jls-opts: {username: alice, password: SECRET}",
       chrome, true},
  };
}

class Disguise : public testing::TestWithParam<Row> {
 protected:
  // Only "pw" yields a client that the server knows; any other secret also selects the other
  // mirror key.
  std::string ClientYaml(std::string_view secret) const {
    // MIRROR_SECRET has to be replaced first because it contains SECRET. In the other order it
    // would become "MIRROR_pw" and no key would be filled in.
    std::string proxy = ReplaceAll(GetParam().client, "MIRROR_SECRET",
                                   secret == "pw" ? kMirrorKey : kOtherMirrorKey);
    proxy = ReplaceAll(proxy, "SECRET", secret);
    proxy = ReplaceAll(proxy, "PIN", site_.pin());
    // The proxy's port is the tap's, so the hello is recorded on its way to the server core.
    return fmt::format(
        "proxies:\n  - {{name: exit, server: 127.0.0.1, port: {}, {}}}\n"
        "rules: ['MATCH,exit']\n",
        tap_.port(), proxy);
  }

  // Whether the server core opened anything but its visits to the site.
  bool ServerProxied() const {
    // Recognises the echo server by its port in the core's log; visits to the site go to other
    // ports. The tests that expect false depend on this wording of the log, and the first test,
    // which expects true, would fail if it changed.
    return Contains(server_.Log(), fmt::format("--> 127.0.0.1:{}", echo_.port()));
  }

  // The order of the members is the order of starting: the server's configuration needs the ports
  // of the site and its own, and the tap needs the server's port.
  const CoverSite site_;
  const EchoServer echo_;
  const uint16_t port_ = FreePort();
  // The server always gets the right key and "pw", so a test makes a mismatch on the client's side
  // alone. The hosts entry makes the core resolve localhost, the site's name in the rows, to the
  // loopback address.
  const RunningCore server_{fmt::format(
      "listeners:\n  - {{name: in, listen: 127.0.0.1, port: {}, {}}}\n"
      "hosts: {{localhost: 127.0.0.1}}\nrules: ['MATCH,DIRECT']\n",
      port_,
      ReplaceAll(
          ReplaceAll(ReplaceAll(GetParam().server, "MIRROR_KEY", kMirrorKey), "SECRET", "pw"),
          "COVER", fmt::format("'localhost:{}'", site_.port(GetParam().cover))))};
  const Tap tap_{port_};
};
// The prefix is empty, so a test is called, for example,
// Disguise.BrowsersThatKnockGetTheCoverSite/ss_jls.
INSTANTIATE_TEST_SUITE_P(, Disguise, testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Disguise, CarriesTheProtocolInAHelloOfTheBrowserAskedFor) {
  const RunningCore client(ClientYaml("pw"));
  // Two connections, so that their hellos can be compared below. Each echoes 1,048,576 bytes, far
  // more than the 16,384 that one TLS record can carry, so the data has to be split and put
  // together again.
  for (int i = 0; i < 2; ++i) {
    const StreamPtr conn = Must(client.Connect(echo_.addr()));
    EXPECT_OK(CheckEcho(*conn, 1 << 20));
  }
  EXPECT_TRUE(ServerProxied());
  const std::vector<tls::ClientHello> hellos = tap_.hellos();
  // With enrolment, each connection is followed by its control connection.
  ASSERT_EQ(hellos.size(), Contains(GetParam().client, "connection-enrolment") ? 4u : 2u);
  for (const tls::ClientHello& hello : hellos) {
    EXPECT_EQ(hello.ServerName(), "localhost");
    // The row without an expected fingerprint still has its server name checked.
    if (!GetParam().ja4.empty()) {
      EXPECT_EQ(Ja4(hello), GetParam().ja4);
    }
  }
  // Hellos of the same shape must still be made afresh for each connection. The assertion on the
  // size above guards these two indexes.
  EXPECT_NE(hellos[0].random, hellos[1].random);
}

TEST_P(Disguise, AWrongPasswordReachesOnlyTheCoverSite) {
  // Version 1 has no password of its own, so there only the protocol's can be wrong.
  std::string yaml = ClientYaml("wrong");
  // The row for version 1 has no SECRET, so its YAML is still the right one at this point.
  // Changing the inner password on the client alone is what makes it wrong.
  if (!GetParam().tells_strangers) yaml = ReplaceAll(yaml, "password: inner", "password: wrong");
  const RunningCore client(yaml);
  const Result<StreamPtr> conn = client.Connect(echo_.addr());
  // The client core may accept the connection before the server has turned it down, so either a
  // failed connect or a failed echo will do. The result is read only if there is a connection.
  EXPECT_FALSE(conn && CheckEcho(**conn, 100'000));
  EXPECT_FALSE(ServerProxied());
  // Asks the echo server itself, and so does not depend on the wording of the core's log.
  EXPECT_EQ(echo_.accepted(), 0);
}

TEST_P(Disguise, BrowsersThatKnockGetTheCoverSite) {
  const std::string url = fmt::format("https://localhost:{}/", port_);
  // Knocks on the server core directly, not through the tap. The name is pinned to the loopback
  // address and proxies from the environment are ignored. The run fails if curl exits with an
  // error, which the case for version 1 relies on.
  const auto run_curl = [&] {
    return RunProgram({"curl", "-sS", "-w", "\nverify=%{ssl_verify_result}", "--noproxy", "*",
                       "--cacert", site_.authority_file(), "--resolve",
                       fmt::format("localhost:{}:127.0.0.1", port_), url});
  };
  if (!GetParam().tells_strangers) {
    // Version 1 takes whatever follows the handshake for its protocol, and so drops a stranger.
    EXPECT_FALSE(run_curl());
    EXPECT_FALSE(ServerProxied());
    return;
  }
  // Verification is against the test's own authority, so a result of 0 shows that the certificate
  // presented was issued by it.
  const std::string curl = Must(run_curl());
  EXPECT_THAT(curl, HasSubstr(std::string(kCoverPage)));
  EXPECT_THAT(curl, HasSubstr("\nverify=0"));  // the cover site's own certificate

  // A fresh profile keeps state from earlier runs out. Chromium also honours the list of key
  // hashes below only when a user data folder is given.
  const TempDir profile;
  // Chromium goes to localhost without a proxy by its own rules, so the page loads, while requests
  // to other hosts are sent to port 1 of the loopback address and do not leave the machine.
  const std::string chromium = Must(
      RunProgram({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                  "--user-data-dir=" + profile.path().string(), "--disable-background-networking",
                  "--disable-component-update", "--no-first-run", "--proxy-server=127.0.0.1:1",
                  "--host-resolver-rules=MAP localhost 127.0.0.1",
                  "--ignore-certificate-errors-spki-list=" + site_.KeyHash(), "--dump-dom", url}));
  EXPECT_THAT(chromium, HasSubstr(std::string(kCoverPage)));

  // The entries may come shortly after the pages, hence the wait. They show that nginx itself
  // answered both browsers.
  EXPECT_TRUE(WaitFor([&] {
    const std::string log = site_.Log();
    return Contains(log, "\"curl/") && Contains(log, "HeadlessChrome");
  })) << site_.Log();
  EXPECT_FALSE(ServerProxied());
  // Neither visit made the server core open a connection to the echo server, so the strangers were
  // not treated as clients.
  EXPECT_EQ(echo_.accepted(), 0);
}

}  // namespace
}  // namespace kestrune::test
