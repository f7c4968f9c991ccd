#include "core/Corvane/listener/config/tunnel.h"

#include "base/address.h"
#include "base/text.h"

namespace kestrune {

using listener::TunnelConfig;

namespace {

Result<TunnelConfig> ParseShortForm(std::string_view text) {
  std::vector<std::string_view> parts = Split(text, ",");
  if (parts.size() != 3 && parts.size() != 4) return Fail("invalid tunnel config {}", text);
  parts.resize(4);
  const auto part = [&](size_t index) { return std::string(Trim(parts[index])); };
  return TunnelConfig{ToStrings(Split(Trim(parts[0]), "/")), part(1), part(2), part(3)};
}

}  // namespace

void TunnelConfig::Describe(FieldTable<TunnelConfig>& field) {
  field("network", &TunnelConfig::network);
  field("address", &TunnelConfig::address);
  field("target", &TunnelConfig::target);
  field("proxy", &TunnelConfig::proxy);
}

Status Codec<TunnelConfig>::Decode(const Value& in, TunnelConfig& out, const Place& at) {
  if (in.IsMap() || in.IsList()) {
    TRY(RecordCodec::Decode(in, out, at));
  } else {
    out = TRY(ParseShortForm(in.ToString()));
  }
  for (const std::string& network : out.network) {
    if (network != "tcp" && network != "udp") return Fail("invalid tunnel network {}", network);
  }
  for (const std::string& address : {out.address, out.target}) {
    if (!SplitHostPort(address)) return Fail("invalid tunnel target or address {}", address);
  }
  return {};
}

}  // namespace kestrune
