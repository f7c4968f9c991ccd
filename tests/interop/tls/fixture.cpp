#include "tests/interop/tls/fixture.h"

#include "base/text.h"

namespace kestrune::test {

std::vector<std::string> TlsInteropTest::Command(const std::string& command, uint16_t port) const {
  return ToStrings(Fields(fmt::format(
      fmt::runtime(command), fmt::arg("port", port), fmt::arg("dir", files_.path().string()),
      fmt::arg("cert", (files_ / "cert.pem").string()),
      fmt::arg("key", (files_ / "key.pem").string()),
      fmt::arg("ca", files_.Write("ca.pem", authority_.pem()).string()))));
}

void TlsInteropTest::StartServer(const std::string& command) {
  port_ = FreePort();
  server_.emplace(Command(command, port_));
  if (!WaitForPort(port_)) throw std::runtime_error(command + ": " + server_->Errors());
}

StreamPtr TlsInteropTest::Connect() const { return Must(ConnectTcp({}, Loopback(port_))); }

}  // namespace kestrune::test
