// Our OpenVPN client against Debian's openvpn server, in namespaces of the test's own: the server's
// tun lies in the server namespace, where a real echo server is reached by routing. Certificates
// and keys are made for each run with openssl and openvpn in a temporary folder.
#include <gtest/gtest.h>

#include <thread>

#include <fstream>

#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/adapter/parser.h"
#include "core/Corvane/dns/resolver.h"
#include "core/Corvane/transport/openvpn/client.h"
#include "core/Corvane/tunnel/dns_dialer.h"
#include "core/runtime/buffer.h"
#include "core/wire/dns/message.h"
#include "tests/support/leak_check.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/process.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::Must;
using test::NamespacePair;

constexpr uint16_t kServerPort = 1194;

std::string Read(const std::filesystem::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), {}};
}

// A certificate authority, the server's and the client's certificates, and the static keys.
struct Keys {
  Keys() {
    const auto run = [&](const std::vector<std::string>& command) {
      const Result<std::string> ran = test::RunProgram(command);
      ASSERT_TRUE(ran) << Join(command, " ") << ": " << ran.error().text();
    };
    const auto path = [&](std::string_view name) { return (folder / name).string(); };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    run(with(with({"openssl", "req", "-x509"}, ec),
             {"-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj",
              "/CN=Test Authority"}));
    for (const auto& [name, usage] :
         {std::pair{"server", "serverAuth"}, {"client", "clientAuth"}}) {
      const std::string ext =
          folder
              .Write(std::string(name) + ".ext",
                     fmt::format("extendedKeyUsage={}\nkeyUsage=digitalSignature\n", usage))
              .string();
      run(with(with({"openssl", "req"}, ec),
               {"-keyout", path(std::string(name) + ".key"), "-out",
                path(std::string(name) + ".csr"), "-subj", fmt::format("/CN={}", name)}));
      run({"openssl", "x509", "-req", "-in", path(std::string(name) + ".csr"), "-CA",
           path("ca.pem"), "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2", "-out",
           path(std::string(name) + ".pem"), "-extfile", ext});
    }
    run({"openvpn", "--genkey", "secret", path("static.key")});
    run({"openvpn", "--genkey", "tls-crypt-v2-server", path("v2-server.key")});
    run({"openvpn", "--genkey", "tls-crypt-v2-client", path("v2-client.key"), "--tls-crypt-v2",
         path("v2-server.key")});
  }

  std::string File(std::string_view name) const { return Read(folder / name); }

  const test::TempDir folder;
};

const Keys& SharedKeys() {
  static const Keys* keys = new Keys();
  return *keys;
}

struct Case {
  std::string proto = "udp";             // udp or tcp
  std::string protection = "tls-crypt";  // tls-auth, tls-crypt or tls-crypt-v2
  std::string cipher = "AES-256-GCM";
  std::string auth = "SHA256";
  bool lzo = false;
  int reneg_seconds = 0;
};

// Debian's server in the server namespace, until destroyed.
class Server {
 public:
  Server(const NamespacePair& pair, const Case& setup) : pair_(pair), setup_(setup) { Start(); }

  void Start() {
    const Keys& keys = SharedKeys();
    const auto path = [&](std::string_view name) { return (keys.folder / name).string(); };
    std::string protection;
    if (setup_.protection == "tls-auth")
      protection = fmt::format("tls-auth {} 0", path("static.key"));
    if (setup_.protection == "tls-crypt")
      protection = fmt::format("tls-crypt {}", path("static.key"));
    if (setup_.protection == "tls-crypt-v2") {
      protection = fmt::format("tls-crypt-v2 {}", path("v2-server.key"));
    }
    const std::string config = fmt::format(
        "dev tun\nproto {}\nlocal {}\nport {}\ntopology subnet\nserver 10.8.0.0 255.255.255.0\n"
        "ca {}\ncert {}\nkey {}\ndh none\n{}\nauth {}\ndata-ciphers {}\n{}{}verb 3\n",
        setup_.proto == "tcp" ? "tcp-server" : "udp", NamespacePair::ServerLinkAddress(),
        kServerPort, path("ca.pem"), path("server.pem"), path("server.key"), protection,
        setup_.auth, setup_.cipher, setup_.lzo ? "comp-lzo yes\nallow-compression yes\n" : "",
        setup_.reneg_seconds > 0 ? fmt::format("reneg-sec {}\n", setup_.reneg_seconds) : "");
    const std::string file = folder_.Write("server.conf", config).string();
    process_.emplace(std::vector<std::string>{"ip", "netns", "exec", pair_.server(), "openvpn",
                                              "--config", file});
    ASSERT_TRUE(test::WaitFor([&] {
      return Contains(process_->Output(), "Initialization Sequence Completed");
    })) << process_->Output();
  }
  void Stop() {
    process_->Kill();
    (void)process_->Wait();
    process_.reset();
  }
  std::string Log() const { return process_ ? process_->Output() : ""; }

 private:
  const NamespacePair& pair_;
  const Case setup_;
  const test::TempDir folder_;
  std::optional<test::Process> process_;
};

// The echo servers of the server namespace.
struct Targets {
  explicit Targets(const NamespacePair& pair) {
    std::thread([&] {
      pair.EnterServer();
      tcp.emplace(AddrPort{NamespacePair::ServiceAddress(), 0});
      udp.emplace(AddrPort{NamespacePair::ServiceAddress(), 0});
    }).join();
  }
  std::optional<test::EchoServer> tcp;
  std::optional<test::UdpEchoServer> udp;
};

std::string Indented(std::string_view pem) {
  return "|\n  " + ReplaceAll(Trim(pem), "\n", "\n  ") + "\n";
}

ProxyPtr NewClient(const Case& setup, std::string_view extra = "") {
  const Keys& keys = SharedKeys();
  std::string protection;
  if (setup.protection == "tls-auth") {
    protection = "tls-auth: " + Indented(keys.File("static.key")) + "key-direction: \"1\"\n";
  } else if (setup.protection == "tls-crypt") {
    protection = "tls-crypt: " + Indented(keys.File("static.key"));
  } else {
    protection = "tls-crypt-v2: " + Indented(keys.File("v2-client.key"));
  }
  const std::string yaml = fmt::format(
      "name: vpn\ntype: openvpn\nserver: {}\nport: {}\nproto: {}\ncipher: {}\nauth: {}\n"
      "data-ciphers: [{}]\ncomp-lzo: {}\nca: {}cert: {}key: {}{}{}",
      NamespacePair::ServerLinkAddress(), kServerPort, setup.proto, setup.cipher, setup.auth,
      setup.cipher, setup.lzo ? "yes" : "no", Indented(keys.File("ca.pem")),
      Indented(keys.File("client.pem")), Indented(keys.File("client.key")), protection, extra);
  return Must(adapter::ParseProxy(Must(ParseYaml(yaml))));
}

// Half of the stream repeats itself, so that a server that compresses does.
Status CheckCompressibleEcho(Stream& stream, size_t size) {
  Bytes sent(size, 'k');
  const Bytes random = test::PatternBytes(size / 2, 7);
  std::copy(random.begin(), random.end(), sent.begin());
  std::thread writer([&] { (void)stream.Write(sent); });
  Bytes received(size);
  const Status read = ReadFull(stream, received);
  writer.join();
  TRY(read);
  if (received != sent) return Fail("the echo differs");
  return {};
}

class OpenVPNInterop : public testing::TestWithParam<Case> {
 protected:
  OpenVPNInterop() { pair_.EnterClient(); }
  ~OpenVPNInterop() override { pair_.Leave(); }

  NamespacePair pair_{"ovpn"};
  Targets targets_{pair_};
};

TEST_P(OpenVPNInterop, CarriesStreamsAndDatagrams) {
  const Case& setup = GetParam();
  Server server(pair_, setup);
  const ProxyPtr proxy = NewClient(setup);
  const NetAddr tcp(targets_.tcp->addr());
  const TimePoint until = After(setup.reneg_seconds > 0 ? 3 * setup.reneg_seconds * 1s : 0s);
  int rounds = 0;
  do {
    if (setup.lzo) {
      const StreamPtr stream = Must(test::DialThrough(*proxy, tcp));
      EXPECT_OK(CheckCompressibleEcho(*stream, 2 << 20));
      stream->Close();
    } else {
      EXPECT_OK(test::CheckTcp(*proxy, tcp, 4 << 20));
    }
    EXPECT_OK(test::CheckUdp(*proxy, NetAddr(targets_.udp->addr())));
    ++rounds;
  } while (!testing::Test::HasFailure() && Now() < until);
  if (setup.reneg_seconds > 0) {
    EXPECT_TRUE(Contains(server.Log(), "TLS: soft reset")) << server.Log();
  }
  proxy->Close();
  if (testing::Test::HasFailure()) std::cerr << server.Log();
}

// One row's set-up, for the tests of the link's life.
class OpenVPNLink : public testing::Test {
 protected:
  OpenVPNLink() { pair_.EnterClient(); }
  ~OpenVPNLink() override { pair_.Leave(); }

  NamespacePair pair_{"ovpn"};
  Targets targets_{pair_};
};

// Over UDP only the silence tells that the server is gone, over TCP the connection's end.
TEST_F(OpenVPNLink, TunnelFailsWhenTheServerVanishesAndComesBackWithIt) {
  for (const char* proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    const Case row{.proto = proto};
    Server server(pair_, row);
    const ProxyPtr proxy = NewClient(row, "ping: 1\nping-restart: 3\n");
    const NetAddr tcp(targets_.tcp->addr());
    EXPECT_OK(test::CheckTcp(*proxy, tcp, 1 << 20));
    const StreamPtr open = Must(test::DialThrough(*proxy, tcp));
    server.Stop();
    const TimePoint stopped = Now();
    open->SetReadDeadline(After(20s));
    std::array<uint8_t, 16> buffer;
    const Result<size_t> read = open->Read(buffer);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().Is(kErrTimeout)) << read.error().text();
    EXPECT_LT(Now() - stopped, 8s);
    Metadata metadata;
    ASSERT_OK(metadata.SetRemoteAddr(tcp));
    EXPECT_FALSE(proxy->DialContext(Context().WithTimeout(2s), metadata));
    server.Start();
    EXPECT_OK(test::CheckTcp(*proxy, tcp, 1 << 20));
    proxy->Close();
  }
}

// A server that stops answering, without a word, is given up after the ping-restart silence.
TEST_F(OpenVPNLink, SilenceEndsTheTunnel) {
  const Case row{.proto = "udp"};
  Server server(pair_, row);
  const ProxyPtr proxy = NewClient(row, "ping: 1\nping-restart: 2\n");
  const NetAddr tcp(targets_.tcp->addr());
  const StreamPtr open = Must(test::DialThrough(*proxy, tcp));
  EXPECT_OK(test::CheckEcho(*open, 1 << 16));
  pair_.InClient({"nft",
                  "add table inet kt; add chain inet kt in { type filter hook input priority 0; "
                  "}; add rule inet kt in meta l4proto udp drop"});
  const TimePoint silent = Now();
  open->SetReadDeadline(After(20s));
  std::array<uint8_t, 16> buffer;
  const Result<size_t> read = open->Read(buffer);
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().Is(kErrTimeout)) << read.error().text();
  // Noticed at a tick of the watch, one to two periods after the last packet, which came just
  // before the silence began.
  EXPECT_GE(Now() - silent, 1s);
  EXPECT_LT(Now() - silent, 6s);
  pair_.InClient({"nft", "delete table inet kt"});
  EXPECT_OK(test::CheckTcp(*proxy, tcp, 1 << 20));
  proxy->Close();
}

// Names are resolved by a name server on the far side, asked through the tunnel.
TEST_F(OpenVPNLink, ResolvesNamesInsideTheTunnel) {
  dns::Initialize(tunnel::NewDNSDialer);
  std::optional<test::UdpServer> names;
  std::thread([&] {
    pair_.EnterServer();
    names.emplace(
        [](PacketStream& socket, const Packet& packet) {
          const Result<dns::Message> query = dns::Message::Parse(packet.data.view());
          if (!query) return;
          dns::Message reply = query->Reply();
          if (query->question()->type == 1) reply.AddAddress(NamespacePair::ServiceAddress(), 60);
          (void)socket.WriteTo(Must(reply.Pack()), packet.addr);
        },
        AddrPort{NamespacePair::ServiceAddress(), 53});
  }).join();
  const Case row{};
  Server server(pair_, row);
  const ProxyPtr proxy = NewClient(
      row, fmt::format("remote-dns-resolve: true\ndns: [{}]\n", NamespacePair::ServiceAddress()));
  EXPECT_OK(test::CheckTcp(
      *proxy, NetAddr::Parse(fmt::format("echo.example.com:{}", targets_.tcp->port())).value(),
      1 << 20));
  EXPECT_GT(names->received(), 0);
  proxy->Close();
}

TEST_F(OpenVPNLink, FiftyReconnectsLeaveNothingBehind) {
  const Case row{.proto = "udp"};
  Server server(pair_, row);
  const test::LeakCheck leaks;
  const size_t buffers = Buffer::CountInUse();
  for (int i = 0; i < 50 && !testing::Test::HasFailure(); ++i) {
    const ProxyPtr proxy = NewClient(row);
    EXPECT_OK(test::CheckTcp(*proxy, NetAddr(targets_.tcp->addr()), 64 << 10));
    proxy->Close();
  }
  EXPECT_TRUE(test::WaitFor([&] { return Buffer::CountInUse() <= buffers; }))
      << Buffer::CountInUse() << " buffers, " << buffers << " before";
}

std::vector<Case> Setups() {
  std::vector<Case> rows;
  for (const char* proto : {"udp", "tcp"}) {
    for (const char* protection : {"tls-auth", "tls-crypt", "tls-crypt-v2"}) {
      rows.push_back({.proto = proto, .protection = protection});
    }
    rows.push_back({.proto = proto, .lzo = true});
    rows.push_back({.proto = proto, .reneg_seconds = 4});
  }
  for (const char* cipher : {"AES-128-GCM", "AES-192-GCM", "CHACHA20-POLY1305", "AES-128-CBC",
                             "AES-192-CBC", "AES-256-CBC"}) {
    rows.push_back({.cipher = cipher});
  }
  rows.push_back({.protection = "tls-auth", .cipher = "AES-256-CBC", .auth = "SHA1"});
  rows.push_back({.protection = "tls-auth", .cipher = "AES-128-CBC", .auth = "SHA512"});
  return rows;
}

std::string RowName(const testing::TestParamInfo<Case>& row) {
  const Case& s = row.param;
  return ReplaceAll(fmt::format("{}_{}_{}_{}{}{}", s.proto, s.protection, s.cipher, s.auth,
                                s.lzo ? "_lzo" : "", s.reneg_seconds > 0 ? "_rekey" : ""),
                    "-", "_");
}

INSTANTIATE_TEST_SUITE_P(Rows, OpenVPNInterop, testing::ValuesIn(Setups()), RowName);

}  // namespace
}  // namespace kestrune
