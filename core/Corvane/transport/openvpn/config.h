// The settings of an OpenVPN client, as the adapter fills them in, and what is done with them
// before the key exchange: normalising and checking them, reading the static key files, and
// agreeing on a data cipher with what the server pushes. Nothing here does input or output.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::openvpn {

// The data ciphers that the client speaks, in the order of their messages.
inline constexpr std::string_view kSupportedCiphers[] = {
    "AES-128-GCM", "AES-192-GCM", "AES-256-GCM",       "AES-128-CBC",
    "AES-192-CBC", "AES-256-CBC", "CHACHA20-POLY1305",
};
inline constexpr std::string_view kSupportedDigests[] = {"MD5", "SHA1", "SHA256", "SHA384",
                                                         "SHA512"};

struct ClientConfig {
  std::string remote_host;
  uint16_t remote_port = 0;
  std::string proto;  // "udp" or "tcp" once prepared
  std::string dev;
  std::string cipher;         // upper case once prepared
  std::string auth;           // the HMAC digest of CBC data and of tls-auth
  std::string comp_lzo;       // "yes" turns the compression framing byte on
  std::string ca;             // PEM
  std::string cert;           // PEM, optional
  std::string key;            // PEM, optional
  std::string tls_auth;       // static key file text
  std::string tls_crypt;      // static key file text
  std::string key_direction;  // "", "0" or "1", for tls-auth
  std::string username;
  std::string password;
  std::map<std::string, std::string> peer_info;
  Duration ping_interval{};
  Duration ping_restart{};
  std::string tls_crypt_v2;               // client key file text
  std::vector<std::string> data_ciphers;  // in order of preference
  std::string fallback_cipher;
  // How long the key that a new one replaces still opens what the server sends with it.
  Duration transition_window = std::chrono::seconds(60);

  // Filled by Prepare from the texts above.
  crypto::Secret tls_crypt_key;
  crypto::Secret tls_auth_key;
  crypto::Secret tls_crypt_v2_key;
  Bytes tls_crypt_v2_wrapped_key;

  // Normalises the fields in place, checks them, and reads the keys.
  Status Prepare();
  Status ValidateInstallScriptSubset() const;
  // The cipher of the data channel, from the server's list and the cipher it pushed.
  Result<std::string> NegotiateCipher(const std::vector<std::string>& server_ciphers,
                                      std::string_view pushed) const;
  // "host:port", an IPv6 host in brackets.
  std::string RemoteAddress() const;
  bool UsesLzo() const { return comp_lzo == "yes"; }
};

std::string NormalizeProto(std::string_view proto);
std::string NormalizeCipher(std::string_view cipher);
std::string NormalizeAuth(std::string_view auth);
std::string NormalizeCompLzo(std::string_view comp_lzo);
bool IsSupportedCipher(std::string_view cipher);
bool IsSupportedDigest(std::string_view digest);

// The key length in bytes of a data cipher: 32, 24, or 16 for any other name.
size_t CipherKeyLength(std::string_view cipher);

// The 256 bytes of a static key file: hexadecimal between its marker lines.
Result<crypto::Secret> DecodeStaticKey(std::string_view text);

}  // namespace kestrune::openvpn
