/*
 * Turns the texts of a client configuration into checked settings and picks the data cipher.
 * Prepare normalises the fields, validates them and then decodes the static keys, and it has to
 * run before a client is built, since the later code compares exact spellings such as
 * "AES-128-GCM" and looks at the decoded keys only. NegotiateCipher is called later, in the first
 * key exchange, with what the server pushed.
 */
#include "core/Corvane/transport/openvpn/config.h"

#include "base/address.h"
#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/transport/openvpn/control_crypt.h"
#include "core/wire/tls/pem.h"

namespace kestrune::openvpn {
namespace {

bool HasText(std::string_view text) { return !Trim(text).empty(); }

bool HasPem(std::string_view text) { return !tls::ParsePem(text).empty(); }

}  // namespace

// A name it does not know comes back trimmed and in lower case, so validation can refuse it and
// quote it.
std::string NormalizeProto(std::string_view proto) {
  std::string text = ToLower(Trim(proto));
  if (text.empty() || text == "udp" || text == "udp4") return "udp";
  if (text == "tcp" || text == "tcp4" || text == "tcp-client" || text == "tcp4-client")
    return "tcp";
  return text;
}

// Also applied to the server's names, so both sides compare in one spelling. A blank name becomes
// AES-128-GCM, which is why callers test for an empty fallback or push before they call it.
std::string NormalizeCipher(std::string_view cipher) {
  std::string text = ToUpper(Trim(cipher));
  if (text.empty()) return "AES-128-GCM";
  if (text == "AES-CBC") return "AES-128-CBC";
  return text;
}

std::string NormalizeAuth(std::string_view auth) {
  std::string text = ToUpper(Trim(auth));
  if (text.empty()) return "SHA256";
  if (text == "SHA-1") return "SHA1";
  return text;
}

// Only "yes" turns framing on, and "adaptive" is folded into it. Other values, "no" among them,
// stay as they are and leave it off.
std::string NormalizeCompLzo(std::string_view comp_lzo) {
  std::string text = ToLower(Trim(comp_lzo));
  if (text == "yes" || text == "adaptive") return "yes";
  return text;
}

bool IsSupportedCipher(std::string_view cipher) {
  return std::ranges::find(kSupportedCiphers, cipher) != std::end(kSupportedCiphers);
}

bool IsSupportedDigest(std::string_view digest) {
  return std::ranges::find(kSupportedDigests, digest) != std::end(kSupportedDigests);
}

size_t CipherKeyLength(std::string_view cipher) {
  if (cipher == "AES-256-CBC" || cipher == "AES-256-GCM" || cipher == "CHACHA20-POLY1305") {
    return 32;
  }
  if (cipher == "AES-192-CBC" || cipher == "AES-192-GCM") return 24;
  return 16;
}

// Joins the digits of all the lines before decoding, so the width of a line does not matter.
// Comments, blank lines and the markers are left out.
Result<crypto::Secret> DecodeStaticKey(std::string_view text) {
  std::string hex;
  for (const std::string_view raw : Split(text, "\n")) {
    const std::string_view line = Trim(raw);
    if (line.empty() || line.starts_with("#") ||
        line.starts_with("-----BEGIN OpenVPN Static key") ||
        line.starts_with("-----END OpenVPN Static key")) {
      continue;
    }
    hex += line;
  }
  crypto::Secret key = crypto::TakeSecret(TRY(HexDecode(hex)));
  crypto::Wipe({reinterpret_cast<uint8_t*>(hex.data()), hex.size()});
  // 256 bytes are 512 digits, for example 16 lines of 32.
  if (key.size() != 256) {
    return Fail("invalid static key length {}, expected 256 bytes", key.size());
  }
  return key;
}

// The order matters: validation compares exact spellings, so it follows the normalising, and keys
// are decoded only for a combination that has passed. An error leaves the fields normalised so far
// as they are.
Status ClientConfig::Prepare() {
  remote_host = std::string(Trim(remote_host));
  proto = NormalizeProto(proto);
  if (dev.empty()) dev = "tun";
  dev = ToLower(Trim(dev));
  cipher = NormalizeCipher(cipher);
  auth = NormalizeAuth(auth);
  comp_lzo = NormalizeCompLzo(comp_lzo);
  TRY(ValidateInstallScriptSubset());
  // A blank text leaves its key empty, and that emptiness is what NewCryptor goes by when it picks
  // the wrapping.
  if (HasText(tls_auth)) tls_auth_key = TRY(DecodeStaticKey(tls_auth), "parse tls-auth key");
  if (HasText(tls_crypt)) tls_crypt_key = TRY(DecodeStaticKey(tls_crypt), "parse tls-crypt key");
  if (HasText(tls_crypt_v2)) {
    auto [key, wrapped] =
        TRY(DecodeTLSCryptV2ClientKey(tls_crypt_v2), "parse tls-crypt-v2 client key");
    tls_crypt_v2_key = std::move(key);
    tls_crypt_v2_wrapped_key = std::move(wrapped);
  }
  return {};
}

// Expects normalised fields: "UDP" or "aes-128-gcm" would be refused here.
Status ClientConfig::ValidateInstallScriptSubset() const {
  if (remote_host.empty() || remote_port == 0) {
    return Fail("openvpn config requires remote host and port");
  }
  if (dev != "tun")
    return Fail("unsupported openvpn dev {}: only dev tun is supported", Quote(dev));
  if (proto != "udp" && proto != "tcp") {
    return Fail("unsupported openvpn proto {}: only udp and tcp are supported", Quote(proto));
  }
  if (!IsSupportedCipher(cipher)) {
    // The message lists the first six names and puts the seventh after "and", so both indices have
    // to change with the table. The digests below do the same with four and one.
    return Fail("unsupported openvpn cipher {}: only {} and {} are supported", Quote(cipher),
                Join(std::span(kSupportedCiphers).first(6), ", "), kSupportedCiphers[6]);
  }
  if (!IsSupportedDigest(auth)) {
    return Fail("unsupported openvpn auth {}: only {} and {} are supported", Quote(auth),
                Join(std::span(kSupportedDigests).first(4), ", "), kSupportedDigests[4]);
  }
  if (key_direction != "" && key_direction != "0" && key_direction != "1") {
    return Fail("unsupported openvpn key-direction {}: only '1' and '0' are supported",
                Quote(key_direction));
  }
  if (HasText(tls_auth) && HasText(tls_crypt)) {
    return Fail("openvpn tls-auth and tls-crypt are mutually exclusive");
  }
  if (HasText(tls_crypt_v2) && (HasText(tls_auth) || HasText(tls_crypt))) {
    return Fail("openvpn tls-crypt-v2 is mutually exclusive with tls-auth and tls-crypt");
  }
  if (!HasText(ca)) return Fail("openvpn config requires inline <{}> block", "ca");
  if (!HasPem(ca)) return Fail("inline <ca> block is not PEM");
  const bool has_cert = HasText(cert);
  const bool has_key = HasText(key);
  // The pair is needed whole, because TLSConfig sets a client certificate only when both texts are
  // there.
  if (has_cert != has_key) {
    return Fail("openvpn cert and key must both be set when using client certificate auth");
  }
  if (has_cert && !HasPem(cert)) return Fail("inline <cert> block is not PEM");
  if (has_key && !HasPem(key)) return Fail("inline <key> block is not PEM");
  // A certificate makes the username optional; without one, the username is the only way to log
  // in.
  if (!has_cert && Trim(username).empty()) {
    return Fail("openvpn requires either cert+key or username (auth-user-pass)");
  }
  if (ping_interval < Duration::zero()) return Fail("openvpn ping interval must be positive");
  if (ping_restart < Duration::zero()) return Fail("openvpn ping restart must be positive");
  return {};
}

Result<std::string> ClientConfig::NegotiateCipher(const std::vector<std::string>& server_ciphers,
                                                  std::string_view pushed) const {
  // A cipher that the server pushed is the one it encrypts with, so it wins whenever we speak it;
  // the fallback is only for a server that names none that we do.
  if (server_ciphers.empty() && pushed.empty()) return cipher;
  const std::string fallback = fallback_cipher.empty() ? "" : NormalizeCipher(fallback_cipher);
  if (!data_ciphers.empty()) {
    // The pushed cipher is a candidate only when the server sent no list.
    std::vector<std::string> candidates = server_ciphers;
    if (candidates.empty()) candidates.emplace_back(pushed);
    // The server's order decides, not ours: with [AES-256-GCM, AES-128-GCM] from the server and
    // [AES-128-GCM, AES-256-GCM] here, the result is AES-256-GCM.
    for (const std::string& candidate : candidates) {
      const std::string server_cipher = NormalizeCipher(candidate);
      for (const std::string& ours : data_ciphers) {
        if (NormalizeCipher(ours) == server_cipher) return server_cipher;
      }
    }
    if (!fallback.empty()) return fallback;
    return Fail("no common data cipher between client [{}] and server [{}]",
                Join(data_ciphers, " "), Join(candidates, " "));
  }
  // Reached only without a list of our own, so any supported cipher that the server pushed is
  // accepted, even one that differs from `cipher`.
  if (!pushed.empty()) {
    const std::string normalized = NormalizeCipher(pushed);
    if (normalized == cipher || IsSupportedCipher(normalized)) return normalized;
    if (!fallback.empty()) return fallback;
    return Fail("server pushed unsupported cipher {}", Quote(pushed));
  }
  for (const std::string& candidate : server_ciphers) {
    const std::string normalized = NormalizeCipher(candidate);
    if (IsSupportedCipher(normalized)) return fallback.empty() ? normalized : fallback;
  }
  return cipher;
}

std::string ClientConfig::RemoteAddress() const {
  // A colon marks an IPv6 host. Without the brackets its last group could not be told from the
  // port.
  if (Contains(remote_host, ':')) return fmt::format("[{}]:{}", remote_host, remote_port);
  return fmt::format("{}:{}", remote_host, remote_port);
}

}  // namespace kestrune::openvpn
