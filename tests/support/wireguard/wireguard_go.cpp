#include "tests/support/wireguard/wireguard_go.h"

#include <stdexcept>

#include "tests/support/mains/sandbox.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

std::string Run(const std::vector<std::string>& command) {
  Result<std::string> output = RunProgram(command);
  if (!output) throw std::runtime_error(fmt::format("{}: {}", command.front(), output.error()));
  return *output;
}

}  // namespace

WireGuardGoDevice::WireGuardGoDevice(std::string ns, std::string name, const std::string& config,
                                     const std::vector<std::string>& addresses)
    : ns_(std::move(ns)), name_(std::move(name)) {
  process_.emplace(
      std::vector<std::string>{"ip", "netns", "exec", ns_, "wireguard-go", "-f", name_});
  if (!WaitFor([&] { return RunProgram({"ip", "-n", ns_, "link", "show", name_}).has_value(); })) {
    throw std::runtime_error("wireguard-go made no device: " + process_->Errors());
  }
  const TempDir folder;
  Run({"ip", "netns", "exec", ns_, "wg", "setconf", name_,
       folder.Write("device.conf", config).string()});
  for (const std::string& address : addresses) {
    Run({"ip", "-n", ns_, "address", "add", address, "dev", name_, "nodad"});
  }
  Run({"ip", "-n", ns_, "link", "set", name_, "mtu", "1420", "up"});
}

WireGuardGoDevice::~WireGuardGoDevice() {
  process_->Kill();
  (void)RunProgram({"ip", "-n", ns_, "link", "delete", name_});
}

std::string WireGuardGoDevice::Wg(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command = {"ip", "netns", "exec", ns_, "wg"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.insert(command.begin() + 6, name_);
  return Run(command);
}

}  // namespace kestrune::test
