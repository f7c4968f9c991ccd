// The Shadowsocks ciphers from before the 2022 edition, each bound to its key. They only encrypt:
// the address in front of a stream or a datagram is their user's business. A cipher never changes,
// and any number of connections may share it.
#pragma once

#include "core/runtime/stream.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::shadowsocks {

inline constexpr ErrorCode kErrCipherNotSupported{"cipher not supported"};
inline constexpr ErrorCode kErrShortPacket{"short packet"};

class Cipher {
 public:
  virtual ~Cipher() = default;

  virtual StreamPtr StreamConn(StreamPtr conn) const = 0;
  // Also gives the IV that the stream sends first, which layers above may key on; it is empty for
  // a cipher that sends none.
  struct StreamWithIv {
    StreamPtr stream;
    Bytes write_iv;
  };
  virtual StreamWithIv StreamConnWithWriteIv(StreamPtr conn) const {
    return {StreamConn(std::move(conn)), {}};
  }
  // One datagram each.
  virtual Result<Buffer> Pack(crypto::Pieces plaintext) const = 0;
  virtual Result<Buffer> Unpack(Buffer datagram) const = 0;
  // Whether Unpack refuses what was not sealed under the key.
  virtual bool Authenticates() const { return false; }
};
using CipherPtr = std::shared_ptr<const Cipher>;

// By a name in any letter case, in its usual or its "AEAD_" spelling; "dummy" encrypts nothing. An
// empty key is derived from the password.
Result<CipherPtr> PickCipher(std::string_view name, ByteView key, std::string_view password);

// By the exact names that proxies use. They differ from the above in one point, in which each
// follows its own peers: here "xchacha8-ietf-poly1305" has 8 rounds, there 20.
Result<CipherPtr> PickCipherExactly(std::string_view name, std::string_view password);

// The sizes of a stream cipher, by a name in any letter case; none for other ciphers.
struct StreamCipherSizes {
  size_t key_size;
  size_t iv_size;
};
std::optional<StreamCipherSizes> LookupStreamCipher(std::string_view name);

// OpenSSL's EVP_BytesToKey with MD5, no salt and one iteration.
crypto::Secret Kdf(std::string_view password, size_t size);

}  // namespace kestrune::shadowsocks
