// X.509 certificates, private keys and trust anchors, as immutable values that are cheap to copy
// and that any thread may share. OpenSSL parses them and verifies chains.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"

struct evp_pkey_st;
struct x509_st;
struct x509_store_st;

namespace kestrune::tls {

using WallTime = std::chrono::system_clock::time_point;

class Certificate {
 public:
  static Result<Certificate> Parse(ByteView der);
  // Takes a reference of its own.
  explicit Certificate(x509_st* native);

  Bytes Der() const;
  // The 32 bytes of an Ed25519 subject key; empty for a key of any other kind.
  Bytes Ed25519Key() const;
  x509_st* native() const { return native_.get(); }

 private:
  std::shared_ptr<x509_st> native_;
};

// The leaf first.
using Chain = std::vector<Certificate>;

// Every certificate in a PEM text. Other blocks, and those that don't parse, are passed over.
Chain ParsePemCertificates(std::string_view pem);

class PrivateKey {
 public:
  // The first unencrypted private key in a PEM text: PKCS #8, PKCS #1 or SEC 1.
  static Result<PrivateKey> FromPem(std::string_view pem);
  static PrivateKey FromEd25519Seed(ByteView seed);

  evp_pkey_st* native() const { return native_.get(); }

 private:
  explicit PrivateKey(evp_pkey_st* owned);

  std::shared_ptr<evp_pkey_st> native_;
};

struct KeyPair {
  // Fails unless the key is the leaf's.
  static Result<KeyPair> FromPem(std::string_view certificates, std::string_view key);

  Chain chain;
  PrivateKey key;
};

enum class KeyUsage { kServer, kClient };

// The certificates at which a chain may end. They need not be self-signed.
class CertPool {
 public:
  // The system's roots.
  CertPool() = default;
  static CertPool Of(const Chain& anchors);
  static CertPool SystemWith(const Chain& anchors);
  // Stands for whichever pool `current` gives at each verification.
  static CertPool Following(std::function<CertPool()> current);

  // Whether the leaf leads to an anchor, by way of the chain's other certificates, at that time.
  // `name` is a host name or an IP address that the leaf must be for; empty checks no name.
  Status Verify(const Chain& chain, std::string_view name, WallTime now,
                KeyUsage usage = KeyUsage::kServer) const;

 private:
  std::shared_ptr<x509_store_st> store_;
  std::shared_ptr<const std::function<CertPool()>> current_;
};

}  // namespace kestrune::tls
