// The protections of the control channel under a static key that client and server share: tls-auth
// signs each control packet with an HMAC, tls-crypt also encrypts it, and tls-crypt-v2 is tls-crypt
// with a key of the client's own that travels, wrapped in the server's key, with its first packet.
// They hold only keys, which never change, so any task may call them at any time.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::openvpn {

inline constexpr size_t kControlHeaderSize = 9;  // opcode and key id, session id
inline constexpr size_t kStaticKeySize = 256;
inline constexpr std::string_view kTLSCryptV2ClientLabel = "OpenVPN tls-crypt-v2 client key";

struct Unwrapped {
  Bytes header;
  uint32_t packet_id = 0;
  uint32_t net_time = 0;
  Bytes plain;
};

class ControlCryptor {
 public:
  virtual ~ControlCryptor() = default;
  // Authenticates a received packet and, where the scheme encrypts, decrypts it.
  virtual Result<Unwrapped> Unwrap(ByteView packet) const = 0;
  virtual Result<Bytes> Wrap(ByteView header, uint32_t packet_id, uint32_t net_time,
                             ByteView plain) const = 0;
  // What follows the client's first packet: the wrapped client key of tls-crypt-v2, else nothing.
  virtual ByteView WrappedClientKey() const { return {}; }
};
using ControlCryptorPtr = std::shared_ptr<const ControlCryptor>;

// The HMAC is of the digest that the server's `auth` names, and its keys as long as the digest.
class TLSAuth final : public ControlCryptor {
 public:
  static Result<std::shared_ptr<TLSAuth>> New(ByteView key, std::string_view direction,
                                              crypto::Hash hash = crypto::Hash::kSha1);
  Result<Unwrapped> Unwrap(ByteView packet) const override;
  Result<Bytes> Wrap(ByteView header, uint32_t packet_id, uint32_t net_time,
                     ByteView plain) const override;

 private:
  crypto::Hash hash_ = crypto::Hash::kSha1;
  crypto::Secret encrypt_hmac_key_;
  crypto::Secret decrypt_hmac_key_;
};

class TLSCrypt : public ControlCryptor {
 public:
  static Result<std::shared_ptr<TLSCrypt>> New(ByteView key, bool client);
  Result<Unwrapped> Unwrap(ByteView packet) const override;
  Result<Bytes> Wrap(ByteView header, uint32_t packet_id, uint32_t net_time,
                     ByteView plain) const override;

 protected:
  Status Init(ByteView key, bool client);

 private:
  crypto::Secret encrypt_cipher_key_;
  crypto::Secret encrypt_hmac_key_;
  crypto::Secret decrypt_cipher_key_;
  crypto::Secret decrypt_hmac_key_;
};

class TLSCryptV2 final : public TLSCrypt {
 public:
  static Result<std::shared_ptr<TLSCryptV2>> New(ByteView client_key, ByteView wrapped_key);
  ByteView WrappedClientKey() const override { return wrapped_client_key_; }

 private:
  Bytes wrapped_client_key_;
};

struct TLSCryptV2ClientKey {
  crypto::Secret key;
  Bytes wrapped;
};
// The first PEM block of a client key file: the 256-byte key and then the wrapped key.
Result<TLSCryptV2ClientKey> DecodeTLSCryptV2ClientKey(std::string_view text);

}  // namespace kestrune::openvpn
