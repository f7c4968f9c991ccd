// The listeners that the configuration lists: named inbounds and port forwards.
#include <algorithm>
#include <set>

#include "base/text.h"
#include "core/Corvane/listener/listener.h"
#include "core/Corvane/listener/local/ports.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"

namespace kestrune::listener {
namespace {

struct Forward {
  std::string network;
  std::string address;
  std::string target;
  std::string proxy;

  auto operator<=>(const Forward&) const = default;
};

// Closes and forgets the entries that `unwanted` picks.
void CloseIf(auto& running, const auto& unwanted) {
  std::erase_if(running, [&](const auto& entry) {
    const bool close = unwanted(entry.first, *entry.second);
    if (close) entry.second->Close();
    return close;
  });
}

struct Named {
  Mutex turn;
  InboundListenerMap running;
};

Named& RunningNamed() {
  static Named named;
  return named;
}

// An inbound that has ended by itself, as a TUN inbound whose adapter has gone, is closed and no
// longer counted as running, so that the next configuration that lists it starts it afresh.
void DropEnded(const std::weak_ptr<InboundListener>& ended) {
  Named& named = RunningNamed();
  std::lock_guard lock(named.turn);
  const InboundListenerPtr inbound = ended.lock();
  if (inbound == nullptr) return;
  const auto found = named.running.find(inbound->Name());
  if (found == named.running.end() || found->second != inbound) return;
  named.running.erase(found);
  inbound->Close();
  log::Warnln("Listener {} has stopped by itself", inbound->Name());
}

void Patch(const InboundListenerMap& wanted, Tunnel& tunnel, bool drop_old, bool open_new) {
  auto& [turn, running] = RunningNamed();
  std::lock_guard lock(turn);
  // Whose successors may open.
  std::set<std::string> ran;
  if (!open_new) {
    for (const auto& entry : running) ran.insert(entry.first);
  }

  // All closing comes first, so that a port can pass from one name to another. What an inbound
  // that another takes the place of keeps off the other interfaces stays until that one runs.
  std::vector<std::shared_ptr<void>> held;
  CloseIf(running, [&](const std::string& name, InboundListener& old) {
    const auto successor = wanted.find(name);
    if (successor == wanted.end()) return drop_old;
    if (successor->second->Config() == old.Config()) return false;
    held.push_back(old.HoldFilters());
    return true;
  });
  for (const auto& [name, inbound] : wanted) {
    if (running.contains(name) || !(open_new || ran.contains(name))) continue;
    const auto ended = [weak = std::weak_ptr(inbound)] {
      (void)Spawn([weak] { DropEnded(weak); });
    };
    if (const Status started = inbound->Listen(tunnel, ended); started) {
      running[name] = inbound;
    } else {
      log::Errorln("Listener {} listen err: {}", name, started.error());
    }
  }
  if (std::ranges::any_of(held, [](const auto& hold) { return hold != nullptr; })) {
    RunBlocking([&] { held.clear(); });
  }
}

}  // namespace

void PatchInboundListeners(const InboundListenerMap& wanted, Tunnel& tunnel, bool drop_old) {
  Patch(wanted, tunnel, drop_old, /*open_new=*/true);
}

void PatchRunningInboundListeners(const InboundListenerMap& wanted, Tunnel& tunnel) {
  Patch(wanted, tunnel, /*drop_old=*/true, /*open_new=*/false);
}

void PatchTunnel(const std::vector<TunnelConfig>& entries, Tunnel& tunnel) {
  static Mutex turn;
  static std::map<Forward, MultiAddrListenerPtr> running;
  std::lock_guard lock(turn);

  std::vector<Forward> wanted;
  for (const TunnelConfig& entry : entries) {
    for (const std::string& network : entry.network) {
      wanted.push_back({network, entry.address, entry.target, entry.proxy});
    }
  }
  CloseIf(running, [&](const Forward& forward, const MultiAddrListener&) {
    return std::find(wanted.begin(), wanted.end(), forward) == wanted.end();
  });
  for (const Forward& forward : wanted) {
    if (running.contains(forward)) continue;
    const auto& [network, address, target, proxy] = forward;
    const Site site{.listen = address, .additions = {.special_proxy = proxy}, .tunnel = &tunnel};
    const Result<MultiAddrListenerPtr> opened = OpenForward(site, {network}, target);
    if (!opened) {
      log::Errorln("Start tunnel {} error: {}", target, opened.error());
      continue;
    }
    running[forward] = *opened;
    log::Infoln("Tunnel({}/{}) proxy {} listening at: {}", network, target, proxy,
                Cut((*opened)->AddrList().at(0).name(), "://").after);
  }
}

}  // namespace kestrune::listener
