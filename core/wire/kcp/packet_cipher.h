// The layer that protects each datagram of a KCP session: most ciphers put a random nonce and a
// CRC-32 of the rest in front and encrypt the whole, "aes-128-gcm" seals it, "null" leaves it bare.
//
//   nonce (16) | CRC-32 of what follows (4, little-endian) | payload      the CRC kinds
//   nonce (12) | sealed payload | tag (16)                               "aes-128-gcm"
//
// An object is for one task at a time; Clone gives another with the same key.
#pragma once

#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::kcp {

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;

  // Bytes in front of the payload, and after it.
  virtual size_t header_size() const = 0;
  virtual size_t trailer_size() const { return 0; }

  // The datagram has header_size() bytes of room in front of the payload and trailer_size() after.
  virtual void Seal(MutableBytes datagram) = 0;
  // In place. Nothing for a datagram to drop.
  virtual std::optional<MutableBytes> Open(MutableBytes datagram) = 0;

  virtual std::unique_ptr<PacketCipher> Clone() const = 0;
};
using PacketCipherPtr = std::unique_ptr<PacketCipher>;

// The kinds, by the names that peers use. Each takes its key from the front of a 32-byte one.
enum class CipherKind {
  kAes,  // 32-byte key
  kAes128,
  kAes192,
  kAes128Gcm,
  kSalsa20,
  kBlowfish,
  kTwofish,
  kCast5,
  kTripleDes,
  kTea,
  kXtea,
  kXor,
  kNone,  // nonce and CRC, nothing encrypted
  kNull,  // nothing at all
};

Result<PacketCipherPtr> NewPacketCipher(CipherKind kind, ByteView key32);

}  // namespace kestrune::kcp
