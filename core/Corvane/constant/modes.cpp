#include "core/Corvane/constant/modes.h"

namespace kestrune {
namespace {

constexpr std::string_view kDNSModes[] = {"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::string_view kDNSPrefers[] = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::string_view kFilterModes[] = {"blacklist", "whitelist", "rule"};
constexpr std::string_view kTUNStacks[] = {"gVisor", "System", "Mixed"};
constexpr std::string_view kTunnelModes[] = {"global", "rule", "direct"};

template <typename Enum>
Status Read(std::string_view text, std::span<const std::string_view> names, Enum& value,
            std::string_view error = "invalid mode") {
  const std::optional<Enum> found = EnumFromText<Enum>(text, names);
  if (!found) return Fail("{}", error);
  value = *found;
  return {};
}

}  // namespace

std::string_view ToString(DNSMode mode) { return EnumText(mode, kDNSModes, "unknown"); }
std::string_view ToString(DNSPrefer prefer) { return EnumText(prefer, kDNSPrefers, "dual"); }
std::string_view ToString(FilterMode mode) { return EnumText(mode, kFilterModes, "unknown"); }
std::string_view ToString(TUNStack stack) { return EnumText(stack, kTUNStacks, "unknown"); }
std::string_view ToString(TunnelMode mode) { return EnumText(mode, kTunnelModes); }

Status UnmarshalText(std::string_view text, DNSMode& mode) {
  return Read(text, std::span(kDNSModes).first(static_cast<size_t>(DNSMode::kHosts)), mode);
}

Status UnmarshalText(std::string_view text, DNSPrefer& prefer) {
  prefer = EnumFromText<DNSPrefer>(text, kDNSPrefers).value_or(DNSPrefer::kDualStack);
  return {};
}

Status UnmarshalText(std::string_view text, FilterMode& mode) {
  return Read(text, kFilterModes, mode);
}

Status UnmarshalText(std::string_view text, TUNStack& stack) {
  return Read(text, kTUNStacks, stack, "invalid tun stack");
}

Status UnmarshalText(std::string_view text, TunnelMode& mode) {
  return Read(text, kTunnelModes, mode);
}

}  // namespace kestrune
