#include "core/Corvane/tunnel/destination.h"

#include "base/value.h"
#include "core/Corvane/component/resolver/enhancer.h"
#include "core/Corvane/component/resolver/hosts.h"
#include "core/Corvane/log/log.h"

namespace kestrune::tunnel {
namespace {

bool NeedsReverseLookup(const Metadata& metadata) {
  return metadata.host.empty() && metadata.Resolved() && resolver::MappingEnabled();
}

Failure MissingRecord(const IpAddr& ip) { return Fail("fake DNS record {} missing", ip); }

}  // namespace

bool FixDestination(Metadata& metadata) {
  if (!metadata.Valid()) {
    log::Warnln("[Metadata] not valid: {}", metadata.MarshalJSON());
    return false;
  }
  if (const IpAddr spelled = IpAddr::ParseOrNone(metadata.host); spelled.IsValid()) {
    metadata.dst_ip = spelled;
    metadata.host.clear();
  }
  metadata.dst_ip = metadata.dst_ip.Unmap();
  return true;
}

Status PreHandle(Metadata& metadata) {
  if (!metadata.host.empty()) {
    const auto alias = resolver::DefaultHosts()->Search(metadata.host, /*as_domain=*/true);
    if (alias.found) metadata.host = alias.value->domain;
    return {};
  }
  if (!NeedsReverseLookup(metadata)) return {};

  std::optional<std::string> host = resolver::FindHostByIP(metadata.dst_ip);
  const bool fake = resolver::IsFakeIP(metadata.dst_ip);
  if (!host) return fake ? MissingRecord(metadata.dst_ip) : Status();
  metadata.host = std::move(*host);
  metadata.dns_mode = fake ? DNSMode::kFakeIP : DNSMode::kMapping;
  if (fake) {
    metadata.dst_ip = {};
    return {};
  }
  const auto entry = resolver::DefaultHosts()->Search(metadata.host, /*as_domain=*/false);
  if (entry.found) {
    metadata.dst_ip = entry.value->RandIP().value_or(metadata.dst_ip);
  } else if (entry.value && entry.value->is_domain) {
    metadata.host = entry.value->domain;
  }
  return {};
}

Status CheckFakeMapping(const Metadata& metadata) {
  const bool lost = NeedsReverseLookup(metadata) && resolver::IsFakeIP(metadata.dst_ip) &&
                    !resolver::FindHostByIP(metadata.dst_ip);
  return lost ? MissingRecord(metadata.dst_ip) : Status();
}

MetadataPtr WithHostsAddress(MetadataPtr metadata) {
  if (metadata->host.empty()) return metadata;
  const auto entry = resolver::DefaultHosts()->Search(metadata->host, /*as_domain=*/false);
  if (!entry.found) return metadata;
  const Result<IpAddr> ip = entry.value->RandIP();
  if (!ip || resolver::IsFakeIP(*ip)) return metadata;
  metadata->dst_ip = *ip;
  metadata->dns_mode = DNSMode::kHosts;
  return Pure(std::move(metadata));
}

}  // namespace kestrune::tunnel
