#include "tests/support/netns/namespace_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <stdexcept>
#include <thread>

#include "core/runtime/socket.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"

namespace kestrune::test {
namespace {

std::string Run(std::vector<std::string> command) {
  const Result<std::string> output = RunProgram(command);
  if (!output) {
    throw std::runtime_error(fmt::format("{}: {}", fmt::join(command, " "), output.error()));
  }
  return *output;
}

void Enter(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    throw std::runtime_error("cannot enter the network namespace " + path);
  }
  close(fd);
}

}  // namespace

NamespacePair::NamespacePair(std::string_view tag)
    : client_(fmt::format("kt-{}-c-{}", tag, getpid())),
      server_(fmt::format("kt-{}-s-{}", tag, getpid())),
      client_link_(fmt::format("ktc{}", getpid() % 100000)),
      server_link_(fmt::format("kts{}", getpid() % 100000)),
      original_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
  try {
    Run({"ip", "netns", "add", client_});
    Run({"ip", "netns", "add", server_});
    Run({"ip", "link", "add", client_link_, "netns", client_, "type", "veth", "peer", "name",
         server_link_, "netns", server_});
    for (const auto& [space, link, address] :
         {std::tuple{client_, client_link_, "198.51.100.1/24"},
          std::tuple{server_, server_link_, "198.51.100.2/24"}}) {
      Run({"ip", "-n", space, "link", "set", "lo", "up"});
      Run({"ip", "-n", space, "address", "add", address, "dev", link});
      // The link's IPv6 address, and its local route, are there as the link comes up, not a second
      // or two later once duplicate detection is done, by when a test may have taken its routes as
      // they were before it began.
      Run({"ip", "netns", "exec", space, "sysctl", "-qw",
           fmt::format("net.ipv6.conf.{}.accept_dad=0", link)});
      Run({"ip", "-n", space, "link", "set", link, "up"});
    }
    Run({"ip", "-n", server_, "address", "add", "203.0.113.88/32", "dev", "lo"});
    Run({"ip", "-n", client_, "route", "add", "default", "via", "198.51.100.2"});
  } catch (...) {
    // The members go by themselves; what was made outside them does not.
    TakeDown();
    throw;
  }
}

NamespacePair::~NamespacePair() { TakeDown(); }

void NamespacePair::TakeDown() {
  // A namespace that a thread of ours still sits in stays until that thread leaves it.
  Leave();
  (void)RunProgram({"ip", "netns", "delete", client_});
  (void)RunProgram({"ip", "netns", "delete", server_});
  if (original_ >= 0) close(original_);
}

void NamespacePair::EnterClient() const { Enter("/run/netns/" + client_); }
void NamespacePair::EnterServer() const { Enter("/run/netns/" + server_); }

void NamespacePair::Leave() const {
  if (original_ >= 0) setns(original_, CLONE_NEWNET);
}

std::string NamespacePair::InClient(const std::vector<std::string>& command) const {
  std::vector<std::string> full = {"ip", "netns", "exec", client_};
  full.insert(full.end(), command.begin(), command.end());
  return Run(full);
}

std::string NamespacePair::InServer(const std::vector<std::string>& command) const {
  std::vector<std::string> full = {"ip", "netns", "exec", server_};
  full.insert(full.end(), command.begin(), command.end());
  return Run(full);
}

void NamespacePair::DropUdp(int percent, Drop where) const {
  const std::string_view hook = where == Drop::kOnSending ? "output" : "input";
  const std::vector<std::string> rules = {
      "nft", fmt::format("add table inet kt; add chain inet kt lossy {{ type filter hook {} "
                         "priority 0; }}; add rule inet kt lossy meta l4proto udp numgen random "
                         "mod 100 < {} drop",
                         hook, percent)};
  InServer(rules);
  InClient(rules);
}

void NamespacePair::DuplicateUdp(int percent) const {
  // The copy goes out through the link to the neighbour, the next hop of everything sent on it;
  // it is not copied again.
  const auto rules = [&](const std::string& link, std::string_view neighbour) {
    return std::vector<std::string>{
        "nft", fmt::format("add table ip kttwice; add chain ip kttwice twice {{ type filter hook "
                           "output priority -10; }}; add rule ip kttwice twice oifname \"{}\" "
                           "meta l4proto udp numgen random mod 100 < {} dup to {} device \"{}\"",
                           link, percent, neighbour, link)};
  };
  InServer(rules(server_link_, "198.51.100.1"));
  InClient(rules(client_link_, "198.51.100.2"));
}

void NamespacePair::PassUdp() const {
  // Either table may be missing; adding it first makes the deletion succeed.
  const std::vector<std::string> rules = {
      "nft",
      "add table inet kt; delete table inet kt; add table ip kttwice; delete table ip "
      "kttwice"};
  InServer(rules);
  InClient(rules);
}

NamespacePair::UdpPair NamespacePair::OpenUdp() const {
  UdpPair pair;
  std::thread([&] {
    EnterServer();
    pair.server = Must(ListenUdp({ServerLinkAddress(), 0}));
    EnterClient();
    pair.client = Must(ListenUdp({IpAddr::V4(0, 0, 0, 0), 0}));
  }).join();
  return pair;
}

}  // namespace kestrune::test
