/*
 * Keeps one process-wide trust store and builds TLS client settings on it. Added certificates
 * collect in a list from which the pool is rebuilt, and pools handed out earlier look the store up
 * again, so they follow such changes. GetTLSConfig joins the parts: the clock and roots come
 * first, then at most one special check of the server's chain, then the client's own key pair.
 */
#include "core/Corvane/component/ca/config.h"

#include <mutex>

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/component/ca/key_pair.h"
#include "core/Corvane/ntp/ntp.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::ca {
namespace {

struct TrustStore {
  std::mutex mutex;
  tls::Chain custom;
  tls::CertPool pool;
};

TrustStore& GlobalStore() {
  // Left allocated for the life of the process, since pools that were handed out may still ask for
  // it during exit.
  static auto& store = *new TrustStore;
  return store;
}

// People confuse the two options.
bool IsBrowserName(std::string_view text) {
  constexpr std::string_view kNames[] = {"chrome", "firefox", "safari", "ios",    "android",
                                         "edge",   "360",     "qq",     "random", "randomized"};
  return std::find(std::begin(kNames), std::end(kNames), text) != std::end(kNames);
}

}  // namespace

tls::CertPool GetCertPool() {
  // Settings are made from a configuration before it sets the store's certificates, and are kept
  // across reloads that change them.
  return tls::CertPool::Following([] {
    // Returns a copy made under the lock, so the verification that follows doesn't hold up changes
    // to the store.
    TrustStore& store = GlobalStore();
    const std::lock_guard lock(store.mutex);
    return store.pool;
  });
}

Status AddCertificate(std::string_view pem) {
  if (pem.empty()) return Fail("certificate is empty");
  const tls::Chain added = tls::ParsePemCertificates(pem);
  if (added.empty()) return Fail("add certificate failed");
  TrustStore& store = GlobalStore();
  const std::lock_guard lock(store.mutex);
  store.custom.insert(store.custom.end(), added.begin(), added.end());
  // Built from the whole list, not from `added` alone, or the certificates of earlier calls would
  // drop out of the pool.
  store.pool = tls::CertPool::SystemWith(store.custom);
  return {};
}

void ResetCertificate() {
  TrustStore& store = GlobalStore();
  const std::lock_guard lock(store.mutex);
  store.custom.clear();
  store.pool = {};
}

Result<tls::ChainCheck> NewFingerprintVerifier(std::string_view pin, tls::Clock now) {
  // Such a name would fail as hexadecimal anyway; testing it first gives an error that points to
  // the right option.
  if (IsBrowserName(pin)) {
    return Fail(
        "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
        "fingerprint, use `client-fingerprint`");
  }
  const Bytes digest =
      TRY(HexDecode(Trim(ReplaceAll(pin, ":", ""))), "fingerprint string decode error");
  // 32 bytes are 64 hexadecimal digits once colons and outer spaces are gone.
  if (digest.size() != 32) return Fail("fingerprint string length error,need sha256 fingerprint");

  return [digest, now = std::move(now)](const tls::Chain& chain, std::string_view name) -> Status {
    const auto pinned = std::find_if(chain.begin(), chain.end(), [&](const tls::Certificate& each) {
      return crypto::ConstantTimeEqual(crypto::Sha256(each.Der()), digest);
    });
    if (pinned == chain.end()) return Fail("certificate fingerprints do not match");
    // A pinned leaf is accepted at once, without a look at its name or dates.
    if (pinned == chain.begin()) return {};
    // Anyone can append the pinned certificate to a chain of their own.
    return tls::CertPool::Of({*pinned}).Verify({chain.begin(), pinned}, name, now());
  };
}

tls::ChainCheck NewNameCertVerifier(tls::CertPool roots, std::string name, tls::Clock now) {
  return [roots = std::move(roots), name = std::move(name), now = std::move(now)](
             const tls::Chain& chain, std::string_view) {
    // The name asked for is ignored in favour of the configured one. Without a clock the system's
    // time is used.
    return roots.Verify(chain, name, now ? now() : std::chrono::system_clock::now());
  };
}

Result<tls::ClientConfig> GetTLSConfig(const Option& option) {
  tls::ClientConfig config = option.tls_config;
  config.now = ntp::Now;
  // Must precede the verifiers below, which take copies of the clock and the roots.
  config.roots = option.zero_trust ? tls::CertPool() : GetCertPool();
  // A pin wins over a name. With neither, the `verify` that came in tls_config stays.
  if (!option.fingerprint.empty()) {
    config.verify = TRY(NewFingerprintVerifier(option.fingerprint, config.now));
  } else if (!option.name_cert_verify.empty()) {
    config.verify = NewNameCertVerifier(config.roots, option.name_cert_verify, config.now);
  }
  // With both empty the loader would make a fresh self-signed pair, which the client would then
  // present.
  if (!option.certificate.empty() || !option.private_key.empty()) {
    config.certificate = TRY(NewTLSKeyPairLoader(option.certificate, option.private_key));
  }
  return config;
}

}  // namespace kestrune::ca
