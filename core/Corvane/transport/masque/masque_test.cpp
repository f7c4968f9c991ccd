#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/Corvane/transport/masque/connect_ip.h"
#include "core/Corvane/transport/masque/l4_client.h"
#include "core/Corvane/transport/masque/tls.h"
#include "core/runtime/channel.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/task.h"
#include "core/wire/http3/capsule.h"
#include "core/wire/ipstack/device.h"
#include "core/wire/ipstack/packet.h"
#include "core/wire/quic/endpoint.h"
#include "tests/support/hex.h"
#include "tests/support/masque/service.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::masque {
namespace {

using test::ErrorText;
using test::Must;

Bytes Ipv4(uint8_t ttl, size_t options = 0, size_t payload = 8) {
  Bytes packet(20 + options + payload, 0);
  packet[0] = uint8_t(0x40 | (5 + options / 4));
  StoreBigEndian<uint16_t>(MutableBytes(packet).subspan(2), uint16_t(packet.size()));
  packet[8] = ttl;
  packet[9] = 17;
  packet[12] = 192, packet[15] = 1, packet[16] = 198, packet[19] = 2;
  for (size_t i = 0; i < options; ++i) packet[20 + i] = uint8_t(i + 1);
  return packet;
}

bool HeaderSumsToZero(ByteView packet) {
  const size_t header = size_t{packet[0] & 0x0fu} * 4;
  return ipstack::ChecksumFinish(ipstack::ChecksumAdd(0, packet.first(header))) == 0;
}

TEST(ComposeDatagram, LowersTheTtlAndSumsTheWholeHeader) {
  for (const size_t options : {size_t{0}, size_t{8}}) {
    Bytes packet = Ipv4(2, options);
    ASSERT_OK(ComposeDatagram(packet));
    EXPECT_EQ(packet[8], 1);
    EXPECT_TRUE(HeaderSumsToZero(packet)) << options;
  }
  Bytes v6(40, 0);
  v6[0] = 0x60, v6[7] = 64;
  ASSERT_OK(ComposeDatagram(v6));
  EXPECT_EQ(v6[7], 63);
}

TEST(ComposeDatagram, RefusesWhatCantBeCarried) {
  Bytes last_hop = Ipv4(1);
  Bytes short_v6(39, 0);
  short_v6[0] = 0x60;
  Bytes version5 = Ipv4(64);
  version5[0] = 0x55;
  // A header length that claims more than there is must not be summed past the end.
  Bytes claims_more = Ipv4(64, 0, 0);
  claims_more[0] = 0x4f;
  const struct {
    Bytes packet;
    std::string error;
  } cases[] = {
      {last_hop, "connect-ip: datagram TTL too small: 1"},
      {Bytes(19, 0x45), "connect-ip: IPv4 packet too short"},
      {short_v6, "connect-ip: IPv6 packet too short"},
      {version5, "connect-ip: unknown IP versions: 5"},
      {claims_more, "connect-ip: invalid IPv4 header length: 60"},
  };
  for (auto c : cases) EXPECT_EQ(ErrorText(ComposeDatagram(c.packet)), c.error);
  EXPECT_OK(ComposeDatagram({}));
}

TEST(CheckIncoming, DropsWhatIsNoIpPacket) {
  EXPECT_EQ(ErrorText(CheckIncoming({})), "connect-ip: empty packet");
  EXPECT_EQ(ErrorText(CheckIncoming(Bytes(19, 0x45))), "connect-ip: malformed datagram: too short");
  EXPECT_EQ(ErrorText(CheckIncoming(Bytes(40, 0x50))), "connect-ip: unknown IP versions: 5");
  EXPECT_OK(CheckIncoming(Ipv4(64)));
}

TEST(ParseUriTemplate, TakesNoVariables) {
  EXPECT_EQ(ErrorText(ParseUriTemplate("https://example.com/{target}/{ipproto}/")),
            "connect-ip: IP flow forwarding not supported");
  const Url url = Must(ParseUriTemplate("https://example.com/masque/ip/*/*/"));
  EXPECT_EQ(url.host, "example.com");
  EXPECT_EQ(url.RequestUri(), "/masque/ip/*/*/");
}

TEST(TooBigAnswer, QuotesTheIpv6PacketWithinTheSmallestMtu) {
  const Buffer big = ipstack::BuildUdp({IpAddr::ParseOrNone("fd00::2"), 5},
                                       {IpAddr::ParseOrNone("2001:db8::1"), 53}, Bytes(3000, 7));
  const Buffer answer = Must(TooBigAnswer(big, 1400));
  EXPECT_EQ(answer.size(), 1280u);
  const ipstack::IpPacket icmp = Must(ipstack::ParseIp(answer));
  EXPECT_EQ(icmp.protocol, ipstack::kProtocolIcmp6);
  EXPECT_EQ(icmp.destination, IpAddr::ParseOrNone("fd00::2"));
  EXPECT_EQ(icmp.payload[0], 2);
  EXPECT_EQ(LoadBigEndian<uint32_t>(icmp.payload.subspan(4)), 1400u);
}

using Key = test::AccountKey;

TEST(Keys, TheServerKeyMustBeEcdsaAndPinned) {
  const Key ours;
  const Key theirs;
  const tls::PrivateKey account = Must(ParseAccountKey(ours.private_der));
  EXPECT_OK(ParseServerKey(theirs.public_der));
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(ed, &der);
  const Bytes ed_public(der, der + size);
  OPENSSL_free(der);
  EVP_PKEY_free(ed);
  EXPECT_EQ(ErrorText(ParseServerKey(ed_public)), "failed to assert public key as ECDSA");
  EXPECT_FALSE(ParseAccountKey(Bytes(10, 1)));

  const tls::KeyPair pair = Must(GenerateCert(account, std::chrono::system_clock::now()));
  EXPECT_OK(CheckServerKeys(pair.chain, ours.public_der));
  EXPECT_EQ(ErrorText(CheckServerKeys(pair.chain, theirs.public_der)),
            "x509: no valid chains built: remote endpoint has a different public key than what we "
            "trust");
}

TEST(Keys, TheClientCertificateIsRenewedBeforeItExpires) {
  const Key ours;
  const tls::PrivateKey account = Must(ParseAccountKey(ours.private_der));
  auto now = std::make_shared<tls::WallTime>(std::chrono::system_clock::now());
  const tls::ClientConfig config = Must(
      PrepareTlsConfig(account, ours.public_der, "example.com", false, [now] { return *now; }));
  EXPECT_EQ(config.alpn, std::vector<std::string>{"h3"});
  const Bytes first = Must(config.certificate()).chain.front().Der();
  *now += std::chrono::hours(1);
  EXPECT_EQ(Must(config.certificate()).chain.front().Der(), first);
  // Within an hour of the end of its 24, a new one is made.
  *now += std::chrono::hours(22) + std::chrono::minutes(30);
  EXPECT_NE(Must(config.certificate()).chain.front().Der(), first);
}

// A shared connection that has ended, as one the service closed or that went idle, is dialled
// again for the next stream rather than failing it.
TEST(L4Client, DialsAgainForTheNextStreamOnceItsConnectionHasEnded) {
  const Key account;
  const test::MasqueService service(
      ipstack::MakeDevicePair().first,
      [](const Context&, const AddrPort&) -> Result<StreamPtr> {
        auto [ours, theirs] = Pipe();
        (void)Spawn([theirs] { test::Echo(theirs); });
        return ours;
      },
      account.public_der);
  const tls::ClientConfig tls = Must(PrepareTlsConfig(Must(ParseAccountKey(account.private_der)),
                                                      service.server_key(), "masque.test", false));
  std::vector<quic::ConnectionPtr> dialled;
  L4Client client(
      [&](const Context& ctx) -> Result<quic::ConnectionPtr> {
        quic::ConnectionPtr connection = TRY(quic::Dial(ctx, TRY(ListenUdp(test::Loopback())),
                                                        test::Loopback(service.port()), tls, {}));
        dialled.push_back(connection);
        return connection;
      },
      Context());
  const Context ctx = Context().WithTimeout(std::chrono::seconds(5));
  const StreamPtr first = Must(client.DialContext(ctx, "192.0.2.1:80"));
  EXPECT_OK(test::CheckEcho(*first, 1000));
  first->Close();
  dialled.back()->CloseWithError(0, "gone");
  const StreamPtr second = Must(client.DialContext(ctx, "192.0.2.1:80"));
  EXPECT_OK(test::CheckEcho(*second, 1000));
  second->Close();
  EXPECT_EQ(dialled.size(), 2u);
}

// A service whose connections each go to one end of a TCP pair, the other end of which it hands
// to `far`, and a client of it.
struct PairService {
  const Key account;
  Channel<StreamPtr> far{1};
  const test::MasqueService service{ipstack::MakeDevicePair().first,
                                    [this](const Context&, const AddrPort&) -> Result<StreamPtr> {
                                      auto [near, their] = test::TcpPair();
                                      (void)far.TrySend(their);
                                      return near;
                                    },
                                    account.public_der};
  const tls::ClientConfig tls = Must(PrepareTlsConfig(Must(ParseAccountKey(account.private_der)),
                                                      service.server_key(), "masque.test", false));
  L4Client client{[this](const Context& ctx) -> Result<quic::ConnectionPtr> {
                    return quic::Dial(ctx, TRY(ListenUdp(test::Loopback())),
                                      test::Loopback(service.port()), tls, {});
                  },
                  Context()};
};

// A stream ends at the far end of the service's connection as it was ended, and that connection's
// end comes back so: a FIN as the end, an abort as a reset.
TEST(L4Client, EndsCrossTheServiceAsTheyWereMade) {
  PairService pair;
  const Context ctx = Context().WithTimeout(std::chrono::seconds(5));
  EXPECT_OK(test::CheckEndsCrossEitherWay(
      [&] { return pair.client.DialContext(ctx, "192.0.2.1:80"); }, pair.far));
}

// A flow whose reader has stopped, as a paused download's, holds no other flow of the service's
// connection back, either way.
TEST(L4Client, AStreamThatIsNotReadHoldsNoOther) {
  PairService pair;
  const Context ctx = Context().WithTimeout(std::chrono::seconds(20));
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    EXPECT_OK(test::CheckPausedStreamHoldsNoOther(
        [&] { return pair.client.DialContext(ctx, "192.0.2.1:80"); }, pair.far, download, 1 << 20,
        std::chrono::seconds(10)));
  }
}

}  // namespace

// Capsules longer and shorter than a read, in reads of any size: each whole, with its type, and
// an end within one is no clean end.
TEST(CapsuleReader, GivesEachCapsuleWholeHoweverTheStreamIsCut) {
  const Bytes route = test::PatternBytes(20000);  // more than is read ahead at once
  const Bytes packet = Ipv4(64, 0, 1260);
  Bytes wire = http3::EncodeCapsule(2, route);
  Append(wire, http3::EncodeCapsule(http3::kDatagramCapsule, packet));
  Append(wire, http3::EncodeCapsule(http3::kDatagramCapsule, {}));
  for (const size_t max_read : {size_t{1}, size_t{7}, size_t{1500}, test::kNever}) {
    CapsuleReader reader(
        test::WithFaults(std::make_shared<test::ScriptedStream>(wire), {.max_read = max_read}));
    const CapsuleReader::Capsule first = Must(reader.Next());
    EXPECT_EQ(first.type, 2u);
    EXPECT_EQ(ToBytes(first.value.view()), route) << max_read;
    const CapsuleReader::Capsule second = Must(reader.Next());
    EXPECT_EQ(second.type, http3::kDatagramCapsule);
    EXPECT_EQ(ToBytes(second.value.view()), packet) << max_read;
    EXPECT_TRUE(Must(reader.Next()).value.empty());
    EXPECT_TRUE(reader.Next().error().Is(kErrEof)) << max_read;
  }
  const size_t second_at = 1 + 4 + route.size();  // where the second capsule starts
  for (const size_t cut : {size_t{1}, size_t{3}, size_t{9000}, second_at + 1, second_at + 700}) {
    CapsuleReader reader(
        test::WithFaults(std::make_shared<test::ScriptedStream>(wire), {.cut_at = cut}));
    Result<CapsuleReader::Capsule> read = reader.Next();
    if (cut > second_at) read = reader.Next();
    EXPECT_EQ(ErrorText(read), "connect-ip: capsule cut short") << cut;
  }
  const Bytes too_long = http3::EncodeCapsule(http3::kDatagramCapsule, Bytes(70000));
  CapsuleReader reader(std::make_shared<test::ScriptedStream>(too_long));
  EXPECT_EQ(ErrorText(reader.Next()), "connect-ip: malformed capsule");
}

// What was read ahead is given without a read, a capsule at a time, up to the first that is not
// all there; that one and the rest come from Next as before.
TEST(CapsuleReader, GivesWhatWasReadAheadWithoutReading) {
  const Bytes packet = Ipv4(64, 0, 1260);
  Bytes wire;
  for (int i = 0; i < 3; ++i) Append(wire, http3::EncodeCapsule(http3::kDatagramCapsule, packet));
  const size_t capsule = wire.size() / 3;
  CapsuleReader reader(test::WithFaults(std::make_shared<test::ScriptedStream>(wire),
                                        {.max_read = capsule * 2 + 3}));
  EXPECT_FALSE(reader.NextReadAhead());
  EXPECT_EQ(ToBytes(Must(reader.Next()).value.view()), packet);
  const std::optional<CapsuleReader::Capsule> second = reader.NextReadAhead();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, http3::kDatagramCapsule);
  EXPECT_EQ(ToBytes(second->value.view()), packet);
  EXPECT_FALSE(reader.NextReadAhead());  // three bytes of the third
  EXPECT_EQ(ToBytes(Must(reader.Next()).value.view()), packet);
  EXPECT_FALSE(reader.NextReadAhead());
  EXPECT_TRUE(reader.Next().error().Is(kErrEof));
}

}  // namespace kestrune::masque
