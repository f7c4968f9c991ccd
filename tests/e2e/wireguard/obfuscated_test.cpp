// Our WireGuard adapter against our own device as the server, on loopback, with every datagram
// that reaches the server looked at: the obfuscated variant's shapes, and the reserved bytes.
#include <gtest/gtest.h>

#include <thread>

#include "base/yaml.h"
#include "core/Corvane/adapter/outbound/wireguard.h"
#include "core/Corvane/adapter/parser.h"
#include "core/wire/crypto/aead.h"
#include "platform/random.h"
#include "tests/e2e/wireguard/echo_server.h"
#include "tests/support/hex.h"
#include "tests/support/protocols/rig.h"

namespace kestrune::test {
namespace {

TEST(Obfuscated, CarriesTrafficInTheShapesThatTheSettingsGive) {
  const Server server;
  const ProxyPtr proxy = Must(adapter::ParseProxy(Must(ParseYaml(fmt::format(
      "{{name: awg, type: wireguard, server: 127.0.0.1, port: {}, ip: 192.0.2.2, udp: true, "
      "private-key: '{}', public-key: '{}', amnezia-wg-option: {{jc: 3, jmin: 40, jmax: 70, "
      "s1: 15, s2: 25, s4: 7, h1: 1000-1999, h2: '2000', h3: '3000', h4: 4000-4999, "
      "i1: '<b 0xfeed><r 10>', i2: '<t>'}}}}",
      server.port(), server.client_private, server.server_public)))));
  const NetAddr target = *NetAddr::Parse("198.51.100.9:7");
  EXPECT_OK(CheckTcp(*proxy, target, 2 << 20));
  EXPECT_OK(CheckUdp(*proxy, target, 1200));

  const std::vector<Recorder::Seen> seen = server.recorder->seen();
  ASSERT_GE(seen.size(), 6u);
  // Before the initiation: the two signature packets, then three of junk.
  EXPECT_EQ(seen[0].size, 12u);
  EXPECT_EQ(Bytes(seen[0].head.begin(), seen[0].head.begin() + 2), (Bytes{0xfe, 0xed}));
  EXPECT_EQ(seen[1].size, 4u);
  // <t>: the time in seconds, in four bytes, big-endian.
  EXPECT_LE(std::abs(int64_t{LoadBigEndian<uint32_t>(seen[1].head)} -
                     std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())),
            60);
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_GE(seen[i].size, 40u);
    EXPECT_LT(seen[i].size, 70u);
  }
  EXPECT_EQ(seen[5].size, 15u + kInitiationSize);
  const uint32_t first = LoadLittleEndian<uint32_t>(ByteView(seen[5].head).subspan(15));
  EXPECT_TRUE(first >= 1000 && first <= 1999) << first;
  size_t transport = 0;
  for (size_t i = 6; i < seen.size(); ++i) {
    const uint32_t word = LoadLittleEndian<uint32_t>(ByteView(seen[i].head).subspan(7));
    EXPECT_GE(seen[i].size, 7u + kMinTransportSize) << i;
    EXPECT_TRUE(word >= 4000 && word <= 4999) << i << ": " << word;
    ++transport;
  }
  EXPECT_GT(transport, 100u);
  proxy->Close();
}

// An initiation laid out by hand apart from this code: the Noise handshake of fixed keys (initiator
// 01..01, responder 02..02, ephemeral 03..03, sender index 0x11223344), 15 bytes a0..ae before it,
// h1 in the place of the type as a little-endian word, and mac1 over the message that carries it.
// Our device takes it, and answers with s2 bytes and then a response that carries h2 and the
// initiator's index, and a mac1 keyed for the initiator.
TEST(Obfuscated, AnswersAnInitiationLaidOutByHandInTheShapeTheSettingsGive) {
  const PacketStreamPtr socket = Must(ListenUdp(Loopback()));
  const DevicePtr device =
      Device::New({.open_socket = [socket](const Context&, const AddrPort&,
                                           uint16_t) -> Result<PacketStreamPtr> { return socket; },
                   .obfuscated = true});
  ASSERT_OK(device->SetConfig(
      "private_key=" + HexEncode(Bytes(32, 0x02)) +
      "\ns1=15\ns2=25\nh1=1000-1999\nh2=2000\nh3=3000\nh4=4000-4999\n"
      "public_key=a4e09292b651c278b9772c569f5fa9bb13d906b46ab68c9df9dc2b4409f8a209\n"
      "allowed_ip=192.0.2.2/32\n"));
  const Bytes initiation =
      Hex("a0a1a2a3a4a5a6a7a8a9aaabacadae"
          "dc050000 44332211"
          "5dfedd3b6bd47f6fa28ee15d969d5bb0ea53774d488bdaf9df1c6e0124b3ef22"
          "0a26599fb2188bb723276fc173af67616c817fc32fd04d686d87ec152fac10ee"
          "d2bda3bb3b6f1eded6977684082284d8"
          "17fb46b3a99b6be3bd273ed6533c68635663c21c99296e34deaf1c8f"
          "7aef9a1705bde50c952fcc97c8d96e91 00000000000000000000000000000000");
  const PacketStreamPtr peer = Must(ListenUdp(Loopback()));
  ASSERT_OK(peer->WriteTo(initiation, socket->LocalAddr()));
  peer->SetReadDeadline(After(5s));
  const Packet answer = Must(peer->ReadPacket());
  ASSERT_EQ(answer.data.size(), 25u + kResponseSize);
  const ByteView response = answer.data.view().subspan(25);
  EXPECT_EQ(LoadLittleEndian<uint32_t>(response), 2000u);
  EXPECT_EQ(HexEncode(response.subspan(8, 4)), "44332211");
  const Bytes mac1_key = Hex("4eab1a9a52e354df2af5c3a817ce499517bb6d63c7dc53c16f9e7d1a0f5c9d5f");
  const MacBytes mac1 = Mac(mac1_key, {response.first(60)});
  EXPECT_EQ(HexEncode(response.subspan(60, 16)), HexEncode(mac1));
  device->Close();
}

TEST(Reserved, GoInEveryMessageAndAreClearedOnArrival) {
  const Server server(false);
  const ProxyPtr proxy = Must(adapter::ParseProxy(Must(ParseYaml(
      fmt::format("{{name: wg, type: wireguard, server: 127.0.0.1, port: {}, ip: 192.0.2.2, "
                  "private-key: '{}', public-key: '{}', reserved: [1, 2, 3]}}",
                  server.port(), server.client_private, server.server_public)))));
  EXPECT_OK(CheckTcp(*proxy, *NetAddr::Parse("198.51.100.9:7"), 256 << 10));
  const std::vector<Recorder::Seen> seen = server.recorder->seen();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].size, kInitiationSize);
  for (const Recorder::Seen& datagram : seen) {
    EXPECT_EQ(Bytes(datagram.head.begin(), datagram.head.begin() + 4),
              (Bytes{uint8_t(datagram.head[0]), 1, 2, 3}));
  }
  proxy->Close();
}

// What a peer under load answers a handshake message with: `cookie`, sealed under the key that
// the sender's public key gives, for the mac1 of the message.
Bytes CookieReply(ByteView answered, const Key& sender_public, const MacBytes& cookie) {
  Bytes reply(kCookieReplySize);
  reply[0] = kCookieReply;
  CopyBytes(MutableBytes(reply).subspan(4, 4), answered.subspan(4, 4));
  platform::FillRandom(MutableBytes(reply).subspan(8, 24));
  crypto::Aead aead = Must(crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305,
                                             Hash({AsBytes("cookie--"), sender_public})));
  aead.Seal(MutableBytes(reply).subspan(32), ByteView(reply).subspan(8, 24), cookie,
            answered.subspan(answered.size() - 32, 16));
  return reply;
}

// A server under load answers the first initiation with a cookie, and takes the next only when
// its mac2 is made with that cookie.
TEST(Cookies, TheNextInitiationCarriesTheCookie) {
  outbound::SetWireGuardTimingsForTesting(Timings{.rekey_timeout = 300ms, .jitter = 10ms});
  const PacketStreamPtr socket = Must(ListenUdp(Loopback()));
  const Key server_key = GeneratePrivateKey();
  const Key server_public = PublicKeyOf(server_key);
  const ProxyPtr proxy = Must(adapter::ParseProxy(Must(ParseYaml(
      fmt::format("{{name: wg, type: wireguard, server: 127.0.0.1, port: {}, ip: 192.0.2.2, "
                  "private-key: '{}', public-key: '{}'}}",
                  socket->LocalAddr().port(), Base64Encode(GeneratePrivateKey()),
                  Base64Encode(server_public))))));
  std::thread dial([&] {
    Metadata metadata{.dst_ip = IpAddr::V4(198, 51, 100, 9), .dst_port = 7};
    (void)proxy->DialContext(Context().WithTimeout(2s), metadata);
  });
  socket->SetReadDeadline(After(5s));
  const Packet first = Must(socket->ReadPacket());
  ASSERT_EQ(first.data.size(), kInitiationSize);
  EXPECT_EQ(Bytes(first.data.begin() + 132, first.data.end()), Bytes(16, 0));
  const MacBytes cookie = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_OK(socket->WriteTo(CookieReply(first.data.view(), server_public, cookie), first.addr));
  const Packet second = Must(socket->ReadPacket());
  ASSERT_EQ(second.data.size(), kInitiationSize);
  const MacBytes mac2 = Mac(cookie, {second.data.view().first(132)});
  EXPECT_EQ(Bytes(second.data.begin() + 132, second.data.end()), Bytes(mac2.begin(), mac2.end()));
  dial.join();
  proxy->Close();
  outbound::SetWireGuardTimingsForTesting(std::nullopt);
}

// A peer under load that starts a handshake itself answers our response with a cookie, and takes
// our next response only when its mac2 is made with that cookie.
TEST(Cookies, TheNextResponseCarriesTheCookie) {
  const PacketStreamPtr socket = Must(ListenUdp(Loopback()));
  const DevicePtr device = Device::New(
      {.open_socket = [socket](const Context&, const AddrPort&,
                               uint16_t) -> Result<PacketStreamPtr> { return socket; }});
  const Key device_key = GeneratePrivateKey();
  const Identity peer = MakeIdentity(GeneratePrivateKey());
  ASSERT_OK(device->SetConfig("private_key=" + HexEncode(device_key) + "\npublic_key=" +
                              HexEncode(peer.public_key) + "\nallowed_ip=192.0.2.2/32\n"));
  const RemoteKeys to_device = MakeRemoteKeys(peer, PublicKeyOf(device_key), {});
  const PacketStreamPtr wire = Must(ListenUdp(Loopback()));
  wire->SetReadDeadline(After(5s));
  const auto answer = [&](uint32_t index) {
    HandshakeState state;
    auto initiation = Must(CreateInitiation(peer, to_device, kInitiation, index, Now64N(), state));
    WriteMacs(initiation, to_device.mac1_key, std::nullopt);
    EXPECT_OK(wire->WriteTo(initiation, socket->LocalAddr()));
    return Must(wire->ReadPacket());
  };

  const Packet first = answer(1);
  ASSERT_EQ(first.data.size(), kResponseSize);
  const MacBytes cookie = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  ASSERT_OK(wire->WriteTo(CookieReply(first.data.view(), peer.public_key, cookie), first.addr));
  // Past the spacing that a responder keeps between the initiations it takes from one peer.
  std::this_thread::sleep_for(100ms);
  const Packet second = answer(2);
  ASSERT_EQ(second.data.size(), kResponseSize);
  const MacBytes mac2 = Mac(cookie, {second.data.view().first(76)});
  EXPECT_EQ(Bytes(second.data.begin() + 76, second.data.end()), Bytes(mac2.begin(), mac2.end()));
  device->Close();
}

TEST(Obfuscated, RefusesSettingsThatWouldBreakTheConfiguration) {
  const Server server;
  struct Case {
    std::string option, error;
  };
  for (const Case& c : std::vector<Case>{
           {"{h1: \"1\\npublic_key=00\"}", "invalid amnezia-wg-option h1: a line break"},
           {"{i1: \"<r 1>\\r\\nlisten_port=1\"}", "invalid amnezia-wg-option i1: a line break"},
           {"{jc: 1062073247}",
            "invalid amnezia-wg-option: jc 1062073247 is more junk than a handshake can send in "
            "5000 ms"},
           {"{jmax: 65535}",
            "invalid amnezia-wg-option: jmax 65535 is not below the largest datagram, 65535 bytes"},
       }) {
    const Result<ProxyPtr> proxy = adapter::ParseProxy(Must(ParseYaml(
        fmt::format("{{name: awg, type: wireguard, server: 127.0.0.1, port: 1, ip: 192.0.2.2, "
                    "private-key: '{}', public-key: '{}', amnezia-wg-option: {}}}",
                    server.client_private, server.server_public, c.option))));
    EXPECT_EQ(ErrorText(proxy), c.error);
  }
}

}  // namespace
}  // namespace kestrune::test
