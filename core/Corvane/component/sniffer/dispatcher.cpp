#include "core/Corvane/component/sniffer/dispatcher.h"

#include "base/text.h"
#include "core/Corvane/component/sniffer/http_sniffer.h"
#include "core/Corvane/component/sniffer/quic_sniffer.h"
#include "core/Corvane/component/sniffer/tls_sniffer.h"
#include "core/Corvane/log/log.h"

namespace kestrune::sniffer {
namespace {

constexpr Duration kPeekTimeout = 1s;
// A destination that has failed this often is left alone.
constexpr int kMaxFailures = 6;

std::unique_ptr<const Sniffer> NewSniffer(SnifferType type, const IntRanges<uint16_t>& ports) {
  switch (type) {
    case SnifferType::kTls:
      return std::make_unique<TLSSniffer>(ports);
    case SnifferType::kHttp:
      return std::make_unique<HTTPSniffer>(ports);
    case SnifferType::kQuic:
      return std::make_unique<QuicSniffer>(ports);
  }
  throw std::invalid_argument("unsupported sniffer");
}

bool AnyMatches(const std::vector<DomainMatcherPtr>& matchers, std::string_view name) {
  return std::any_of(matchers.begin(), matchers.end(),
                     [&](const auto& matcher) { return matcher->MatchDomain(name); });
}

bool AnyMatches(const std::vector<IpMatcherPtr>& matchers, const IpAddr& ip) {
  return std::any_of(matchers.begin(), matchers.end(),
                     [&](const auto& matcher) { return matcher->MatchIp(ip.Unmap()); });
}

bool IsDomainName(std::string_view name) {
  name = TrimSuffix(name, ".");
  if (name.size() > 253 || Trim(name, ".0123456789").empty()) return false;
  for (const std::string_view label : Split(name, ".")) {
    if (label.empty() || label.size() > 63 || label.starts_with('-') || label.ends_with('-') ||
        !std::all_of(label.begin(), label.end(),
                     [](char c) { return IsLetterOrDigit(c) || c == '-' || c == '_'; })) {
      return false;
    }
  }
  return true;
}

Status PeekBriefly(BufferedConn& conn, size_t count) {
  conn.SetReadDeadline(After(kPeekTimeout));
  const auto peeked = conn.Peek(count);
  conn.SetReadDeadline(kNoDeadline);
  if (!peeked) return Fail(peeked.error());
  return {};
}

Status PeekEnough(BufferedConn& conn, const Sniffer& sniffer) {
  for (size_t need; (need = sniffer.NeedAtLeast(conn.PeekBuffered())) > conn.Buffered();) {
    TRY(PeekBriefly(conn, need));
  }
  return {};
}

}  // namespace

Dispatcher::Dispatcher(Config config) : config_(std::move(config)) {
  for (const auto& [type, settings] : config_.sniffers) {
    sniffers_.push_back({NewSniffer(type, settings.ports), settings.override_dest});
  }
}

bool Dispatcher::Entry::Serves(const Metadata& metadata) const {
  return sniffer->SupportNetwork() == metadata.network && sniffer->SupportPort(metadata.dst_port);
}

bool Dispatcher::ShouldOverride(const Metadata& metadata) const {
  if (AnyMatches(config_.skip_dst_address, metadata.dst_ip) ||
      AnyMatches(config_.skip_src_address, metadata.src_ip)) {
    return false;
  }
  return (metadata.host.empty() && config_.parse_pure_ip) ||
         (metadata.dns_mode == DNSMode::kMapping && config_.force_dns_mapping) ||
         AnyMatches(config_.force_domain, metadata.host);
}

bool Dispatcher::ReplaceDomain(Metadata& metadata, std::string_view name,
                               bool override_dest) const {
  if (!IsDomainName(name)) {
    log::Debugln("[Sniffer] Skip sni[{}]", name);
    return false;
  }
  // "a.example." is "a.example", as the rules and the skip list know it.
  name = TrimSuffix(name, ".");
  if (AnyMatches(config_.skip_domain, name)) {
    log::Debugln("[Sniffer] Skip sni[{}]", name);
    return false;
  }
  metadata.sniff_host = name;
  if (override_dest) {
    if (log::Enabled(log::LogLevel::kDebug)) {
      log::Debugln("[Sniffer] Sniff {} [{}]-->[{}] success, replace domain [{}]-->[{}]",
                   metadata.network, metadata.SourceDetail(), metadata.RemoteAddress(),
                   metadata.host, name);
    }
    metadata.host = name;
    metadata.dst_ip = {};
  }
  metadata.dns_mode = DNSMode::kNormal;
  return true;
}

bool Dispatcher::TCPSniff(BufferedConn& conn, Metadata& metadata) {
  const auto first = std::find_if(sniffers_.begin(), sniffers_.end(),
                                  [&](const Entry& entry) { return entry.Serves(metadata); });
  if (first == sniffers_.end() || !ShouldOverride(metadata)) return false;

  const AddrPort destination = metadata.AddrPort();
  const bool forced = AnyMatches(config_.force_domain, metadata.host);
  if (!forced && failures_.Get(destination) >= kMaxFailures) {
    log::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", destination);
    return false;
  }

  const auto name = SniffDomain(conn, metadata);
  if (!name) {
    if (!forced) CountFailure(metadata);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]",
                 metadata.src_ip, metadata.src_port, metadata, metadata.dst_port);
    return false;
  }
  if (!ReplaceDomain(metadata, *name, first->override_dest)) return false;
  failures_.Delete(destination);
  return true;
}

Result<std::string> Dispatcher::SniffDomain(BufferedConn& conn, const Metadata& metadata) {
  for (const Entry& entry : sniffers_) {
    if (!entry.Serves(metadata)) continue;
    const Sniffer& sniffer = *entry.sniffer;
    if (const Status first_byte = PeekBriefly(conn, 1); !first_byte) {
      if (!first_byte.error().Is(kErrEof)) {
        CountFailure(metadata);
        log::Errorln("[Sniffer] [{}] [{}] may not have any sent data, Consider adding skip",
                     metadata.dst_ip, sniffer.Protocol());
        conn.Close();
      }
      return Fail(first_byte.error());
    }
    if (const Status enough = PeekEnough(conn, sniffer); !enough) {
      log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", metadata.dst_ip,
                   sniffer.Protocol(), enough.error());
      continue;
    }
    auto name = sniffer.SniffData(conn.PeekBuffered());
    if (name && !IpAddr::ParseOrNone(*name).IsValid()) return name;
  }
  return Fail("all sniffer failed");
}

void Dispatcher::CountFailure(const Metadata& metadata) {
  failures_.Compute(metadata.AddrPort(), [](std::optional<uint8_t> count) -> uint8_t {
    return std::min(count.value_or(0) + 1, kMaxFailures);
  });
}

PacketSenderPtr Dispatcher::UDPSniff(const PacketAdapter& packet, PacketSenderPtr sender) {
  const Metadata& metadata = *packet.metadata();
  for (const Entry& entry : sniffers_) {
    const auto* sniffer = dynamic_cast<const MultiPacketSniffer*>(entry.sniffer.get());
    if (sniffer == nullptr || !entry.Serves(metadata) || !ShouldOverride(metadata)) continue;
    return sniffer->WrapperSender(std::move(sender),
                                  [self = shared_from_this(), override_dest = entry.override_dest](
                                      Metadata& session, std::string_view name) {
                                    self->ReplaceDomain(session, name, override_dest);
                                  });
  }
  return sender;
}

}  // namespace kestrune::sniffer
