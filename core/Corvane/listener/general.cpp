// The listeners of the configuration's general section.
#include "base/text.h"
#include "core/Corvane/listener/listener.h"
#include "core/Corvane/listener/local/ports.h"
#include "core/Corvane/listener/shadowsocks/server.h"
#include "core/Corvane/listener/tuic/server.h"
#include "core/Corvane/listener/tun/tun.h"
#include "core/Corvane/listener/vmess/server.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"

namespace kestrune::listener {
namespace {

// Holds at most one running listener, and knows it by the setting that it was opened for.
class Slot {
 public:
  using Open = std::function<Result<MultiAddrListenerPtr>()>;

  // The log says "<title> listening at" and "Start <name> server error".
  Slot(std::string_view name, std::string_view title) : name_(name), title_(title) {}

  // An empty setting turns it off. Gives whether it opened a listener, or the logged failure of
  // the one that it could not open.
  Result<bool> ReCreate(const std::string& setting, const Open& open) {
    std::lock_guard turn(turn_);
    if (running_ != nullptr && setting == setting_) return false;
    CloseUnlessFor(setting);
    if (setting.empty()) return false;

    Result<MultiAddrListenerPtr> opened = open();
    if (!opened) {
      Error failure(fmt::format("Start {} server error: {}", name_, opened.error()));
      log::Errorln("{}", failure.text());
      return Fail(std::move(failure));
    }
    running_ = std::move(*opened);
    setting_ = setting;
    for (const NetAddr& address : running_->AddrList()) {
      log::Infoln("{} listening at: {}", title_, address);
    }
    return true;
  }

  void Stop() { (void)ReCreate("", nullptr); }

  void CloseUnless(const std::string& setting) {
    std::lock_guard turn(turn_);
    CloseUnlessFor(setting);
  }

  int Port() {
    std::lock_guard turn(turn_);
    return running_ != nullptr ? running_->AddrList().at(0).port() : 0;
  }

  std::string Config() {
    std::lock_guard turn(turn_);
    return running_ != nullptr ? running_->Config() : "";
  }

 private:
  void CloseUnlessFor(const std::string& setting) {
    if (running_ != nullptr && setting != setting_) std::exchange(running_, nullptr)->Close();
  }

  const std::string_view name_;
  const std::string_view title_;
  Mutex turn_;
  std::string setting_;
  MultiAddrListenerPtr running_;
};

struct General {
  std::atomic<bool> allow_lan = false;
  TypedValue<std::string> bind_address{"*"};
  Slot http{"HTTP", "HTTP proxy"};
  Slot socks{"SOCKS", "SOCKS proxy"};
  Slot redir{"Redir", "Redirect proxy"};
  Slot tproxy{"TProxy", "TProxy server"};
  Slot mixed{"Mixed(http+socks)", "Mixed(http+socks) proxy"};
  Slot shadowsocks{"ShadowSocks", "ShadowSocks proxy"};
  Slot vmess{"Vmess", "Vmess proxy"};
  Slot tuic{"Tuic", "Tuic proxy"};
  TypedValue<TuicServer> tuic_config;
  Mutex tun_turn;
  std::unique_ptr<tun::Listener> tun;
  uint64_t tun_started = 0;  // counts the listeners made, to tell the running one
  Tun last_tun;
};

General& Global() {
  static General general;
  return general;
}

// Empty for port 0.
std::string ListenAddress(int port) {
  if (port == 0) return "";
  const std::string host = AllowLan() ? BindAddress() : "127.0.0.1";
  return JoinHostPort(host == "*" ? "" : Trim(host, "[]"), port);
}

std::string TuicSetting(const TuicServer& config) {
  return config.enable ? Encode(config).ToString() : "";
}

Site DefaultSite(std::string listen, std::string in_name, Tunnel& tunnel) {
  return {.listen = std::move(listen), .additions = {std::move(in_name)}, .tunnel = &tunnel};
}

Status ReCreateProxyPort(Slot& slot, int port, const char* in_name, const ProxyPort& kind,
                         Tunnel& tunnel) {
  const Site site = DefaultSite(ListenAddress(port), in_name, tunnel);
  TRY(slot.ReCreate(site.listen, [&] { return OpenProxyPort(site, kind); }));
  return {};
}

// Empty for a link that does not parse.
std::string LinkSetting(std::string_view text) {
  return ServerLink::Parse(text) ? std::string(text) : "";
}

void ReCreateFromLink(Slot& slot, std::string_view text,
                      Result<MultiAddrListenerPtr> (*open)(const ServerLink&, Tunnel&),
                      Tunnel& tunnel) {
  const std::optional<ServerLink> link = ServerLink::Parse(text);
  (void)slot.ReCreate(LinkSetting(text), [&] { return open(*link, tunnel); });
}

}  // namespace

void SetAllowLan(bool allow) { Global().allow_lan = allow; }
bool AllowLan() { return Global().allow_lan; }
void SetBindAddress(std::string host) { Global().bind_address.Store(std::move(host)); }
std::string BindAddress() { return Global().bind_address.Load(); }

Status ReCreateHTTP(int port, Tunnel& tunnel) {
  return ReCreateProxyPort(Global().http, port, "DEFAULT-HTTP", {.http = true}, tunnel);
}

Status ReCreateSocks(int port, Tunnel& tunnel) {
  return ReCreateProxyPort(Global().socks, port, "DEFAULT-SOCKS", {.socks = true, .udp = true},
                           tunnel);
}

Status ReCreateMixed(int port, Tunnel& tunnel) {
  return ReCreateProxyPort(
      Global().mixed, port, "DEFAULT-MIXED",
      {.http = true, .socks = true, .udp = true, .udp_in_name = "DEFAULT-SOCKS"}, tunnel);
}

void ReCreateRedir(int port, Tunnel& tunnel) {
  const Site site = DefaultSite(ListenAddress(port), "DEFAULT-REDIR", tunnel);
  const Result<bool> opened = Global().redir.ReCreate(site.listen, [&] { return OpenRedir(site); });
  if (!opened || !*opened) return;
  // Its datagram side would be a transparent one.
  log::Warnln("Failed to start Redir UDP Listener: {}", kErrPlatform.text);
  log::Errorln("Start Redir server error: {}", kErrPlatform.text);
}

void ReCreateTProxy(int port, Tunnel& tunnel) {
  const Site site = DefaultSite(ListenAddress(port), "DEFAULT-TPROXY", tunnel);
  (void)Global().tproxy.ReCreate(site.listen, [&] { return OpenTProxy(site); });
}

void ReCreateShadowSocks(std::string_view link, Tunnel& tunnel) {
  ReCreateFromLink(Global().shadowsocks, link, OpenShadowSocks, tunnel);
}

void ReCreateVmess(std::string_view link, Tunnel& tunnel) {
  ReCreateFromLink(Global().vmess, link, OpenVmess, tunnel);
}

void ReCreateTuic(const TuicServer& config, Tunnel& tunnel) {
  General& general = Global();
  const std::string setting = TuicSetting(config);
  const Site site = DefaultSite(config.listen, "DEFAULT-TUIC", tunnel);
  (void)general.tuic.ReCreate(setting, [&] { return OpenTuic(config, site); });
  general.tuic_config.Store(general.tuic.Config().empty() ? TuicServer() : config);
}

namespace {

// The adapter gone from under the running listener, as another program or the system may remove
// it, ends TUN mode as a start that failed does, so that the next configuration with TUN on starts
// it afresh.
void DropLostTun(uint64_t started) {
  General& general = Global();
  std::lock_guard turn(general.tun_turn);
  if (general.tun == nullptr || general.tun_started != started) return;
  (void)std::exchange(general.tun, nullptr)->Close();
  general.last_tun.enable = false;
  log::Warnln("[TUN] the adapter has gone, TUN mode is off");
}

}  // namespace

void ReCreateTun(const Tun& config, Tunnel& tunnel) {
  Tun wanted = config;
  wanted.Sort();
  General& general = Global();
  std::lock_guard turn(general.tun_turn);
  // The running settings may come back as the adapter reports them, with its defaults filled in,
  // as a patch of the control interface that leaves TUN alone gives them.
  if (general.tun != nullptr &&
      (wanted.Equal(general.last_tun) || wanted.Equal(general.tun->Config()))) {
    general.tun->OnReload();
    return;
  }
  // What a strict route keeps off the other interfaces stays until the listener that takes this
  // one's place has its own, so that a reload leaves no moment without it.
  std::shared_ptr<void> held;
  if (general.tun != nullptr) {
    if (wanted.enable) held = general.tun->HoldFilters();
    (void)std::exchange(general.tun, nullptr)->Close();
  }
  if (wanted.enable) {
    const uint64_t count = ++general.tun_started;
    Result<std::unique_ptr<tun::Listener>> started = tun::Listener::New(
        wanted, tunnel, std::nullopt, [count] { (void)Spawn([count] { DropLostTun(count); }); });
    if (started) {
      general.tun = std::move(*started);
      log::Infoln("[TUN] Tun adapter listening at: {}", general.tun->Address());
    } else {
      log::Errorln("Start TUN listening error: {}", started.error());
      wanted.enable = false;
    }
  }
  if (held != nullptr) RunBlocking([&] { held.reset(); });
  general.last_tun = std::move(wanted);
}

void Cleanup() {
  General& general = Global();
  std::lock_guard turn(general.tun_turn);
  if (general.tun != nullptr) (void)std::exchange(general.tun, nullptr)->Close();
  // Or a change of the running settings would start it again.
  general.last_tun.enable = false;
}

void CloseChanging(const PortPlan& plan) {
  General& general = Global();
  general.http.CloseUnless(ListenAddress(plan.port));
  general.socks.CloseUnless(ListenAddress(plan.socks_port));
  general.redir.CloseUnless(ListenAddress(plan.redir_port));
  general.tproxy.CloseUnless(ListenAddress(plan.tproxy_port));
  general.mixed.CloseUnless(ListenAddress(plan.mixed_port));
  general.tuic.CloseUnless(TuicSetting(plan.tuic));
}

void CloseChangingLinks(std::optional<std::string_view> shadowsocks,
                        std::optional<std::string_view> vmess) {
  General& general = Global();
  if (shadowsocks) general.shadowsocks.CloseUnless(LinkSetting(*shadowsocks));
  if (vmess) general.vmess.CloseUnless(LinkSetting(*vmess));
}

void StopListener() {
  General& general = Global();
  for (Slot* slot : {&general.socks, &general.http, &general.redir, &general.tproxy, &general.mixed,
                     &general.shadowsocks, &general.vmess, &general.tuic}) {
    slot->Stop();
    if (slot == &general.mixed) Cleanup();
  }
  general.tuic_config.Store({});
}

Ports GetPorts() {
  General& general = Global();
  return {general.http.Port(),   general.socks.Port(), general.redir.Port(),
          general.tproxy.Port(), general.mixed.Port(), general.shadowsocks.Config(),
          general.vmess.Config()};
}

TuicServer GetTuicConf() { return Global().tuic_config.Load(); }

Tun GetTunConf() {
  General& general = Global();
  std::lock_guard turn(general.tun_turn);
  return general.tun != nullptr ? general.tun->Config() : general.last_tun;
}

}  // namespace kestrune::listener
