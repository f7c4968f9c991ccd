#include "core/Corvane/config/sniffer.h"

#include "base/text.h"
#include "core/Corvane/config/matchers.h"
#include "core/Corvane/log/log.h"

namespace kestrune::config {
namespace {

Result<SnifferType> ProtocolNamed(std::string_view name) {
  for (const SnifferType type : {SnifferType::kTls, SnifferType::kHttp, SnifferType::kQuic}) {
    if (ToUpper(name) == ToString(type)) return type;
  }
  return Fail("not find the sniffer[{}]", name);
}

template <typename List>
Status Take(Result<List> parsed, std::string_view key, List& list) {
  if (!parsed) return Fail("error in {}, error:{}", key, parsed.error());
  list = std::move(*parsed);
  return {};
}

}  // namespace

Result<sniffer::Config> ParseSniffer(const RawSniffer& raw, const RuleProviderMap& providers) {
  sniffer::Config config{.enable = raw.enable,
                         .force_dns_mapping = raw.force_dns_mapping,
                         .parse_pure_ip = raw.parse_pure_ip};
  for (const auto& [name, settings] : raw.sniff) {
    const auto ports = TRY(NewUnsignedRangesFromList<uint16_t>(settings.ports));
    const SnifferType type = TRY(ProtocolNamed(name));
    config.sniffers[type] = {settings.override_dest.value_or(raw.override_dest), ports};
  }
  if (raw.sniff.empty()) {
    if (raw.enable && !raw.sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    const auto ports = TRY(NewUnsignedRangesFromList<uint16_t>(raw.ports));
    for (const std::string& name : raw.sniffing) {
      const SnifferType type = TRY(ProtocolNamed(name));
      config.sniffers[type] = {raw.override_dest, ports};
    }
  }
  TRY(Take(ParseDomain(raw.force_domain, providers), "force-domain", config.force_domain));
  TRY(Take(ParseIPCIDR(raw.skip_src_address, providers), "skip-src-address",
           config.skip_src_address));
  TRY(Take(ParseIPCIDR(raw.skip_dst_address, providers), "skip-dst-address",
           config.skip_dst_address));
  TRY(Take(ParseDomain(raw.skip_domain, providers), "skip-domain", config.skip_domain));
  return config;
}

}  // namespace kestrune::config
