// Packet obfuscators: each turns one datagram into another of a fixed overhead, and back. They keep
// no state between calls, so a connection's reader and writer may use one at once.
#pragma once

#include <memory>

#include "base/bytes.h"

namespace kestrune::hysteria {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // How many bytes longer an obfuscated datagram is.
  virtual size_t Overhead() const = 0;
  // Writes Overhead() + in.size() bytes, which `out` must hold, and gives that count.
  virtual size_t Obfuscate(ByteView in, MutableBytes out) const = 0;
  // The count written to `out`, or 0 when `in` is no datagram of this obfuscator.
  virtual size_t Deobfuscate(ByteView in, MutableBytes out) const = 0;
};
using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

// Passes datagrams as they are.
class DummyObfuscator final : public Obfuscator {
 public:
  size_t Overhead() const override { return 0; }
  size_t Obfuscate(ByteView in, MutableBytes out) const override { return CopyBytes(out, in); }
  size_t Deobfuscate(ByteView in, MutableBytes out) const override {
    return out.size() < in.size() ? 0 : CopyBytes(out, in);
  }
};

// A fresh salt in the clear, then the payload XOR-ed with a 32-byte pad hashed from the key and
// the salt. The datagram has no integrity of its own: a wrong key gives bytes that QUIC refuses.
class SaltedXorObfuscator : public Obfuscator {
 public:
  size_t Overhead() const override { return salt_size_; }
  size_t Obfuscate(ByteView in, MutableBytes out) const override;
  size_t Deobfuscate(ByteView in, MutableBytes out) const override;

 protected:
  SaltedXorObfuscator(Bytes key, size_t salt_size) : key_(std::move(key)), salt_size_(salt_size) {}
  virtual std::array<uint8_t, 32> Pad(ByteView key, ByteView salt) const = 0;

 private:
  const Bytes key_;
  const size_t salt_size_;
};

// The first version's "xplus": a 16-byte salt and SHA-256.
class XPlusObfuscator final : public SaltedXorObfuscator {
 public:
  explicit XPlusObfuscator(Bytes key) : SaltedXorObfuscator(std::move(key), 16) {}

 private:
  std::array<uint8_t, 32> Pad(ByteView key, ByteView salt) const override;
};

// The second version's "salamander": an 8-byte salt and unkeyed BLAKE2b with a 32-byte digest.
class SalamanderObfuscator final : public SaltedXorObfuscator {
 public:
  static constexpr size_t kMinKey = 4;
  explicit SalamanderObfuscator(Bytes key) : SaltedXorObfuscator(std::move(key), 8) {}

 private:
  std::array<uint8_t, 32> Pad(ByteView key, ByteView salt) const override;
};

}  // namespace kestrune::hysteria
