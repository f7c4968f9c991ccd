// The helper's System on the real machine.
#pragma once

#include "helper/service/service.h"

namespace kestrune::helper {

// The installation of the program that runs: the folder that it lies in.
Result<Installation> ThisInstallation();

class PlatformSystem final : public System {
 public:
  // `service` is where the service listens.
  explicit PlatformSystem(const AddrPort& service) : service_(service) {}

  Result<std::string> Sha256(const std::string& path) override;
  Result<std::string> ReadText(const std::string& path) override;
  int PipeServer(const std::string& path) override;
  int Caller(const AddrPort& peer) override;
  std::string Executable(int pid) override;
  bool ProcessExists(int pid) override;
  Result<int> Start(const std::string& program, const std::vector<std::string>& arguments,
                    int owner) override;
  bool Running(int pid) override;
  bool Stop(int pid) override;
  void RemoveLeftovers() override;

 private:
  const AddrPort service_;
};

}  // namespace kestrune::helper
