// Our ShadowsocksR client against a small server of the test's own, which undoes the cipher, reads
// the destination and echoes.
#include <mutex>

#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/adapter/parser.h"
#include "core/Corvane/transport/shadowsocks/cipher.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/Corvane/transport/ssr/random_head.h"
#include "core/runtime/socket.h"
#include "core/wire/framing/preamble.h"
#include "tests/support/hex.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/ssr/server_side.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

constexpr std::string_view kPassword = "sesame";

// Undoes the HTTP disguise: the path holds the first bytes, and the answer gets a head.
StreamPtr HttpServerSide(const StreamPtr& conn) {
  const auto in = std::make_shared<BufferedConn>(conn);
  const Result<std::string_view> head = in->PeekUntil("\r\n\r\n", 65536);
  if (!head) return nullptr;
  const size_t path = head->find('/') + 1;
  const Bytes first = Hex(ReplaceAll(head->substr(path, head->find(' ', path) - path), "%", ""));
  in->Discard(head->size());
  return WithPreamble(std::make_shared<BufferedConn>(in, first),
                      {FixedPreamble(ToBytes("HTTP/1.1 200 OK\r\nServer: test\r\n\r\n")), nullptr});
}

// Takes the random head and answers it. The client sends nothing else until it is answered, so the
// head is all that it has sent: a shorter part of it can end in a checksum of its own by chance
// (about one head in 256 does, one byte before its end), so the check is on whole reads.
StreamPtr RandomHeadServerSide(const StreamPtr& conn) {
  Bytes head;
  while (!ssr::IsRandomHead(head)) {
    Bytes more(104 - head.size());
    if (more.empty()) return nullptr;
    const Result<size_t> read = conn->Read(more);
    if (!read) return nullptr;
    Append(head, ByteView(more).first(*read));
  }
  if (!conn->Write(PatternBytes(40))) return nullptr;
  return conn;
}

// Speaks an obfuscation and a protocol over one cipher.
class SsrServer {
 public:
  explicit SsrServer(std::string_view cipher, std::string_view password = kPassword,
                     std::string_view obfs = "plain", std::string_view protocol = "origin",
                     std::string param = "")
      : cipher_(Must(shadowsocks::PickCipher(cipher == "none" ? "dummy" : cipher, {}, password))),
        iv_size_(cipher == "none" ? 0 : shadowsocks::LookupStreamCipher(cipher)->iv_size),
        obfs_(obfs),
        protocol_{.protocol = std::string(protocol),
                  .key = ToBytes(shadowsocks::Kdf(
                      password,
                      cipher == "none" ? 16 : shadowsocks::LookupStreamCipher(cipher)->key_size)),
                  .param = std::move(param),
                  .overhead = obfs.starts_with("tls1") ? 5 : 0} {}

  uint16_t port() const { return tcp_.port(); }
  uint16_t udp_port() const { return udp_.port(); }
  std::vector<NetAddr> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Record(const NetAddr& destination) {
    std::lock_guard lock(mutex_);
    seen_.push_back(destination);
  }

  void Serve(const StreamPtr& conn) {
    const StreamPtr unwrapped = obfs_.starts_with("http") ? HttpServerSide(conn)
                                : obfs_ == "random_head"  ? RandomHeadServerSide(conn)
                                : obfs_.starts_with("tls1")
                                    ? SsrTlsServerSide(conn, protocol_.key).value_or(nullptr)
                                    : conn;
    if (!unwrapped) return;
    const auto in = std::make_shared<BufferedConn>(unwrapped);
    const Result<MutableBytes> iv = in->Peek(iv_size_);
    if (!iv) return;
    const Result<StreamPtr> stream = SsrServerSide(cipher_->StreamConn(in), *iv, protocol_);
    if (!stream) return;
    const Result<NetAddr> destination = socks5::ReadAddr(**stream);
    if (!destination) return;
    Record(*destination);
    Echo(*stream);
  }

  // Answers from the destination itself, or from a name where the payload asks for one.
  void Answer(PacketStream& socket, const Packet& packet) {
    Buffer datagram;
    datagram.Append(packet.data.view());
    Result<Buffer> deciphered = cipher_->Unpack(std::move(datagram));
    if (!deciphered) return;
    const Result<Bytes> plain = SsrServerUnpackDatagram(protocol_, deciphered->view());
    if (!plain) return;
    ByteReader reader(*plain);
    const Result<NetAddr> destination = socks5::ReadAddr(reader);
    if (!destination) return;
    Record(*destination);
    const ByteView payload = ByteView(*plain).last(reader.remaining());
    const NetAddr source =
        AsText(payload) == "from a name" ? NetAddr::FromHost("example.com", 53) : *destination;
    // An address of no known type, where the payload asks for one.
    Bytes answer = AsText(payload) == "unreadable"
                       ? Bytes{0x09}
                       : ToBytes(Must(socks5::Addr::From(source)).bytes());
    Append(answer, payload);
    const Buffer reply = Must(cipher_->Pack({SsrServerPackDatagram(protocol_, answer)}));
    EXPECT_OK(socket.WriteTo(reply, packet.addr));
  }

  const shadowsocks::CipherPtr cipher_;
  const size_t iv_size_;
  const std::string_view obfs_;
  const SsrServerSettings protocol_;

  mutable std::mutex mutex_;
  std::vector<NetAddr> seen_;
  // One port for both, which the system's own choice for TCP need not be for UDP.
  const uint16_t port_ = FreePort();
  const TcpServer tcp_{[this](const StreamPtr& conn) { Serve(conn); }, Loopback(port_)};
  const UdpServer udp_{
      [this](PacketStream& socket, const Packet& packet) { Answer(socket, packet); },
      Loopback(port_)};
};

constexpr std::string_view kProtocols[] = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1",
                                           "auth_chain_a", "auth_chain_b"};

std::string Keys(std::string_view cipher, std::string_view password = kPassword,
                 std::string_view obfs = "plain", std::string_view protocol = "origin") {
  return fmt::format("type: ssr, cipher: {}, password: {}, obfs: {}, protocol: {}, udp: true",
                     cipher, password, obfs, protocol);
}

class SsrCipher : public testing::TestWithParam<std::string_view> {};
INSTANTIATE_TEST_SUITE_P(, SsrCipher,
                         testing::Values("none", "rc4-md5", "aes-128-ctr", "aes-256-cfb",
                                         "chacha20", "chacha20-ietf", "xchacha20", "AES-192-CTR"),
                         [](const auto& info) {
                           std::string name(info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_P(SsrCipher, CarriesStreamsAndDatagrams) {
  const SsrServer server(GetParam());
  const ProxyPtr proxy = Must(NewProxy(server.port(), Keys(GetParam())));
  const NetAddr name = NetAddr::FromHost("example.com", 443);
  const NetAddr address = Must(NetAddr::Parse("[2001:db8::1]:53"));
  EXPECT_OK(CheckTcp(*proxy, name, 1 << 20));
  EXPECT_OK(CheckUdp(*proxy, address, 3000));
  EXPECT_EQ(server.seen(), (std::vector<NetAddr>{name, address, address}));
}

TEST(Ssr, CarriesStreamsUnderEachObfuscation) {
  for (const std::string_view obfs : {"http_simple", "http_post", "random_head",
                                      "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"}) {
    for (const std::string_view cipher : {"none", "aes-128-cfb"}) {
      const SsrServer server(cipher, kPassword, obfs);
      const ProxyPtr proxy = Must(NewProxy(server.port(), Keys(cipher, kPassword, obfs)));
      const NetAddr name = NetAddr::FromHost("example.com", 443);
      EXPECT_OK(CheckTcp(*proxy, name, 1 << 20)) << obfs << " " << cipher;
      EXPECT_EQ(server.seen(), std::vector<NetAddr>{name});
    }
  }
}

// Streams under each protocol, over each obfuscation and with and without a cipher.
TEST(Ssr, CarriesStreamsUnderEachProtocol) {
  for (const std::string_view protocol : kProtocols) {
    for (const std::string_view obfs :
         {"plain", "http_simple", "random_head", "tls1.2_ticket_auth"}) {
      for (const std::string_view cipher : {"none", "chacha20-ietf"}) {
        const SsrServer server(cipher, kPassword, obfs, protocol);
        const ProxyPtr proxy =
            Must(NewProxy(server.port(), Keys(cipher, kPassword, obfs, protocol)));
        const NetAddr name = NetAddr::FromHost("example.com", 443);
        EXPECT_OK(CheckTcp(*proxy, name, 1 << 20)) << protocol << " " << obfs << " " << cipher;
        EXPECT_EQ(server.seen(), std::vector<NetAddr>{name});
      }
    }
  }
}

TEST(Ssr, CarriesDatagramsUnderEachProtocol) {
  for (const std::string_view protocol : kProtocols) {
    for (const std::string param : {"", "1234:user key"}) {
      const SsrServer server("aes-256-cfb", kPassword, "plain", protocol, param);
      const ProxyPtr proxy =
          Must(NewProxy(server.port(), Keys("aes-256-cfb", kPassword, "plain", protocol) +
                                           fmt::format(", protocol-param: '{}'", param)));
      const NetAddr target = Must(NetAddr::Parse("192.0.2.1:53"));
      EXPECT_OK(CheckTcp(*proxy, NetAddr::FromHost("example.com", 443), 100000)) << protocol;
      EXPECT_OK(CheckUdp(*proxy, target, 1000)) << protocol << " " << param;
    }
  }
}

TEST(Ssr, SendsTheDestinationFirstInTheClearWithoutACipher) {
  // Set on the server's loop; the end of the connection orders it only through the system.
  std::mutex mutex;
  Bytes first;
  const TcpServer raw([&](const StreamPtr& conn) {
    Result<Bytes> bytes = ReadBytes(*conn, 16);
    const std::lock_guard lock(mutex);
    if (bytes) first = *bytes;
  });
  const ProxyPtr proxy = Must(NewProxy(raw.port(), Keys("none")));
  const StreamPtr stream = Must(DialThrough(*proxy, NetAddr::FromHost("example.com", 443)));
  EXPECT_OK(stream->Write(AsBytes("x")));
  EXPECT_FALSE(ReadBytes(*stream, 1));  // the server closes after reading
  const std::lock_guard lock(mutex);
  EXPECT_EQ(first, Hex("03 0b 6578616d706c652e636f6d 01bb 78"));
}

TEST(Ssr, AWrongPasswordReachesNoDestination) {
  const SsrServer server("aes-128-ctr");
  const ProxyPtr proxy = Must(NewProxy(server.port(), Keys("aes-128-ctr", "other")));
  EXPECT_FALSE(CheckTcp(*proxy, NetAddr::FromHost("example.com", 443), 1000));
  for (const NetAddr& seen : server.seen()) EXPECT_NE(seen, NetAddr::FromHost("example.com", 443));
  // Without a cipher, the protocol's own checks keep a stranger out.
  for (const std::string_view protocol : kProtocols) {
    const SsrServer bare("none", kPassword, "plain", protocol);
    const ProxyPtr stranger = Must(NewProxy(bare.port(), Keys("none", "other", "plain", protocol)));
    EXPECT_FALSE(CheckTcp(*stranger, NetAddr::FromHost("example.com", 443), 1000)) << protocol;
    EXPECT_EQ(bare.seen(), std::vector<NetAddr>{}) << protocol;
  }
}

TEST(Ssr, DropsRepliesThatItCannotReadAndTakesTheNext) {
  const SsrServer server("none");
  const ProxyPtr proxy = Must(NewProxy(server.port(), Keys("none")));
  const NetAddr target = Must(NetAddr::Parse("192.0.2.1:53"));
  const PacketStreamPtr packets = Must(ListenThrough(*proxy, target));
  packets->SetReadDeadline(After(kPatience));
  for (const std::string_view payload : {"from a name", "unreadable"}) {
    EXPECT_OK(packets->WriteTo(AsBytes(payload), target));
  }
  // An empty payload still carries the destination.
  EXPECT_OK(packets->WriteTo({}, target));
  const Packet empty = Must(packets->ReadPacket());
  EXPECT_EQ(empty.data.size(), 0);
  EXPECT_EQ(empty.addr, target);
}

// Without a cipher any datagram reads as a reply, so that one is taken only from the address that
// the datagrams went to, also where the server was given by a name.
TEST(Ssr, TakesRepliesOnlyFromTheServer) {
  const PacketStreamPtr stranger = Must(ListenUdp(Loopback()));
  const UdpServer echo([&](PacketStream& socket, const Packet& packet) {
    Bytes forged = ToBytes(packet.data.view().first(7));  // the IPv4 address in front
    Append(forged, AsBytes("forged"));
    EXPECT_OK(stranger->WriteTo(forged, packet.addr));
    EXPECT_OK(socket.WriteTo(packet.data, packet.addr));
  });
  for (const std::string_view server : {"127.0.0.1", "localhost"}) {
    const ProxyPtr proxy = Must(adapter::ParseProxy(Must(ParseYaml(fmt::format(
        "{{name: out, server: {}, port: {}, {}}}", server, echo.port(), Keys("none"))))));
    const NetAddr target = Must(NetAddr::Parse("192.0.2.1:53"));
    const PacketStreamPtr packets = Must(ListenThrough(*proxy, target));
    packets->SetReadDeadline(After(kPatience));
    EXPECT_OK(packets->WriteTo(AsBytes("pong"), target));
    const Packet reply = Must(packets->ReadPacket());
    EXPECT_EQ(AsText(reply.data), "pong") << server;
    EXPECT_EQ(reply.addr, target);
  }
}

struct Refusal {
  std::string keys;
  std::string error;
};

TEST(Ssr, RefusesWhatItCannotRun) {
  const Refusal refusals[] = {
      {"cipher: NONE, obfs: plain, protocol: origin",
       "ssr 127.0.0.1:1 cipher: NONE initialize error: cipher not supported"},
      {"cipher: aes-128-gcm, obfs: plain, protocol: origin",
       "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {"cipher: none, obfs: HTTP_SIMPLE, protocol: origin",
       "ssr 127.0.0.1:1 initialize obfs error: Obfs HTTP_SIMPLE not supported"},
      {"cipher: none, obfs: tls1.2_ticket_auth, obfs-param: " + std::string(256, 'a') +
           ", protocol: origin",
       "ssr 127.0.0.1:1 initialize obfs error: tls1.2_ticket_auth host too long: " +
           std::string(256, 'a')},
      {"cipher: none, obfs: plain, protocol: auth_none",
       "ssr 127.0.0.1:1 initialize protocol error: protocol auth_none not supported"},
  };
  for (const Refusal& refusal : refusals) {
    const Result<ProxyPtr> proxy =
        NewProxy(1, fmt::format("type: ssr, password: {}, {}", kPassword, refusal.keys));
    ASSERT_FALSE(proxy) << refusal.keys;
    EXPECT_EQ(proxy.error().text(), refusal.error);
  }
}

}  // namespace
}  // namespace kestrune::test
