#include "core/Corvane/adapter/parser.h"

#include "core/Corvane/adapter/outbound/anytls.h"
#include "core/Corvane/adapter/outbound/auto_close.h"
#include "core/Corvane/adapter/outbound/built_in.h"
#include "core/Corvane/adapter/outbound/gost_relay.h"
#include "core/Corvane/adapter/outbound/http.h"
#include "core/Corvane/adapter/outbound/hysteria.h"
#include "core/Corvane/adapter/outbound/hysteria2.h"
#include "core/Corvane/adapter/outbound/masque.h"
#include "core/Corvane/adapter/outbound/mieru.h"
#include "core/Corvane/adapter/outbound/openvpn.h"
#include "core/Corvane/adapter/outbound/shadowquic.h"
#include "core/Corvane/adapter/outbound/shadowsocks.h"
#include "core/Corvane/adapter/outbound/shadowsocksr.h"
#include "core/Corvane/adapter/outbound/snell.h"
#include "core/Corvane/adapter/outbound/socks5.h"
#include "core/Corvane/adapter/outbound/ssh.h"
#include "core/Corvane/adapter/outbound/stream_mux.h"
#include "core/Corvane/adapter/outbound/sudoku.h"
#include "core/Corvane/adapter/outbound/tailscale.h"
#include "core/Corvane/adapter/outbound/trojan.h"
#include "core/Corvane/adapter/outbound/trusttunnel.h"
#include "core/Corvane/adapter/outbound/tuic.h"
#include "core/Corvane/adapter/outbound/vless.h"
#include "core/Corvane/adapter/outbound/vmess.h"
#include "core/Corvane/adapter/outbound/wireguard.h"
#include "core/Corvane/adapter/proxy/proxy.h"

namespace kestrune::adapter {
namespace {

using namespace outbound;

template <typename Option, auto kConstruct>
Result<BasePtr> Build(const Value& mapping, const Origin& origin) {
  Option option;
  option.origin = origin;
  TRY(Decode(mapping, option, kProxyDecoder));
  return kConstruct(option);
}

struct ProxyType {
  std::string_view keyword;
  Result<BasePtr> (*build)(const Value& mapping, const Origin& origin);
};
constexpr ProxyType kProxyTypes[] = {
    {"anytls", Build<AnyTLSOption, NewAnyTLS>},
    {"direct", Build<BasicOption, NewDirectWithOption>},
    {"dns", Build<BasicOption, NewDnsWithOption>},
    {"reject", Build<RejectOption, NewRejectWithOption>},
    {"rematch", Build<RematchOption, NewRematch>},
    {"gost-relay", Build<GostRelayOption, NewGostRelay>},
    {"http", Build<HttpOption, NewHttp>},
    {"hysteria", Build<HysteriaOption, NewHysteria>},
    {"hysteria2", Build<Hysteria2Option, NewHysteria2>},
    {"masque", Build<MasqueOption, NewMasque>},
    {"mieru", Build<MieruOption, NewMieru>},
    {"snell", Build<SnellOption, NewSnell>},
    {"socks5", Build<Socks5Option, NewSocks5>},
    {"openvpn", Build<OpenVPNOption, NewOpenVPN>},
    {"shadowquic", Build<ShadowQuicOption, NewShadowQuic>},
    {"ss", Build<ShadowSocksOption, NewShadowSocks>},
    {"ssr", Build<ShadowSocksROption, NewShadowSocksR>},
    {"ssh", Build<SshOption, NewSsh>},
    {"sudoku", Build<SudokuOption, NewSudoku>},
    {"tailscale", Build<TailscaleOption, NewTailscale>},
    {"trojan", Build<TrojanOption, NewTrojan>},
    {"trusttunnel", Build<TrustTunnelOption, NewTrustTunnel>},
    {"tuic", Build<TuicOption, NewTuic>},
    {"vless", Build<VlessOption, NewVless>},
    {"vmess", Build<VmessOption, NewVmess>},
    {"wireguard", Build<WireGuardOption, NewWireGuard>},
};

Result<BasePtr> BuildByType(const Value& mapping, const Origin& origin) {
  if (!mapping["type"].IsString()) return Fail("missing type");
  const std::string& keyword = mapping["type"].AsString();
  for (const ProxyType& type : kProxyTypes) {
    if (type.keyword == keyword) return type.build(mapping, origin);
  }
  return Fail("unsupport proxy type: {}", keyword);
}

}  // namespace

Result<ProxyPtr> ParseProxy(const Value& mapping, const Origin& origin) {
  BasePtr base = TRY(BuildByType(mapping, origin));
  // Multiplexing is asked for beside the kind's own options, and is refused in the same words.
  if (const Value& settings = mapping["smux"]; !settings.IsNull()) {
    StreamMuxOption mux;
    const Place top(kProxyDecoder);
    TRY(Codec<StreamMuxOption>::Decode(settings, mux, top.Field("smux")));
    if (mux.enabled) base = TRY(NewStreamMux(base, mux));
  }
  return NewProxy(NewAutoCloseProxyAdapter(std::move(base)));
}

}  // namespace kestrune::adapter
