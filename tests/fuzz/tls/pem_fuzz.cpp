// Certificates and keys as PEM text, which a subscription's proxies, an OpenVPN profile and a
// configuration may carry inline: the certificates before a zero byte, and the private key after
// it. Each is read alone too, as a trust anchor and as a key.
#include "base/text.h"
#include "core/wire/tls/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const CutText parts = Cut(input, std::string_view("\0", 1));
  for (const tls::Certificate& certificate : tls::ParsePemCertificates(input)) {
    if (!tls::Certificate::Parse(certificate.Der())) std::abort();
    (void)certificate.Ed25519Key();
  }
  (void)tls::PrivateKey::FromPem(input);
  if (const auto pair = tls::KeyPair::FromPem(parts.before, parts.after);
      pair && pair->chain.empty()) {
    std::abort();
  }
  return 0;
}
