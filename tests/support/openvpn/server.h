// Debian's openvpn server in the server namespace of a NamespacePair, and the settings of a client
// of ours for it. Certificates and keys are made once per test program, with openssl and openvpn,
// in a temporary folder.
#pragma once

#include <optional>
#include <string>

#include "core/Corvane/transport/openvpn/config.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/process.h"

namespace kestrune::test {

struct OpenVPNSetup {
  std::string proto = "udp";             // udp or tcp
  std::string protection = "tls-crypt";  // tls-auth, tls-crypt or tls-crypt-v2
  std::string cipher = "AES-256-GCM";
  std::string auth = "SHA256";
  bool lzo = false;
  int reneg_seconds = 0;
  std::string server_extra;  // lines for the server's file
};

inline constexpr uint16_t kOpenVPNPort = 1194;

class OpenVPNServer {
 public:
  // Ends the test when it does not come up.
  OpenVPNServer(const NamespacePair& pair, OpenVPNSetup setup);
  ~OpenVPNServer();

  void Start();
  void Stop();
  std::string Log() const;

 private:
  const NamespacePair& pair_;
  const OpenVPNSetup setup_;
  const TempDir folder_;
  std::optional<Process> process_;
};

// The same as a client's settings, prepared.
openvpn::ClientConfig OpenVPNClientConfig(const OpenVPNSetup& setup);

// A flow mapping for the proxies list, with `extra` keys ("ping: 1, ...") at its end.
std::string OpenVPNProxy(const OpenVPNSetup& setup, std::string_view extra = "");

// Debian's client, with its tun in the client namespace, as the one to compare ours with.
class OpenVPNKernelClient {
 public:
  OpenVPNKernelClient(const NamespacePair& pair, const OpenVPNSetup& setup);

 private:
  const TempDir folder_;
  std::optional<Process> process_;
};

}  // namespace kestrune::test
