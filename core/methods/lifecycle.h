// The methods by which the app brings the core up, configures it, switches its listeners and shuts
// it down. Where one answers with a text, that is a failure's, and empty for success.
#pragma once

#include <atomic>

#include "core/Corvane/config/raw_config.h"
#include "core/Corvane/listener/listener.h"
#include "core/link/link.h"

namespace kestrune::methods {

class Lifecycle {
 public:
  // The methods that change the engine, and those that must not see it half changed, share a lock.
  // `app` is the process at the other end of the pipe, whose user's folder the home must be where
  // the core runs as the system's account; 0 where it is not known.
  Lifecycle(Mutex& handler_lock, int64_t app) : lock_(handler_lock), app_(app) {}

  void AddTo(link::MethodTable& table);

 private:
  struct InitParams;
  struct SetupParams;
  struct UpdateParams;

  // What later calls need of the last configuration. The rest belongs to the engine alone.
  struct Current {
    config::General general;
    config::Controller controller;
    listener::InboundListenerMap listeners;
  };

  Result<Value> Init(const InitParams& params);
  bool IsInit() { return is_init_; }
  std::string SetupConfig(const SetupParams& params);
  Result<Value> UpdateConfig(const UpdateParams& params);
  std::string ValidateConfig(const std::string& path);
  Result<Value> GetConfig(const std::string& path);
  Result<Value> StartListener();
  void StopListener();
  std::string ClearEffect(const int64_t& profile_id);
  void ForceGc();
  void Shutdown();

  Status UpdateListeners();
  // Both under the executor's lock, as every change of `current_`.
  void TakeOver(const config::Inbound& inbound, const listener::InboundListenerMap& listeners);
  void TakeOverPatch(const Value& access);

  Mutex& lock_;
  const int64_t app_;
  std::atomic<bool> is_init_ = false;
  bool listeners_wanted_ = false;
  std::optional<Current> current_;
};

}  // namespace kestrune::methods
