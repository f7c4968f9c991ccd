// The configuration text, the replay window and the obfuscated variant's packet shapes.
#include <gtest/gtest.h>

#include "core/wire/wireguard/config.h"
#include "core/wire/wireguard/obfuscation.h"
#include "core/wire/wireguard/replay.h"
#include "tests/support/result_matchers.h"

namespace kestrune::wireguard {
namespace {

using test::ErrorText;
using test::Must;

const std::string kKey(64, 'a');

TEST(Config, ReadsDeviceAndPeerLines) {
  const DeviceConfig config = Must(ParseConfig(
      "private_key=" + kKey + "\njc=4\nh1=5-9\npublic_key=" + kKey + "\npreshared_key=" + kKey +
      "\nendpoint=[2001:db8::1]:51820\nallowed_ip=10.0.0.7/8\nallowed_ip=::/0\n"
      "persistent_keepalive_interval=25\npublic_key=" +
      std::string(64, 'b') + "\nupdate_only=true\nendpoint=192.0.2.1:1\n"));
  ASSERT_TRUE(config.private_key);
  EXPECT_EQ((*config.private_key)[0], 0xaa);
  EXPECT_EQ(config.variant.size(), 2u);
  ASSERT_EQ(config.peers.size(), 2u);
  EXPECT_EQ(config.peers[0].endpoint->ToString(), "[2001:db8::1]:51820");
  ASSERT_EQ(config.peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(config.peers[0].allowed_ips[0].ToString(), "10.0.0.0/8");
  EXPECT_EQ(config.peers[0].keepalive, 25s);
  EXPECT_TRUE(config.peers[1].update_only);
  EXPECT_FALSE(config.peers[1].preshared);
}

TEST(Config, RefusesWhatItCannotTake) {
  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{
           {"private_key=abcd", "invalid private_key: a key is 64 hexadecimal digits"},
           {"jc", "invalid configuration line \"jc\""},
           {"colour=blue", "unknown device key \"colour\""},
           {"public_key=" + kKey + "\nallowed_ip=10.0.0.0/33", "invalid allowed_ip"},
           {"public_key=" + kKey + "\nendpoint=host:1", "invalid endpoint"},
           {"public_key=" + kKey + "\npersistent_keepalive_interval=70000",
            "invalid persistent_keepalive_interval: 70000"},
           {"public_key=" + kKey + "\nprivate_key=" + kKey, "unknown peer key \"private_key\""},
       }) {
    EXPECT_THAT(ErrorText(ParseConfig(c.text)), testing::StartsWith(c.error)) << c.text;
  }
}

TEST(Replay, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow window;
  constexpr uint64_t kLimit = 1'000'000;
  EXPECT_TRUE(window.Accept(0, kLimit));
  EXPECT_FALSE(window.Accept(0, kLimit));
  EXPECT_TRUE(window.Accept(5, kLimit));
  EXPECT_TRUE(window.Accept(3, kLimit));  // late, but new
  EXPECT_FALSE(window.Accept(3, kLimit));
  EXPECT_TRUE(window.Accept(20000, kLimit));
  EXPECT_FALSE(window.Accept(20000 - ReplayWindow::kWindowSize - 1, kLimit));
  EXPECT_TRUE(window.Accept(20000 - ReplayWindow::kWindowSize + 1, kLimit));
  EXPECT_FALSE(window.Accept(kLimit, kLimit));
  // A jump past the whole ring forgets what it held.
  EXPECT_TRUE(window.Accept(20000 + 64 * 200, kLimit));
  EXPECT_TRUE(window.Accept(20000 + 64 * 200 - 1, kLimit));
}

Obfuscation Configured(std::vector<std::pair<std::string, std::string>> keys) {
  Obfuscation obfuscation;
  for (const auto& [key, value] : keys) EXPECT_TRUE(Must(obfuscation.Set(key, value))) << key;
  EXPECT_OK(obfuscation.Validate(5s));
  return obfuscation;
}

TEST(Obfuscation, PreludeHoldsSignaturesThenJunkOfTheGivenSizes) {
  Obfuscation obfuscation = Configured({{"jc", "3"},
                                        {"jmin", "40"},
                                        {"jmax", "50"},
                                        {"i1", "<b 0xc0ffee><r 4><rd 3><rc 2><t><c>"},
                                        {"i3", "<b 0x1>"},
                                        {"j1", "<r 7>"},
                                        {"itime", "60"}});
  const TimePoint start = Now();
  const std::vector<Bytes> first = obfuscation.Signatures(start, 9);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].size(), 3u + 4 + 3 + 2 + 4 + 8);
  EXPECT_EQ(Bytes(first[0].begin(), first[0].begin() + 3), (Bytes{0xc0, 0xff, 0xee}));
  for (size_t i = 7; i < 10; ++i) EXPECT_TRUE(std::isdigit(first[0][i])) << i;
  for (size_t i = 10; i < 12; ++i) EXPECT_TRUE(std::isalpha(first[0][i])) << i;
  EXPECT_EQ(LoadBigEndian<uint64_t>(ByteView(first[0]).subspan(16)), 9u);
  EXPECT_EQ(first[1], Bytes{0x01});
  EXPECT_EQ(first[2].size(), 7u);
  const Junk junk = obfuscation.junk();
  EXPECT_EQ(junk.count, 3u);
  Bytes datagram;
  for (int i = 0; i < 100; ++i) {
    EXPECT_GE(junk.Make(datagram).size(), 40u);
    EXPECT_LT(datagram.size(), 50u);
  }
  EXPECT_EQ((Junk{.count = 1, .min_size = 9, .max_size = 9}.Make(datagram).size()), 9u);
  // Within the interval only the junk goes again.
  EXPECT_EQ(obfuscation.Signatures(start + 30s, 0).size(), 0u);
  EXPECT_EQ(obfuscation.Signatures(start + 61s, 0).size(), 3u);
}

TEST(Obfuscation, ClassifiesByPrefixedSizeAndHeaderRange) {
  const Obfuscation obfuscation = Configured({{"s1", "10"},
                                              {"s2", "20"},
                                              {"s4", "5"},
                                              {"h1", "100-200"},
                                              {"h2", "300"},
                                              {"h3", "400"},
                                              {"h4", "500-600"}});
  const auto datagram = [](size_t prefix, size_t size, uint32_t word) {
    Bytes bytes(prefix + size, 0xee);
    StoreLittleEndian<uint32_t>(MutableBytes(bytes).subspan(prefix), word);
    return bytes;
  };
  struct Case {
    Bytes datagram;
    std::optional<MessageType> type;
  };
  for (const Case& c : std::vector<Case>{
           {datagram(10, 148, 150), kInitiation},
           {datagram(10, 148, 250), std::nullopt},
           {datagram(0, 148, 1), std::nullopt},
           {datagram(20, 92, 300), kResponse},
           {datagram(0, 64, 400), kCookieReply},
           {datagram(5, 32, 555), kTransport},
           {datagram(5, 1400, 600), kTransport},
           {datagram(5, 31, 555), std::nullopt},
       }) {
    const std::optional<DatagramKind> kind = obfuscation.Classify(c.datagram);
    ASSERT_EQ(kind.has_value(), c.type.has_value()) << c.datagram.size();
    if (kind) {
      EXPECT_EQ(kind->type, *c.type);
    }
  }
  for (int i = 0; i < 50; ++i) {
    const uint32_t word = obfuscation.Header(kTransport);
    EXPECT_TRUE(word >= 500 && word <= 600) << word;
  }
}

TEST(Obfuscation, RefusesBadSettings) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{{"h1", "5-9"}, {"h2", "9"}}, "h1 and h2 overlap"},
           {{{"h3", "2"}}, "h2 and h3 overlap"},
           {{{"jmin", "9"}, {"jmax", "8"}}, "jmin 9 is above jmax 8"},
           {{{"jmax", "65535"}}, "jmax 65535 is not below the largest datagram, 65535 bytes"},
           {{{"jc", "5000001"}}, "jc 5000001 is more junk than a handshake can send in 5000 ms"},
           {{{"h1", "9-5"}}, "invalid h1: 9-5"},
           {{{"s1", "-1"}}, "invalid s1: -1"},
           {{{"i1", "<x 1>"}}, "invalid i1: unsupported tag <x 1>"},
           {{{"i2", "<b 0xzz>"}}, "invalid i2: invalid <b> bytes"},
           {{{"i1", "<r 70000>"}}, "invalid i1: invalid <r> length: 70000"},
           {{{"i1", "<r 8"}}, "invalid i1: unclosed tag"},
       }) {
    Obfuscation obfuscation;
    Status status;
    for (const auto& [key, value] : c.keys) {
      const Result<bool> taken = obfuscation.Set(key, value);
      if (!taken) status = Fail(taken.error());
    }
    if (status) status = obfuscation.Validate(5s);
    EXPECT_THAT(ErrorText(status), testing::StartsWith(c.error));
  }
  EXPECT_FALSE(Must(Obfuscation().Set("mtu", "1")));
}

}  // namespace
}  // namespace kestrune::wireguard
