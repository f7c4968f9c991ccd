// The MASQUE adapter against a small service of the test's own, on our HTTP/3 and HTTP/2 servers.
// The service moves the tunnel's packets through a TUN adapter into a namespace, where the kernel
// answers, and dials plain CONNECTs through a stack of its own on a second adapter there.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "core/Corvane/common/net/relay.h"
#include "core/Corvane/transport/masque/connect_ip.h"
#include "core/Corvane/transport/masque/tls.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/http2_session.h"
#include "core/wire/http/server.h"
#include "core/wire/http3/capsule.h"
#include "core/wire/http3/server.h"
#include "core/wire/ipstack/packet.h"
#include "core/wire/ipstack/stack.h"
#include "core/wire/quic/endpoint.h"
#include "core/wire/quic/varint.h"
#include "core/wire/tls/server.h"
#include "tests/support/netns/netns.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

const IpAddr kKernel = IpAddr::V4(10, 77, 0, 1);   // the real server, on the packet adapter
const IpAddr kTunnel = IpAddr::V4(172, 16, 0, 2);  // the client's own address in the tunnel
const IpAddr kL4Stack = IpAddr::V4(10, 78, 0, 2);  // the service's stack, on the second adapter
constexpr uint16_t kEchoPort = 9000;

// An ECDSA key as the configuration gives it: SEC 1 for the private part, PKIX for the public.
struct AccountKey {
  AccountKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    unsigned char* der = nullptr;
    int size = i2d_PrivateKey(key, &der);
    private_der.assign(der, der + size);
    OPENSSL_free(der);
    der = nullptr;
    size = i2d_PUBKEY(key, &der);
    public_der.assign(der, der + size);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
  }
  Bytes private_der;
  Bytes public_der;
};

// What the kernel serves in the namespace: an echo over TCP and one over UDP, on every address.
class KernelEchoes {
 public:
  explicit KernelEchoes(const Namespace& ns)
      : tcp_(KernelSocket(ns, SOCK_STREAM)), udp_(KernelSocket(ns, SOCK_DGRAM)) {
    const int yes = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kEchoPort);
    bind(tcp_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    bind(udp_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    listen(tcp_, 16);
    const timeval tick{0, 100000};
    setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = accept(tcp_, nullptr, nullptr);
        if (fd < 0) return;
        ++accepted_;
        servers_.emplace_back([fd] {
          uint8_t buffer[65536];
          for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            if (send(fd, buffer, n, MSG_NOSIGNAL) != n) break;
          }
          close(fd);
        });
      }
    });
    datagrams_ = std::thread([this] {
      while (!stop_) {
        uint8_t buffer[4096];
        sockaddr_in6 from{};
        socklen_t size = sizeof from;
        const ssize_t count =
            recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (count > 0) sendto(udp_, buffer, count, 0, reinterpret_cast<sockaddr*>(&from), size);
      }
    });
  }
  ~KernelEchoes() {
    stop_ = true;
    shutdown(tcp_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& server : servers_) server.join();
    datagrams_.join();
    close(tcp_);
    close(udp_);
  }
  int accepted() const { return accepted_; }

 private:
  const int tcp_;
  const int udp_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> accepted_ = 0;
  std::thread acceptor_;
  std::thread datagrams_;
  std::vector<std::thread> servers_;
};

// The service: it knows one account key, and listens on one port for QUIC and for TCP.
class Service {
 public:
  Service(const Namespace& ns, ByteView account_key)
      : packets_(OpenTun(ns, "mqip", 1500)), account_key_(account_key.begin(), account_key.end()) {
    ns.Ip({"addr", "add", "10.77.0.1/24", "dev", "mqip"});
    ns.Ip({"route", "add", "172.16.0.0/24", "dev", "mqip"});
    ipstack::PacketDevicePtr l4 = OpenTun(ns, "mql4", 1500);
    ns.Ip({"addr", "add", "10.78.0.1/24", "dev", "mql4"});
    stack_ = Must(ipstack::Stack::Start(l4, {.addresses = {kL4Stack}}));

    const tls::PrivateKey key = Must(masque::ParseAccountKey(server_key_.private_der));
    const tls::KeyPair pair = Must(masque::GenerateCert(key, std::chrono::system_clock::now()));
    tls::ServerConfig tls;
    tls.certificate = [pair] { return pair; };
    tls.client_auth = tls::ClientAuthType::kRequireAny;
    tls.min_version = tls::kVersionTls13;

    const PacketStreamPtr socket = Must(ListenUdp(Loopback()));
    port_ = socket->LocalAddr().port();
    tls.alpn = {"h3"};
    quic::Config quic;
    quic.datagrams = true;
    listener_ = Must(quic::Listen(socket, tls, quic));
    tasks_.Spawn([this] { ServeQuic(); });

    tls.alpn = {"h2"};
    tcp_ = Must(ListenTcp(Loopback(port_)));
    tasks_.Spawn([this, tls] {
      while (Result<StreamPtr> conn = tcp_->Accept()) {
        tasks_.Spawn([this, tls, conn = *conn] {
          Result<tls::ConnPtr> secured = tls::Server(Context().WithTimeout(5s), conn, tls);
          if (!secured || !Admitted((*secured)->state().client_certificates)) return conn->Close();
          http::ServeConn(tasks_.context(), *secured,
                          [this](http::Exchange& exchange) { ServeHttp2(exchange); });
        });
      }
    });
  }
  ~Service() {
    listener_->Close();
    tcp_->Close();
    tasks_.Cancel();
    stack_->Close();
    packets_->Close();
  }

  uint16_t port() const { return port_; }
  const Bytes& server_key() const { return server_key_.public_der; }
  int tunnels() const { return tunnels_; }
  int connects() const { return connects_; }
  // The request of the latest tunnel.
  http::RequestHead last_request() const {
    const std::lock_guard lock(mutex_);
    return last_request_;
  }
  std::string last_protocol() const {
    const std::lock_guard lock(mutex_);
    return last_protocol_;
  }

 private:
  bool Admitted(const std::vector<Bytes>& certificates) const {
    tls::Chain chain;
    for (const Bytes& der : certificates) chain.push_back(Must(tls::Certificate::Parse(der)));
    return !chain.empty() && static_cast<bool>(masque::CheckServerKeys(chain, account_key_));
  }

  void Remember(const http::RequestHead& head, std::string protocol) {
    const std::lock_guard lock(mutex_);
    last_request_ = head;
    last_protocol_ = std::move(protocol);
  }

  void ServeQuic() {
    while (Result<quic::ConnectionPtr> accepted = listener_->Accept(tasks_.context())) {
      const quic::ConnectionPtr connection = *accepted;
      if (!Admitted(connection->State().tls.client_certificates)) {
        connection->CloseWithError(0x100, "access denied");
        continue;
      }
      http3::Settings settings = http3::DefaultSettings();
      settings.h3_datagram = true;
      settings.enable_connect_protocol = true;
      tasks_.Spawn([this, connection, settings] {
        (void)http3::Serve(
            connection, [this](http3::ServerRequest& served) { ServeHttp3(served); }, settings);
      });
    }
  }

  void ServeHttp3(http3::ServerRequest& served) {
    http3::MessageStream& stream = *served.stream;
    Remember(served.request.head, served.request.protocol);
    if (served.request.protocol.empty()) return Connect(served.stream, served.request.head.target);
    ++tunnels_;
    if (!http3::Respond(stream, {.status = 200})) return;
    http3::Session& session = stream.session();
    const uint64_t id = stream.id();
    // Ours until the tunnel ends; a packet read after that is dropped.
    const auto over = std::make_shared<std::atomic<bool>>(false);
    TaskGroup down(tasks_.context());
    down.Spawn([packets = packets_, stream = served.stream, over, id] {
      while (Result<Buffer> packet = packets->ReadPacket()) {
        if (over->load()) return;
        Bytes payload = {0};
        Append(payload, *packet);
        (void)stream->session().SendDatagram(id, payload);
      }
    });
    CancelSource done(tasks_.context());
    down.Spawn([&] {
      uint8_t buffer[4096];
      while (stream.Read(buffer)) {
      }
      done.Cancel();
    });
    while (Result<Bytes> datagram = session.ReceiveDatagram(done.context(), id)) {
      ByteReader reader(*datagram);
      if (Must(quic::ReadVarint(reader)) == 0) (void)packets_->WritePacket(reader.rest());
    }
    over->store(true);
    down.Cancel();
  }

  void ServeHttp2(http::Exchange& exchange) {
    const http::RequestHead& head = exchange.request();
    Remember(head, std::string(head.headers.Get("cf-connect-proto")));
    const http::Http2StreamPtr stream = exchange.TakeHttp2Stream();
    if (stream == nullptr || head.headers.Get("cf-connect-proto") != "cf-connect-ip") {
      if (stream) stream->Reset();
      return;
    }
    ++tunnels_;
    if (!stream->WriteResponse({.status = 200})) return stream->Reset();
    const auto over = std::make_shared<std::atomic<bool>>(false);
    TaskGroup down(tasks_.context());
    down.Spawn([packets = packets_, stream, over] {
      while (Result<Buffer> packet = packets->ReadPacket()) {
        if (over->load()) return;
        if (!stream->Write(http3::EncodeCapsule(http3::kDatagramCapsule, *packet))) return;
      }
    });
    http3::CapsuleParser parser;
    uint8_t buffer[16384];
    while (Result<size_t> read = stream->Read(buffer)) {
      if (!parser.Feed(ByteView(buffer, *read))) break;
      while (std::optional<http3::Capsule> capsule = parser.Next()) {
        if (capsule->type == http3::kDatagramCapsule) (void)packets_->WritePacket(capsule->value);
      }
    }
    over->store(true);
    down.Cancel();
    stream->Close();
  }

  void Connect(const http3::MessageStreamPtr& stream, const std::string& target) {
    ++connects_;
    const Result<AddrPort> to = AddrPort::Parse(target);
    Result<StreamPtr> conn =
        to ? stack_->DialTcp(Context().WithTimeout(5s), *to) : Result<StreamPtr>(Fail("bad"));
    if (!conn) {
      (void)http3::Respond(*stream, {.status = 502});
      return;
    }
    if (!http3::Respond(*stream, {.status = 200})) return;
    Relay(*stream, **conn);
  }

  const AccountKey server_key_;
  const ipstack::PacketDevicePtr packets_;
  const Bytes account_key_;
  ipstack::StackPtr stack_;
  quic::ListenerPtr listener_;
  StreamListenerPtr tcp_;
  uint16_t port_ = 0;
  std::atomic<int> tunnels_ = 0;
  std::atomic<int> connects_ = 0;
  mutable std::mutex mutex_;
  http::RequestHead last_request_;
  std::string last_protocol_;
  TaskGroup tasks_;
};

struct Mode {
  std::string_view name;
  std::string network;
  bool packets;  // carries whole packets, UDP included
};

class Masque : public testing::TestWithParam<Mode> {
 protected:
  std::string Keys(const AccountKey& account) const {
    return fmt::format(
        "type: masque, private-key: '{}', public-key: '{}', ip: 172.16.0.2, udp: true, "
        "uri: 'https://masque.test/', sni: masque.test, network: '{}'",
        Base64Encode(account.private_der), Base64Encode(service_.server_key()), GetParam().network);
  }

  const Namespace ns_{"mq"};
  const AccountKey account_;
  Service service_{ns_, account_.public_der};
  const KernelEchoes echoes_{ns_};
  const NetAddr target_ = AddrPort{kKernel, kEchoPort};
};
INSTANTIATE_TEST_SUITE_P(, Masque,
                         testing::Values(Mode{"connect_ip_h3", "h3", true},
                                         Mode{"connect_ip_h2", "h2", true},
                                         Mode{"l4", "h3-l4proxy", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Masque, CarriesMegabytesAndDatagramsToARealServer) {
  const ProxyPtr proxy = Must(NewProxy(service_.port(), Keys(account_)));
  EXPECT_OK(CheckTcp(*proxy, target_, 4 << 20));
  // A second connection rides the same tunnel.
  EXPECT_OK(CheckTcp(*proxy, target_, 256 << 10));
  if (GetParam().packets) {
    EXPECT_OK(CheckUdp(*proxy, target_, 1000));
    EXPECT_EQ(service_.tunnels(), 1);
    const http::RequestHead request = service_.last_request();
    if (GetParam().network == "h2") {
      EXPECT_EQ(request.host, "masque.test:443");
      EXPECT_EQ(request.headers.Get("pq-enabled"), "false");
    } else {
      EXPECT_EQ(service_.last_protocol(), "cf-connect-ip");
      EXPECT_EQ(request.headers.Get("capsule-protocol"), "?1");
    }
  } else {
    EXPECT_EQ(service_.connects(), 2);
    EXPECT_EQ(ErrorText(ListenThrough(*proxy, target_)),
              "masque L4 proxy mode is not supported for UDP");
  }
  EXPECT_EQ(echoes_.accepted(), 2);
}

TEST_P(Masque, AnotherAccountKeyOpensNothing) {
  const AccountKey stranger;
  const ProxyPtr proxy = Must(NewProxy(service_.port(), Keys(stranger)));
  EXPECT_FALSE(CheckTcp(*proxy, target_, 1000));
  EXPECT_EQ(service_.tunnels(), 0);
  EXPECT_EQ(service_.connects(), 0);
  EXPECT_EQ(echoes_.accepted(), 0);
}

// A packet larger than a datagram can carry is answered, to its sender, by ICMP.
TEST(MasqueTunnel, AnswersAPacketTooBigForTheTunnelWithIcmp) {
  const Namespace ns("mqmtu");
  const AccountKey account;
  const Service service(ns, account.public_der);
  const tls::PrivateKey key = Must(masque::ParseAccountKey(account.private_der));
  tls::ClientConfig tls =
      Must(masque::PrepareTlsConfig(key, service.server_key(), "masque.test", false));
  quic::Config config;
  config.datagrams = true;
  const PacketStreamPtr socket = Must(ListenUdp(Loopback(0)));
  const quic::ConnectionPtr connection =
      Must(quic::Dial(Context().WithTimeout(5s), socket, Loopback(service.port()), tls, config));
  const masque::Http3Tunnel tunnel =
      Must(masque::ConnectTunnel(Context().WithTimeout(5s), connection, "https://masque.test/"));

  // Larger than the largest QUIC packet that the path may grow to.
  Buffer packet = ipstack::BuildUdp({kTunnel, 5000}, {kKernel, kEchoPort}, Bytes(1600, 1));
  const std::optional<Buffer> answer = Must(tunnel.conn->WritePacket(packet.span()));
  const size_t room = connection->MaxDatagramPayload();
  ASSERT_TRUE(answer.has_value());
  const ipstack::IpPacket icmp = Must(ipstack::ParseIp(*answer));
  EXPECT_EQ(icmp.protocol, ipstack::kProtocolIcmp);
  EXPECT_EQ(icmp.source, kKernel);
  EXPECT_EQ(icmp.destination, kTunnel);
  ASSERT_GE(icmp.payload.size(), 8u + 28u);
  EXPECT_EQ(icmp.payload[0], 3);  // destination unreachable
  EXPECT_EQ(icmp.payload[1], 4);  // fragmentation needed
  EXPECT_EQ(LoadBigEndian<uint16_t>(icmp.payload.subspan(6)), room - 2);
  tunnel.conn->Close();
  connection->CloseWithError(0, "");
}

}  // namespace
}  // namespace kestrune::test
