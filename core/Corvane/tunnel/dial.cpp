#include "core/Corvane/tunnel/dial.h"

#include "core/Corvane/component/loopback/detector.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/log/log.h"

namespace kestrune::tunnel {
namespace {

std::string Reason(const Metadata& metadata, const Rule* rule, TunnelMode mode,
                   const Chain& chain) {
  if (!metadata.special_proxy.empty()) return fmt::format("using {}", chain.ToString());
  if (rule != nullptr) {
    const std::string payload = rule->Payload();
    return fmt::format("match {}{} using {}", rule->RuleType(),
                       payload.empty() ? "" : "(" + payload + ")", chain.ToString());
  }
  if (mode == TunnelMode::kGlobal) return "using GLOBAL";
  if (mode == TunnelMode::kDirect) return "using DIRECT";
  return fmt::format("doesn't match any rule using {}", chain.ToString());
}

}  // namespace

void LogMetadata(const Metadata& metadata, const Rule* rule, TunnelMode mode,
                 const Connection& conn) {
  if (!log::Enabled(log::LogLevel::kInfo)) return;
  log::Infoln("[{}] {} --> {} {}", ToUpper(ToString(metadata.network)), metadata.SourceDetail(),
              metadata.RemoteAddress(), Reason(metadata, rule, mode, conn.Chains()));
}

void LogMetadataErr(const Metadata& metadata, const Rule* rule, const ProxyAdapter& adapter,
                    const Error& error) {
  const std::string match =
      rule == nullptr ? "" : fmt::format(" (match {}/{})", rule->RuleType(), rule->Payload());
  log::Warnln("[{}] dial {}{} {} --> {} error: {}", ToUpper(ToString(metadata.network)),
              adapter.Name(), match, metadata.SourceDetail(), metadata.RemoteAddress(), error);
}

bool ShouldStopRetry(const Error& error) {
  return error.Is(resolver::kErrIPNotFound) || error.Is(resolver::kErrIPVersion) ||
         error.Is(resolver::kErrIPv6Disabled) || error.Is(loopback::kErrReject);
}

}  // namespace kestrune::tunnel
