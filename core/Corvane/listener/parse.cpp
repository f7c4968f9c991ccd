// The kinds of entry that `listeners` may hold.
#include "core/Corvane/listener/anytls/server.h"
#include "core/Corvane/listener/hysteria2/server.h"
#include "core/Corvane/listener/hysteria2_realm/server.h"
#include "core/Corvane/listener/listener.h"
#include "core/Corvane/listener/local/named.h"
#include "core/Corvane/listener/mieru/server.h"
#include "core/Corvane/listener/shadowquic/server.h"
#include "core/Corvane/listener/shadowsocks/server.h"
#include "core/Corvane/listener/snell/server.h"
#include "core/Corvane/listener/sudoku/server.h"
#include "core/Corvane/listener/trojan/server.h"
#include "core/Corvane/listener/trusttunnel/server.h"
#include "core/Corvane/listener/tuic/server.h"
#include "core/Corvane/listener/tun/named.h"
#include "core/Corvane/listener/vless/server.h"
#include "core/Corvane/listener/vmess/server.h"

namespace kestrune::listener {
namespace {

using Parser = Result<InboundListenerPtr> (*)(const Value& mapping);

template <typename Option, Result<InboundListenerPtr> (*kNew)(const Option&)>
Result<InboundListenerPtr> Parse(const Value& mapping) {
  const Option option = TRY(DecodeAs<Option>(mapping, kInboundDecoder));
  return kNew(option);
}

constexpr std::pair<std::string_view, Parser> kTypes[] = {
    {"http", Parse<HTTPOption, NewHTTP>},
    {"socks", Parse<SocksOption, NewSocks>},
    {"mixed", Parse<MixedOption, NewMixed>},
    {"redir", Parse<BaseOption, NewRedir>},
    {"tproxy", Parse<BaseOption, NewTProxy>},
    {"tunnel", Parse<TunnelOption, NewTunnel>},
    {"shadowsocks", Parse<ShadowSocksOption, NewShadowSocks>},
    {"sudoku", Parse<SudokuOption, NewSudoku>},
    {"trojan", Parse<TrojanOption, NewTrojan>},
    {"vless", Parse<VlessOption, NewVless>},
    {"vmess", Parse<VmessOption, NewVmess>},
    {"anytls", Parse<AnyTLSOption, NewAnyTLS>},
    {"hysteria2", Parse<Hysteria2Option, NewHysteria2>},
    {"hysteria2-realm", Parse<Hysteria2RealmServerOption, NewHysteria2RealmServer>},
    {"mieru", Parse<MieruOption, NewMieru>},
    {"shadowquic", Parse<ShadowQuicOption, NewShadowQuic>},
    {"snell", Parse<SnellOption, NewSnell>},
    {"trusttunnel", Parse<TrustTunnelOption, NewTrustTunnel>},
    {"tuic", Parse<TuicOption, NewTuic>},
    {"tun", Parse<TunOption, NewTun>},
};

}  // namespace

Result<InboundListenerPtr> ParseListener(const Value& mapping) {
  const Value* type = mapping.Find("type");
  if (type == nullptr || !type->IsString()) return Fail("missing type");
  for (const auto& [keyword, parse] : kTypes) {
    if (keyword == type->AsString()) return parse(mapping);
  }
  return Fail("unsupport proxy type: {}", type->AsString());
}

}  // namespace kestrune::listener
