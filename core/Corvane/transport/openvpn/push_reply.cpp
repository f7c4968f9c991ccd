#include "core/Corvane/transport/openvpn/push_reply.h"

#include "base/bytes.h"
#include "base/text.h"

namespace kestrune::openvpn {
namespace {

std::string_view TrimNuls(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

Result<IpPrefix> ParsePrefix(std::string_view text) {
  const CutText cut = Cut(text, "/");
  if (!cut.found) return Fail("netip.ParsePrefix({}): no '/'", Quote(text));
  const IpAddr addr = TRY(IpAddr::Parse(cut.before));
  const int bits = TRY(ParseInt<int>(cut.after));
  if (bits < 0 || bits > (addr.Is4() ? 32 : 128)) {
    return Fail("netip.ParsePrefix({}): bad bits after slash", Quote(text));
  }
  return IpPrefix(addr, bits);
}

}  // namespace

std::optional<int> IPv4MaskSize(const IpAddr& mask) {
  const uint32_t value = LoadBigEndian<uint32_t>(mask.bytes());
  int ones = 0;
  while (ones < 32 && (value >> (31 - ones) & 1) != 0) ++ones;
  if (ones < 32 && (value << ones) != 0) return std::nullopt;
  return ones;
}

Result<IpPrefix> ParseIPv4Ifconfig(std::string_view address, std::string_view second) {
  const Result<IpAddr> addr = IpAddr::Parse(address);
  if (!addr) return Fail("parse pushed ipv4 address {}: {}", Quote(address), addr.error());
  const Result<IpAddr> mask = IpAddr::Parse(second);
  if (!mask) return Fail("parse pushed ipv4 mask {}: {}", Quote(second), mask.error());
  if (!addr->Is4() || !mask->Is4()) return Fail("openvpn ifconfig requires ipv4 address and mask");
  const std::optional<int> bits = IPv4MaskSize(*mask);
  return IpPrefix(*addr, bits.value_or(32));
}

Result<IpPrefix> ParseIPv4Route(std::string_view network, std::string_view mask_text) {
  const Result<IpAddr> addr = IpAddr::Parse(network);
  if (!addr) return Fail("parse route network {}: {}", Quote(network), addr.error());
  const Result<IpAddr> mask = IpAddr::Parse(mask_text);
  if (!mask) return Fail("parse route mask {}: {}", Quote(mask_text), mask.error());
  if (!addr->Is4() || !mask->Is4()) return Fail("openvpn route requires ipv4 address and mask");
  const std::optional<int> bits = IPv4MaskSize(*mask);
  if (!bits) return Fail("invalid route mask {}", Quote(mask_text));
  return IpPrefix(*addr, *bits);
}

std::vector<std::string_view> SplitPushOptions(std::string_view message) {
  std::vector<std::string_view> pieces = Split(TrimNuls(message), ",");
  std::vector<std::string_view> options;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i == 0 && pieces[i] == "PUSH_REPLY") continue;
    const std::string_view option = Trim(pieces[i]);
    if (!option.empty()) options.push_back(option);
  }
  return options;
}

Result<PushReply> ParsePushReply(std::string_view message) {
  const std::string_view text = TrimNuls(message);
  if (!text.starts_with("PUSH_REPLY")) {
    return Fail("unexpected openvpn push message {}", Quote(text));
  }
  PushReply reply;
  reply.raw = std::string(text);
  for (const std::string_view option : SplitPushOptions(text)) {
    const std::vector<std::string_view> fields = Fields(option);
    if (fields.empty()) continue;
    const std::string_view name = fields[0];
    if (name == "ifconfig" && fields.size() >= 3) {
      reply.prefixes.push_back(TRY(ParseIPv4Ifconfig(fields[1], fields[2])));
    } else if (name == "ifconfig-ipv6" && fields.size() >= 2) {
      const Result<IpPrefix> prefix = ParsePrefix(fields[1]);
      if (!prefix) {
        return Fail("parse pushed ipv6 address {}: {}", Quote(fields[1]), prefix.error());
      }
      reply.prefixes.push_back(*prefix);
    } else if (name == "route" && fields.size() >= 3) {
      if (const Result<IpPrefix> route = ParseIPv4Route(fields[1], fields[2])) {
        reply.routes.push_back(*route);
      }
    } else if (name == "route-ipv6" && fields.size() >= 2) {
      if (const Result<IpPrefix> route = ParsePrefix(fields[1])) reply.routes.push_back(*route);
    } else if (name == "dhcp-option" && fields.size() >= 3 && fields[1] == "DNS") {
      if (const Result<IpAddr> server = IpAddr::Parse(fields[2])) reply.dns.push_back(*server);
    } else if (name == "peer-id" && fields.size() >= 2) {
      const Result<uint32_t> id = ParseInt<uint32_t>(fields[1]);
      if (!id) return Fail("parse pushed peer-id {}: {}", Quote(fields[1]), id.error());
      if (*id > 0xffffff) {
        return Fail("parse pushed peer-id {}: {}", Quote(fields[1]), Error("value out of range"));
      }
      reply.peer_id = *id;
    } else if (name == "cipher" && fields.size() >= 2) {
      reply.cipher = std::string(fields[1]);
    } else if ((name == "data-ciphers" || name == "ncp-ciphers") && fields.size() >= 2) {
      for (const std::string_view piece : Split(fields[1], ":")) {
        const std::string_view cipher = Trim(piece);
        if (!cipher.empty()) reply.data_ciphers.emplace_back(cipher);
      }
    } else if (name == "redirect-gateway") {
      reply.redirect = true;
    } else if (name == "block-ipv6") {
      reply.block_ipv6 = true;
    }
  }
  if (reply.prefixes.empty()) return Fail("openvpn push reply missing ifconfig address");
  return reply;
}

}  // namespace kestrune::openvpn
