// The methods by which the app reads and steers the running engine: proxies and groups, delay
// tests, connections, traffic, geo data and providers. Where one answers with a text, that is a
// failure's, and empty for success.
#pragma once

#include "core/link/link.h"

namespace kestrune::methods {

class Queries {
 public:
  // What reads the configuration takes this lock, and so follows the calls that change it.
  explicit Queries(Mutex& handler_lock) : lock_(handler_lock) {}

  void AddTo(link::MethodTable& table);

 private:
  struct ChangeProxyParams;
  struct TestDelayParams;
  struct SideLoadParams;

  Value GetProxies();
  std::string ChangeProxy(const ChangeProxyParams& params);
  Value TestDelay(const TestDelayParams& params);

  Value GetConnections();
  bool CloseConnection(const std::string& id);
  void CloseConnections();
  void ResetConnections();
  Value GetTraffic(const bool& only_proxy);
  Value GetTotalTraffic(const bool& only_proxy);
  void ResetTraffic();
  uint64_t GetMemory();

  std::string UpdateGeoData(const std::string& kind);
  std::string GetCountryCode(const std::string& ip);

  Value GetExternalProviders();
  Value GetExternalProvider(const std::string& name);
  std::string UpdateExternalProvider(const std::string& name);
  std::string SideLoadExternalProvider(const SideLoadParams& params);

  Mutex& lock_;
  // So that testing a large group does not open hundreds of connections together.
  Semaphore delay_slots_{50};
};

}  // namespace kestrune::methods
