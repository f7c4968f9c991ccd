// Network namespaces of a test's own, and a bare TUN device in one, so that the kernel's own TCP/IP
// stack can be the peer of ours. Needs root; without it the test fails and says so.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "base/address.h"
#include "base/result.h"
#include "core/wire/ipstack/device.h"

namespace kestrune::test {

class Namespace {
 public:
  // "kt-TAG-PID", with its loopback up. Deleted with the object.
  explicit Namespace(const std::string& tag);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const { return name_; }
  // Runs `ip ARGUMENTS` in the namespace.
  void Ip(const std::vector<std::string>& arguments) const;
  // Adds a pair of linked virtual links, both up.
  void AddLinkPair(const std::string& link, const std::string& peer) const;
  // Runs a program in the namespace and gives its output.
  Result<std::string> Exec(const std::vector<std::string>& arguments) const;
  // Loads rules with `nft -f`.
  void Nft(const std::string& rules) const;

 private:
  std::string name_;
};

// Puts the calling thread into a namespace until destroyed; sockets made meanwhile belong there.
class InNamespace {
 public:
  explicit InNamespace(const Namespace& ns) : InNamespace(ns.name()) {}
  explicit InNamespace(const std::string& name);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int home_ = -1;
};

// A TUN adapter named `name` in the namespace, up, with the given MTU. Packets that the stack
// doesn't read fast enough are dropped, as the kernel drops them.
ipstack::PacketDevicePtr OpenTun(const std::string& ns, const std::string& name, size_t mtu);
inline ipstack::PacketDevicePtr OpenTun(const Namespace& ns, const std::string& name, size_t mtu) {
  return OpenTun(ns.name(), name, mtu);
}

// The TCP connections of the namespace `ns` that are neither listening nor in TIME-WAIT, a line
// each as ss gives them: none once every connection there has ended on both sides.
std::string OpenTcpConnections(const std::string& ns);

// A blocking TCP or UDP socket of the namespace, as the kernel's end of a test.
int KernelSocket(const Namespace& ns, int type);
// The address of `endpoint` for such a socket, which speaks both families.
sockaddr_in6 KernelAddress(const AddrPort& endpoint);

}  // namespace kestrune::test
