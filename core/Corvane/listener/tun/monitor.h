// Watches the system's network: the network change monitor reports every change of links,
// addresses and routes; the default-interface monitor, which listens to it, follows the interface
// of the default route, leaving the adapter out. Their callbacks run on the monitor's task. Close
// ends the task and may be called from any task, twice. A default-interface monitor that is
// closed may outlive the network monitor: it still gives the last name it saw.
#pragma once

#include <functional>
#include <mutex>

#include "base/result.h"
#include "core/runtime/task_group.h"

namespace kestrune::tun {

class NetworkUpdateMonitor {
 public:
  static Result<std::unique_ptr<NetworkUpdateMonitor>> Start();
  ~NetworkUpdateMonitor() { Close(); }

  void Subscribe(std::function<void()> changed);
  void Close();

 private:
  struct Watch;
  NetworkUpdateMonitor() = default;

  std::shared_ptr<Watch> watch_;
  TaskGroup group_;
};

class DefaultInterfaceMonitor {
 public:
  // Gives the new name, or empty when the default route has gone.
  using Callback = std::function<void(const std::string& name)>;

  DefaultInterfaceMonitor(NetworkUpdateMonitor& network, std::string tun_name);

  void RegisterCallback(Callback callback);
  Status Start();
  void Close();

  // Empty when there is no default route.
  std::string DefaultInterfaceName() const;

 private:
  void Update();

  NetworkUpdateMonitor& network_;
  const std::string tun_name_;
  mutable std::mutex mutex_;
  std::string current_;
  std::vector<Callback> callbacks_;
  bool closed_ = false;
};

}  // namespace kestrune::tun
