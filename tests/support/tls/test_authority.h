// A throw-away certificate authority, and TLS settings that trust it.
//
//   TestAuthority authority;
//   auto server = tls::Server(ctx, a, authority.ServerConfig({"example.com"}));
//   auto client = tls::Client(ctx, b, authority.ClientConfig("example.com"));
#pragma once

#include <string>
#include <vector>

#include "core/wire/tls/config.h"
#include "core/wire/tls/issue_certificate.h"

namespace kestrune::test {

struct TestCertificate {
  std::string certificate;  // PEM: the leaf, then the authority's own
  std::string private_key;  // PEM
  std::string pin;          // the leaf's SHA-256 in hexadecimal
  tls::KeyPair pair;

  // The certificate and its key as a listener's options take them inline, and the pin of it as a
  // proxy's options do.
  std::string ListenerKeys() const;
  std::string Pinned() const;
};

class TestAuthority {
 public:
  TestAuthority();

  // The root, for a trust store or a peer's CA file.
  const std::string& pem() const { return root_.certificate; }
  const std::string& pin() const { return root_.pin; }
  tls::CertPool pool() const { return tls::CertPool::Of(root_.pair.chain); }

  // For host names and IP addresses, good for a server or a client. A negative lifetime gives one
  // that has expired.
  TestCertificate Issue(std::vector<std::string> names = {"localhost", "127.0.0.1"},
                        tls::KeyType key_type = tls::KeyType::kP256,
                        std::chrono::hours lifetime = std::chrono::hours(24)) const;

  tls::ServerConfig ServerConfig(std::vector<std::string> names = {"localhost", "127.0.0.1"}) const;
  tls::ClientConfig ClientConfig(std::string server_name = "localhost") const;

 private:
  TestCertificate root_;
};

// For a `certificate` setting.
tls::KeyPairLoader Fixed(tls::KeyPair pair);

}  // namespace kestrune::test
