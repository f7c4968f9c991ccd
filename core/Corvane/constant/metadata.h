// The one record that describes a connection or a UDP session, from its inbound to its end. It has
// no lock: it belongs to the task that handles the connection, and others get a copy, or share it
// once it no longer changes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "core/Corvane/constant/modes.h"

namespace kestrune {

class Value;
class ValueMapWriter;
class JsonObjectWriter;

enum class NetWork : uint8_t { kTcp, kUdp, kAll };

// The kind of inbound that accepted a connection. kInner: the engine opened it for itself.
// clang-format off
enum class InboundType : uint8_t {
  kHttp, kHttps, kSocks4, kSocks5, kShadowSocks, kSnell, kVmess, kVless, kRedir, kTProxy, kTrojan,
  kTunnel, kTun, kTuic, kHysteria2, kAnyTLS, kMieru, kSudoku, kTrustTunnel, kShadowQuic, kInner,
};
// clang-format on

// Numbered as in SOCKS5.
enum class AddrType : uint8_t { kIPv4 = 1, kDomainName = 3, kIPv6 = 4 };

std::string_view ToString(NetWork network);
std::string_view ToString(InboundType type);
std::string_view ToString(AddrType type);
// From the name in capitals, as rules write it.
Result<InboundType> ParseType(std::string_view keyword);

struct Metadata {
  NetWork network = NetWork::kTcp;
  InboundType type = InboundType::kHttp;
  IpAddr src_ip;
  IpAddr dst_ip;  // none while only a name is known
  // What rules have looked up so far.
  std::optional<std::vector<std::string>> src_geo_ip;
  std::optional<std::vector<std::string>> dst_geo_ip;
  std::string src_ip_asn;
  std::string dst_ip_asn;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  IpAddr in_ip;
  uint16_t in_port = 0;
  std::string in_name;
  std::string in_user;
  std::string rematch_name;
  std::string host;
  DNSMode dns_mode = DNSMode::kNormal;
  uint32_t uid = 0;
  std::string process;
  std::string process_path;
  std::string special_proxy;  // goes there without asking the rules
  std::string special_rules;  // a sub-rule set to match instead of the main rules
  std::string remote_dst;     // where the outbound connection went
  uint8_t dscp = 0;
  // As the inbound saw them. They are not part of the JSON form.
  NetAddr raw_src_addr;
  NetAddr raw_dst_addr;
  std::string sniff_host;

  bool Valid() const { return !host.empty() || dst_ip.IsValid(); }
  bool Resolved() const { return dst_ip.IsValid(); }
  bool SourceValid() const { return src_port != 0 && src_ip.IsValid(); }

  // The name if there is one, else the address, else "<nil>".
  std::string ToString() const;
  // The same with the port, as text and as something to dial.
  std::string RemoteAddress() const;
  NetAddr Destination() const;
  kestrune::AddrType AddrType() const;
  // The name that domain rules match.
  const std::string& RuleHost() const { return sniff_host.empty() ? host : sniff_host; }

  kestrune::AddrPort AddrPort() const { return {dst_ip.Unmap(), dst_port}; }
  // None unless this is a UDP session whose destination has an address.
  kestrune::AddrPort UDPAddr() const;

  kestrune::AddrPort SourceAddrPort() const { return {src_ip.Unmap(), src_port}; }
  std::string SourceAddress() const;
  // The source with its process and user, for log lines.
  std::string SourceDetail() const;

  // Sets the destination to either a name or an address. Only a text that is not "host:port"
  // fails; a port that is no number becomes 0.
  Status SetRemoteAddress(std::string_view address);
  // None changes nothing, and an endpoint leaves a known name in place.
  Status SetRemoteAddr(const NetAddr& address);
  void SwapSrcDst();

  Value MarshalJSON() const;
  // The fields of that record, written with a ValueMapWriter or a JsonObjectWriter.
  template <typename Writer>
  void Describe(Writer& record) const;
};
using MetadataPtr = std::shared_ptr<Metadata>;

inline MetadataPtr Clone(const Metadata& metadata) { return std::make_shared<Metadata>(metadata); }

// What to dial: where the address came from the engine's own DNS or hosts table, a copy without the
// name; otherwise the record itself.
MetadataPtr Pure(MetadataPtr metadata);

}  // namespace kestrune
