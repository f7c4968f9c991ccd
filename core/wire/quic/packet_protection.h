// The protection of QUIC packets: the AEAD over the payload and the mask over the header's packet
// number, with keys from the TLS secret of each level and direction. An object is for one task at a
// time; the connection owns one of each kind per level and direction.
#pragma once

#include <array>
#include <memory>

#include "base/bytes.h"
#include "core/wire/crypto/aead.h"
#include "core/wire/tls/cipher_suite.h"

namespace kestrune::quic {

inline constexpr size_t kTagSize = crypto::Aead::kTagSize;
// The header mask covers the first byte and up to four bytes of packet number; the sample that
// makes it starts four bytes after the packet number begins.
inline constexpr size_t kSampleSize = 16;
inline constexpr size_t kMaxPacketNumberSize = 4;

// The suite of the Initial packets, whatever the handshake settles on.
const tls::CipherSuite& InitialSuite();

struct InitialSecrets {
  crypto::Secret client;
  crypto::Secret server;
};
// From the client's first destination connection id, or a Retry's source id.
InitialSecrets DeriveInitialSecrets(uint32_t version, ByteView connection_id);

class HeaderProtection {
 public:
  static Result<std::shared_ptr<HeaderProtection>> New(uint32_t version,
                                                       const tls::CipherSuite& suite,
                                                       ByteView secret);
  virtual ~HeaderProtection() = default;
  virtual std::array<uint8_t, 5> Mask(ByteView sample) = 0;
};

class PacketCipher {
 public:
  static Result<PacketCipher> New(uint32_t version, const tls::CipherSuite& suite, ByteView secret);
  // The keys of the next key phase; the header protection stays the same.
  Result<PacketCipher> Next() const;

  // Seals in place: `payload` holds the plaintext and then kTagSize spare bytes.
  void Seal(MutableBytes payload, uint64_t packet_number, ByteView header);
  // Seals the plaintext, in pieces one after another, into `out`, which holds their size and
  // kTagSize bytes more and overlaps none of them.
  void Seal(MutableBytes out, std::span<const ByteView> plain, uint64_t packet_number,
            ByteView header);
  // Opens in place and gives the plaintext.
  Result<MutableBytes> Open(MutableBytes sealed, uint64_t packet_number, ByteView header);

  const crypto::Secret& secret() const { return secret_; }

 private:
  PacketCipher(uint32_t version, const tls::CipherSuite& suite, crypto::Aead aead)
      : version_(version), suite_(&suite), aead_(std::move(aead)) {}

  uint32_t version_;
  const tls::CipherSuite* suite_;
  crypto::Aead aead_;
  std::array<uint8_t, 12> iv_{};
  crypto::Secret secret_;
};

// One level and direction: the cipher and the header protection that go with it.
struct PacketKeys {
  static Result<PacketKeys> New(uint32_t version, const tls::CipherSuite& suite, ByteView secret);

  PacketCipher cipher;
  std::shared_ptr<HeaderProtection> header;
};

// Masks or unmasks, in place, the first byte and the packet number of a packet whose packet number
// starts at `pn_offset`. Unmasking gives the packet number's length; it fails when the packet is
// too short to sample.
void MaskHeader(HeaderProtection& protection, MutableBytes packet, size_t pn_offset,
                size_t pn_size);
Result<size_t> UnmaskHeader(HeaderProtection& protection, MutableBytes packet, size_t pn_offset);

// The tag that ends a Retry packet, over the packet before it and the id it answers.
std::array<uint8_t, 16> RetryIntegrityTag(uint32_t version, ByteView original_dcid,
                                          ByteView retry_without_tag);

}  // namespace kestrune::quic
