// The options that the server pushes after the key exchange, as one text message: what the client
// takes from them, and which malformed ones fail the whole reply.
#pragma once

#include <string>
#include <vector>

#include "base/address.h"
#include "base/result.h"

namespace kestrune::openvpn {

struct PushReply {
  std::string raw;                 // without trailing zero bytes
  std::vector<IpPrefix> prefixes;  // the interface's addresses, host bits kept
  std::vector<IpPrefix> routes;
  std::vector<IpAddr> dns;
  uint32_t peer_id = 0xffffff;  // 0xffffff when none was pushed
  bool redirect = false;
  bool block_ipv6 = false;
  std::vector<std::string> data_ciphers;
  std::string cipher;
};

Result<PushReply> ParsePushReply(std::string_view message);
std::vector<std::string_view> SplitPushOptions(std::string_view message);
// The second argument is a netmask, or the address of the peer when it is none.
Result<IpPrefix> ParseIPv4Ifconfig(std::string_view address, std::string_view second);
Result<IpPrefix> ParseIPv4Route(std::string_view network, std::string_view mask);
// The count of leading one bits, when the address is a contiguous mask.
std::optional<int> IPv4MaskSize(const IpAddr& mask);

}  // namespace kestrune::openvpn
