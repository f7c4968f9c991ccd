/*
 * Wraps OpenSSL's certificates, keys and trust stores in shared handles, and decides whether a
 * chain leads to a trusted anchor. PEM text is split into blocks whose DER is decoded here,
 * certificates by way of a process-wide cache. A CertPool is told apart by which member is set: a
 * function to ask, a store of its own, or neither, which stands for the system's roots. OpenSSL's
 * error queue belongs to the thread, so it is cleared after calls that may fail, lest stale
 * entries mislead a later TLS call.
 */
#include "core/wire/tls/certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/address.h"
#include "base/text.h"
#include "core/wire/crypto/openssl.h"
#include "core/wire/tls/pem.h"
#include "platform/trust_roots.h"

namespace kestrune::tls {
namespace {

using crypto::Must;
using crypto::MustHave;
using crypto::Owned;

// Frees the stack but not the certificates in it, which sk_X509_push adds without taking a
// reference.
void FreeStack(STACK_OF(X509) * stack) { sk_X509_free(stack); }

// Decoding a certificate costs more than checking it: the library sets up a decoder afresh for
// each public key. A client is shown the same few servers' certificates at every handshake, so the
// last few decoded are kept and the same bytes get the same certificate again, which nothing
// changes once it is parsed. Any task may use it; it locks for itself.
class RecentCertificates {
 public:
  std::optional<Certificate> Find(ByteView der) {
    const std::lock_guard lock(mutex_);
    for (const auto& [bytes, certificate] : kept_) {
      // Compares whole encodings, so a hit is exact. The copy shares ownership of the parsed
      // certificate and outlives the entry's replacement.
      if (std::ranges::equal(bytes, der)) return certificate;
    }
    return std::nullopt;
  }

  void Add(ByteView der, const Certificate& certificate) {
    const std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) {
      kept_.emplace_back(ToBytes(der), certificate);
    } else {
      // The vector is now a ring: the 17th certificate replaces slot 0 and moves next_ to 1, and
      // after slot 15 it wraps to 0.
      kept_[next_] = {ToBytes(der), certificate};
      next_ = (next_ + 1) % kKept;
    }
  }

 private:
  static constexpr size_t kKept = 16;

  std::mutex mutex_;
  std::vector<std::pair<Bytes, Certificate>> kept_;
  size_t next_ = 0;  // the oldest, once all are in use
};

RecentCertificates& Recent() {
  static RecentCertificates recent;
  return recent;
}

// From the hashed folder a root is read when a chain first needs it. Parsing the whole bundle
// costs a megabyte and a tenth of a second, so that is left for when there is no folder. A system
// that keeps its roots in a store of its own has them all read at once, as that store has them now.
void AddSystemRoots(X509_STORE* store) {
  for (const Bytes& der : platform::SystemRootCertificates()) {
    const uint8_t* next = der.data();
    const Owned<X509, X509_free> root(d2i_X509(nullptr, &next, static_cast<long>(der.size())));
    // The store takes a reference of its own, so `root` may release its one. A root that doesn't
    // parse is skipped and the rest still count.
    if (root) X509_STORE_add_cert(store, root.get());
  }
  std::error_code ignored;
  // A bundle named in the environment must be honoured even where the folder exists, and only the
  // default paths cover it.
  if (std::getenv(X509_get_default_cert_file_env()) != nullptr ||
      !std::filesystem::is_directory(X509_get_default_cert_dir(), ignored)) {
    X509_STORE_set_default_paths(store);
  } else {
    // With the default file type OpenSSL ignores the null name and takes the folder from its
    // environment variable or its built-in path.
    X509_LOOKUP_add_dir(MustHave(X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())), nullptr,
                        X509_FILETYPE_DEFAULT);
  }
  ERR_clear_error();
}

Status ExpectName(X509_VERIFY_PARAM* parameters, std::string_view name) {
  // Only the subject alternative names count, never the common name, and a wildcard must be a
  // whole label: "*.a.test" but not "w*.a.test".
  X509_VERIFY_PARAM_set_hostflags(
      parameters, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const IpAddr ip = IpAddr::ParseOrNone(Trim(name, "[]")).Unmap();
  if (ip.IsValid()) {
    Must(X509_VERIFY_PARAM_set1_ip(parameters, ip.bytes().data(), ip.bytes().size()));
    return {};
  }
  // To OpenSSL an empty host means "any", and a leading dot "any below".
  const std::string_view host = TrimSuffix(name, ".");
  // "a.test." is checked as "a.test". A lone "." becomes empty and is refused here, as it would
  // otherwise switch the name check off.
  if (host.empty() || host.starts_with('.') ||
      !X509_VERIFY_PARAM_set1_host(parameters, host.data(), host.size())) {
    ERR_clear_error();
    return Fail("x509: invalid server name {}", Quote(name));
  }
  return {};
}

Failure VerificationFailure(int code, std::string_view name) {
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Fail("x509: certificate is not valid for {}", name);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Fail("x509: certificate has expired or is not yet valid");
    // These codes all mean that no path to an anchor was found; they differ only in where the
    // search stopped.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Fail("x509: certificate signed by unknown authority");
    default:
      return Fail("x509: {}", X509_verify_cert_error_string(code));
  }
}

}  // namespace

Result<Certificate> Certificate::Parse(ByteView der) {
  if (std::optional<Certificate> known = Recent().Find(der)) return *std::move(known);
  const uint8_t* next = der.data();
  const Owned<X509, X509_free> parsed(d2i_X509(nullptr, &next, static_cast<long>(der.size())));
  ERR_clear_error();
  // d2i_X509 stops at the end of the certificate, so bytes left over show up as `next` short of
  // the end. Checking this before Add keeps such input out of the cache.
  if (!parsed || next != der.data() + der.size()) return Fail("x509: malformed certificate");
  const Certificate certificate(parsed.get());
  Recent().Add(der, certificate);
  return certificate;
}

Certificate::Certificate(X509* native) : native_(native, X509_free) { X509_up_ref(native); }

Bytes Certificate::Der() const {
  // The first call only measures, and a negative result for failure becomes an empty array. The
  // second call moves the pointer it is given, hence the separate `next`.
  Bytes der(std::max(i2d_X509(native(), nullptr), 0));
  uint8_t* next = der.data();
  if (!der.empty()) i2d_X509(native(), &next);
  return der;
}

Bytes Certificate::Ed25519Key() const {
  // The key is borrowed from the certificate and must not be freed.
  const EVP_PKEY* key = X509_get0_pubkey(native());
  ERR_clear_error();
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return {};
  Bytes raw(32);
  size_t size = raw.size();
  Must(EVP_PKEY_get_raw_public_key(key, raw.data(), &size));
  return raw;
}

Chain ParsePemCertificates(std::string_view pem) {
  Chain chain;
  for (const PemBlock& block : ParsePem(pem)) {
    if (block.label != "CERTIFICATE") continue;
    if (auto certificate = Certificate::Parse(block.content)) chain.push_back(*certificate);
  }
  return chain;
}

// Takes over the caller's reference, where Certificate's constructor adds one.
PrivateKey::PrivateKey(EVP_PKEY* owned) : native_(owned, EVP_PKEY_free) {}

Result<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  for (const PemBlock& block : ParsePem(pem)) {
    // Matches "RSA PRIVATE KEY" and "EC PRIVATE KEY" as well as the plain label. The first match
    // decides: if it can't be decoded, later blocks aren't tried.
    if (!block.label.ends_with("PRIVATE KEY")) continue;
    const uint8_t* next = block.content.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &next, static_cast<long>(block.content.size()));
    ERR_clear_error();
    if (key == nullptr) return Fail("tls: failed to parse private key");
    return PrivateKey(key);
  }
  return Fail("tls: failed to find any PEM data in key input");
}

PrivateKey PrivateKey::FromEd25519Seed(ByteView seed) {
  return PrivateKey(
      MustHave(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())));
}

Result<KeyPair> KeyPair::FromPem(std::string_view certificates, std::string_view key) {
  Chain chain = ParsePemCertificates(certificates);
  if (chain.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  PrivateKey private_key = TRY(PrivateKey::FromPem(key));
  // Only the first certificate is compared with the key, so the leaf must lead the PEM text.
  if (!X509_check_private_key(chain.front().native(), private_key.native())) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return KeyPair{std::move(chain), std::move(private_key)};
}

CertPool CertPool::Of(const Chain& anchors) {
  CertPool pool;
  // The store is made even for no anchors. Such a pool trusts nothing, whereas a pool with a null
  // store trusts the system's roots.
  pool.store_.reset(MustHave(X509_STORE_new()), X509_STORE_free);
  for (const Certificate& anchor : anchors) {
    Must(X509_STORE_add_cert(pool.store_.get(), anchor.native()));
  }
  return pool;
}

CertPool CertPool::SystemWith(const Chain& anchors) {
  CertPool pool = Of(anchors);
  // The store is still this function's alone, so filling it changes no pool that is already in
  // use.
  AddSystemRoots(pool.store_.get());
  return pool;
}

CertPool CertPool::Following(std::function<CertPool()> current) {
  CertPool pool;
  pool.current_ = std::make_shared<const std::function<CertPool()>>(std::move(current));
  return pool;
}

Status CertPool::Verify(const Chain& chain, std::string_view name, WallTime now,
                        KeyUsage usage) const {
  // Asked anew at each call, and before the other checks, as a following pool has no store.
  if (current_) return (*current_)().Verify(chain, name, now, usage);
  if (chain.empty()) return Fail("tls: no peer certificates");
  if (!store_) {
    // Built once, by the first caller that needs it, and never destroyed, so it also serves during
    // exit. SystemWith sets a store, so the call below goes no deeper.
    static const CertPool* const kSystem = new CertPool(SystemWith({}));
    return kSystem->Verify(chain, name, now, usage);
  }
  const Owned<STACK_OF(X509), FreeStack> presented(MustHave(sk_X509_new_null()));
  for (const Certificate& certificate : chain) {
    Must(sk_X509_push(presented.get(), certificate.native()));
  }
  const Owned<X509_STORE_CTX, X509_STORE_CTX_free> context(MustHave(X509_STORE_CTX_new()));
  // The presented certificates only help to build a path; trust comes from the store alone.
  Must(X509_STORE_CTX_init(context.get(), store_.get(), chain.front().native(), presented.get()));
  Must(X509_STORE_CTX_set_purpose(context.get(), usage == KeyUsage::kServer
                                                     ? X509_PURPOSE_SSL_SERVER
                                                     : X509_PURPOSE_SSL_CLIENT));
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
  // Lets a path end at an anchor that is not self-signed.
  X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_auth_level(parameters, 1);  // no MD5 or SHA-1 signatures, no tiny keys
  X509_VERIFY_PARAM_set_time(parameters, std::chrono::system_clock::to_time_t(now));
  if (!name.empty()) TRY(ExpectName(parameters, name));

  // A negative result is an error, not a success, so it must not be read as true. The reason stays
  // in the context when the queue is cleared.
  const bool verified = X509_verify_cert(context.get()) > 0;
  ERR_clear_error();
  if (!verified) return VerificationFailure(X509_STORE_CTX_get_error(context.get()), name);
  return {};
}

}  // namespace kestrune::tls
