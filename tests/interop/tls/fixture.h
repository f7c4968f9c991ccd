// Certificates on disk for outside programs, and the servers that they run.
#pragma once

#include "core/runtime/socket.h"
#include "core/wire/tls/client.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {

class TlsInteropTest : public testing::Test {
 protected:
  void UseKey(tls::KeyType type) {
    leaf_ = authority_.Issue({"localhost"}, type);
    files_.Write("cert.pem", leaf_.certificate);
    files_.Write("key.pem", leaf_.private_key);
  }
  void SetUp() override { UseKey(tls::KeyType::kP256); }

  // `command` has "{port}", "{cert}", "{key}", "{ca}" and "{dir}" in it, and no quoting.
  std::vector<std::string> Command(const std::string& command, uint16_t port) const;
  // Replaces the server that was running.
  void StartServer(const std::string& command);
  StreamPtr Connect() const;

  const TempDir files_;
  const TestAuthority authority_;
  TestCertificate leaf_ = authority_.Issue();
  uint16_t port_ = 0;
  std::optional<Process> server_;
};

}  // namespace kestrune::test
