#include "core/Corvane/constant/metadata.h"

#include "base/json.h"
#include "core/Corvane/constant/identity.h"

namespace kestrune {
namespace {

constexpr std::string_view kNetWorks[] = {"tcp", "udp", "all"};
constexpr std::string_view kInboundTypes[] = {
    "HTTP",      "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Snell",      "Vmess",
    "Vless",     "Redir",  "TProxy", "Trojan", "Tunnel",      "Tun",        "Tuic",
    "Hysteria2", "AnyTLS", "Mieru",  "Sudoku", "TrustTunnel", "ShadowQuic", "Inner"};

std::string TextOrEmpty(const IpAddr& ip) { return ip.IsValid() ? ip.ToString() : ""; }

}  // namespace

std::string_view ToString(NetWork network) { return EnumText(network, kNetWorks, "invalid"); }
std::string_view ToString(InboundType type) { return EnumText(type, kInboundTypes); }

std::string_view ToString(AddrType type) {
  switch (type) {
    case AddrType::kIPv4:
      return "IPv4";
    case AddrType::kDomainName:
      return "DomainName";
    case AddrType::kIPv6:
      return "IPv6";
  }
  return "Unknown";
}

Result<InboundType> ParseType(std::string_view keyword) {
  const auto type = EnumFromText<InboundType>(keyword, kInboundTypes);
  if (!type || keyword != ToUpper(keyword)) return Fail("unknown type: {}", keyword);
  return *type;
}

std::string Metadata::ToString() const {
  if (!host.empty()) return host;
  return dst_ip.IsValid() ? dst_ip.ToString() : "<nil>";
}

std::string Metadata::RemoteAddress() const { return JoinHostPort(ToString(), dst_port); }

NetAddr Metadata::Destination() const {
  if (!host.empty()) return NetAddr::FromHost(host, dst_port);
  return kestrune::AddrPort{dst_ip, dst_port};
}

AddrType Metadata::AddrType() const {
  if (!host.empty() || !dst_ip.IsValid()) return AddrType::kDomainName;
  return dst_ip.Is4() ? AddrType::kIPv4 : AddrType::kIPv6;
}

AddrPort Metadata::UDPAddr() const {
  return network == NetWork::kUdp && Resolved() ? AddrPort() : kestrune::AddrPort{};
}

std::string Metadata::SourceAddress() const { return JoinHostPort(src_ip.ToString(), src_port); }

std::string Metadata::SourceDetail() const {
  if (type == InboundType::kInner) return std::string(kEngineName);
  if (!process.empty() && uid != 0) {
    return fmt::format("{}({}, uid={})", SourceAddress(), process, uid);
  }
  if (uid != 0) return fmt::format("{}(uid={})", SourceAddress(), uid);
  if (!process.empty()) return fmt::format("{}({})", SourceAddress(), process);
  return SourceAddress();
}

Status Metadata::SetRemoteAddress(std::string_view address) {
  HostPort parts = TRY(SplitHostPort(address));
  dst_ip = IpAddr::ParseOrNone(parts.host).Unmap();
  host = dst_ip.IsValid() ? "" : std::move(parts.host);
  dst_port = ParsePort(parts.port).value_or(0);
  return {};
}

Status Metadata::SetRemoteAddr(const NetAddr& address) {
  if (!address.IsValid()) return {};
  if (address.IsOpaque()) return SetRemoteAddress(address.name());
  dst_ip = address.ip().Unmap();
  dst_port = address.port();
  if (address.IsName() || dst_port == 0) host = address.name();
  return {};
}

void Metadata::SwapSrcDst() {
  std::swap(src_ip, dst_ip);
  std::swap(src_port, dst_port);
  std::swap(src_ip_asn, dst_ip_asn);
  std::swap(src_geo_ip, dst_geo_ip);
}

template <typename Writer>
void Metadata::Describe(Writer& record) const {
  const auto list_or_null = [&](std::string_view key,
                                const std::optional<std::vector<std::string>>& texts) {
    if (texts) {
      record.Field(key, *texts);
    } else {
      record.Field(key, Value());
    }
  };
  record.Field("network", kestrune::ToString(network));
  record.Field("type", kestrune::ToString(type));
  record.Field("sourceIP", TextOrEmpty(src_ip));
  record.Field("destinationIP", TextOrEmpty(dst_ip));
  list_or_null("sourceGeoIP", src_geo_ip);
  list_or_null("destinationGeoIP", dst_geo_ip);
  record.Field("sourceIPASN", src_ip_asn);
  record.Field("destinationIPASN", dst_ip_asn);
  record.Field("sourcePort", std::to_string(src_port));
  record.Field("destinationPort", std::to_string(dst_port));
  record.Field("inboundIP", TextOrEmpty(in_ip));
  record.Field("inboundPort", std::to_string(in_port));
  record.Field("inboundName", in_name);
  record.Field("inboundUser", in_user);
  record.Field("rematchName", rematch_name);
  record.Field("host", host);
  record.Field("dnsMode", kestrune::ToString(dns_mode));
  record.Field("uid", uid);
  record.Field("process", process);
  record.Field("processPath", process_path);
  record.Field("specialProxy", special_proxy);
  record.Field("specialRules", special_rules);
  record.Field("remoteDestination", remote_dst);
  record.Field("dscp", int{dscp});
  record.Field("sniffHost", sniff_host);
}

template void Metadata::Describe(ValueMapWriter&) const;
template void Metadata::Describe(JsonObjectWriter&) const;

Value Metadata::MarshalJSON() const {
  ValueMapWriter record;
  Describe(record);
  return record.Take();
}

MetadataPtr Pure(MetadataPtr metadata) {
  const bool own_address =
      metadata->dns_mode == DNSMode::kMapping || metadata->dns_mode == DNSMode::kHosts;
  if (!own_address || !metadata->Resolved()) return metadata;
  MetadataPtr pure = Clone(*metadata);
  pure->host.clear();
  return pure;
}

}  // namespace kestrune
