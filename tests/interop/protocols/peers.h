// What the tests against other programs share.
#pragma once

#include "base/text.h"
#include "core/runtime/socket.h"
#include "tests/support/process.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::test {

// A program that listens on a port. Its output is printed if the test has failed.
class Peer {
 public:
  Peer(const std::vector<std::string>& arguments, uint16_t port) : process_(arguments) {
    EXPECT_TRUE(WaitForPort(port)) << arguments[0];
  }
  ~Peer() {
    if (testing::Test::HasFailure()) std::cerr << process_.Output() << process_.Errors();
  }

 private:
  Process process_;
};

struct Targets {
  EchoServer tcp;
  UdpEchoServer udp;
};

// Their clients are run as port forwards, which send everything to this destination.
inline constexpr char kForwardedTo[] = "192.0.2.1:7";

inline void CheckForward(uint16_t port, const EchoInbound& inbound, bool udp) {
  EXPECT_OK(CheckEcho(*Must(ConnectTcp({}, Loopback(port))), 4 << 20));
  if (udp) {
    EXPECT_OK(CheckEcho(*Must(ListenUdp(Loopback())), Loopback(port), 1200));
  }
  for (const Metadata& seen : inbound.Seen()) EXPECT_EQ(seen.RemoteAddress(), kForwardedTo);
}

inline std::string AsTestName(std::string_view text) { return ReplaceAll(text, "-", "_"); }

// A configuration for nginx in the foreground, with its files in `folder` and `http` inside its
// http block.
inline std::string NginxConfig(const std::string& folder, std::string_view http) {
  return fmt::format(R"(
      daemon off; master_process off; pid {0}/pid; error_log stderr;
      events {{}}
      http {{
        access_log off; client_max_body_size 0;
        client_body_temp_path {0}/a; proxy_temp_path {0}/b; fastcgi_temp_path {0}/c;
        uwsgi_temp_path {0}/d; scgi_temp_path {0}/e;
        {1}
      }})",
                     folder, http);
}

}  // namespace kestrune::test
