#include "core/Corvane/transport/openvpn/push_reply.h"

#include "base/text.h"
#include "tests/support/result_matchers.h"

namespace kestrune::openvpn {
namespace {

using test::ErrorText;
using test::Must;
using namespace std::literals;

std::string Prefixes(const std::vector<IpPrefix>& prefixes) {
  std::vector<std::string> texts;
  for (const IpPrefix& prefix : prefixes) texts.push_back(prefix.ToString());
  return Join(texts, " ");
}

TEST(PushReply, ReadsTheOptions) {
  const PushReply reply = Must(ParsePushReply(
      "PUSH_REPLY,route 10.9.0.0 255.255.255.0,ifconfig 10.8.0.6 10.8.0.5,peer-id 3,cipher "
      "AES-256-GCM,dhcp-option DNS 10.8.0.1,dhcp-option dns 10.8.0.2,dhcp-option DOMAIN x,"
      "route 10.9.0.0 255.0.255.0,route 10.7.0.0,data-ciphers "
      "AES-256-GCM:AES-128-GCM: CHACHA20-POLY1305,block-ipv6,ping 10\0\0"sv));
  EXPECT_EQ(Prefixes(reply.prefixes), "10.8.0.6/32");
  EXPECT_EQ(Prefixes(reply.routes), "10.9.0.0/24");
  EXPECT_EQ(reply.peer_id, 3);
  EXPECT_EQ(reply.cipher, "AES-256-GCM");
  ASSERT_EQ(reply.dns.size(), 1);
  EXPECT_EQ(reply.dns[0].ToString(), "10.8.0.1");
  EXPECT_EQ(reply.data_ciphers, (std::vector<std::string>{"AES-256-GCM", "AES-128-GCM"}));
  EXPECT_TRUE(reply.block_ipv6);
  EXPECT_FALSE(reply.redirect);
  EXPECT_FALSE(reply.raw.ends_with('\0'));

  const PushReply plain = Must(ParsePushReply("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0"));
  EXPECT_EQ(Prefixes(plain.prefixes), "10.8.0.2/24");
  EXPECT_EQ(plain.peer_id, 0xffffff);
  EXPECT_TRUE(plain.cipher.empty());
  EXPECT_EQ(Prefixes(Must(ParsePushReply("PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.252")).prefixes),
            "10.8.0.6/30");
  EXPECT_EQ(
      Prefixes(Must(ParsePushReply("PUSH_REPLY,ifconfig-ipv6 fd00::1000/64 fd00::1")).prefixes),
      "fd00::1000/64");
  EXPECT_EQ(Must(ParsePushReply("PUSH_REPLY,ifconfig 10.8.0.2 10.8.0.1,peer-id 16777215")).peer_id,
            0xffffff);
}

TEST(PushReply, RefusesMalformedOptions) {
  const struct {
    std::string message;
    std::string error;
  } rows[] = {
      {"PUSH_REQUEST", "unexpected openvpn push message \"PUSH_REQUEST\""},
      {"PUSH_REPLY,route 10.0.0.0 255.0.0.0", "openvpn push reply missing ifconfig address"},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 16777216",
       "parse pushed peer-id \"16777216\": value out of range"},
      {"PUSH_REPLY,ifconfig fd00::1 255.255.255.0",
       "openvpn ifconfig requires ipv4 address and mask"},
      {"PUSH_REPLY,ifconfig-ipv6 fd00::1",
       "parse pushed ipv6 address \"fd00::1\": "
       "netip.ParsePrefix(\"fd00::1\"): no '/'"},
  };
  for (const auto& row : rows) EXPECT_EQ(ErrorText(ParsePushReply(row.message)), row.error);
  EXPECT_TRUE(Contains(ErrorText(ParsePushReply("PUSH_REPLY,ifconfig x 255.0.0.0")),
                       "parse pushed ipv4 address \"x\": "));
}

TEST(PushReply, ReadsMasks) {
  EXPECT_EQ(IPv4MaskSize(IpAddr::V4(255, 255, 255, 0)), 24);
  EXPECT_EQ(IPv4MaskSize(IpAddr::V4(0, 0, 0, 0)), 0);
  EXPECT_EQ(IPv4MaskSize(IpAddr::V4(255, 255, 255, 255)), 32);
  EXPECT_EQ(IPv4MaskSize(IpAddr::V4(255, 0, 255, 0)), std::nullopt);
  EXPECT_EQ(ErrorText(ParseIPv4Route("10.0.0.0", "255.0.255.0")),
            "invalid route mask \"255.0.255.0\"");
}

}  // namespace
}  // namespace kestrune::openvpn
