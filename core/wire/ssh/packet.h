// The SSH binary packet (RFC 4253, section 6) under one direction's cipher: plain during the first
// key exchange, then chacha20-poly1305@openssh.com, aes128-gcm@openssh.com or
// aes256-gcm@openssh.com, or for servers that have none of those aes128-ctr or aes256-ctr with
// hmac-sha2-256, hmac-sha2-512 or hmac-sha1, each also in its -etm@openssh.com form. A packet is
// sealed and opened whole and in place, in the buffers that carry it.
//
// A PacketCipher is for one direction and one task at a time. The sequence number is the caller's:
// it counts every packet of the direction, and a strict key exchange sets it back to 0.
#pragma once

#include <array>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "core/runtime/buffer.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::ssh {

// The numbers of the messages that a client sends and reads (RFC 4253, 4254, 8308).
enum Message : uint8_t {
  kDisconnect = 1,
  kIgnore = 2,
  kUnimplemented = 3,
  kDebug = 4,
  kServiceRequest = 5,
  kServiceAccept = 6,
  kExtInfo = 7,
  kKexInit = 20,
  kNewKeys = 21,
  kKexEcdhInit = 30,
  kKexEcdhReply = 31,
  kUserauthRequest = 50,
  kUserauthFailure = 51,
  kUserauthSuccess = 52,
  kUserauthBanner = 53,
  kUserauthFirstReply = 60,
  kGlobalRequest = 80,
  kRequestSuccess = 81,
  kRequestFailure = 82,
  kChannelOpen = 90,
  kChannelOpenConfirmation = 91,
  kChannelOpenFailure = 92,
  kChannelWindowAdjust = 93,
  kChannelData = 94,
  kChannelExtendedData = 95,
  kChannelEof = 96,
  kChannelClose = 97,
  kChannelRequest = 98,
  kChannelSuccess = 99,
  kChannelFailure = 100,
};

inline constexpr ErrorCode kErrBadPacket{"ssh: a packet failed its authentication"};

// Larger packets are refused whatever the cipher; RFC 4253 asks for 35000 at least.
inline constexpr size_t kMaxPacketSize = 256 << 10;

class PacketCipher {
 public:
  enum class Kind { kNone, kChaChaPoly, kAesGcm, kAesCtr };

  // No encryption, as before the first NEWKEYS.
  PacketCipher();
  ~PacketCipher();
  PacketCipher(PacketCipher&&) noexcept;
  PacketCipher& operator=(PacketCipher&&) noexcept;

  // For a negotiated cipher name, with the derived key and IV, and for a cipher without a tag of
  // its own the MAC's name and key.
  static Result<PacketCipher> New(std::string_view name, ByteView key, ByteView iv,
                                  std::string_view mac = {}, ByteView mac_key = {});
  // The key and IV sizes of a cipher name, or nothing for one not spoken here.
  static std::optional<std::pair<size_t, size_t>> Sizes(std::string_view name);
  // Whether the cipher needs a MAC, and a MAC's key size (or nothing for one not spoken here).
  static bool NeedsMac(std::string_view name);
  static std::optional<size_t> MacKeySize(std::string_view mac);

  Kind kind() const { return kind_; }

  // Appends one packet with the payload given in pieces, taken as if joined.
  void Seal(Buffer& out, std::initializer_list<ByteView> payload, uint32_t sequence);
  // How many bytes a packet has in all, from at least its first 16; fails for a packet too large or
  // malformed. Until Open, the answer is kept for the same packet.
  Result<size_t> Size(ByteView start, uint32_t sequence);
  // Opens a packet of that size in place and gives its payload.
  Result<MutableBytes> Open(MutableBytes packet, uint32_t sequence);

  // What a packet of a payload this large takes in all.
  size_t SealedSize(size_t payload_size) const;

 private:
  size_t BlockSize() const { return kind_ == Kind::kAesGcm || kind_ == Kind::kAesCtr ? 16 : 8; }
  // Whether the length is encrypted with the rest and so counts towards the blocks.
  bool LengthInBlocks() const { return kind_ == Kind::kNone || (kind_ == Kind::kAesCtr && !etm_); }
  size_t TagSize() const;
  size_t PaddingFor(size_t payload_size) const;
  void ApplyMac(MutableBytes tag, ByteView packet, uint32_t sequence) const;

  struct Gcm;
  struct Ctr;
  Kind kind_ = Kind::kNone;
  crypto::Secret key_;               // chacha: the payload's key, then the length's
  std::array<uint8_t, 12> iv_ = {};  // gcm: the fixed field and the invocation counter
  std::unique_ptr<Gcm> gcm_;
  std::unique_ptr<Ctr> ctr_;
  bool etm_ = false;
  size_t mac_size_ = 0;
  // ctr without etm: the first block, decrypted to learn the size.
  std::optional<std::array<uint8_t, 16>> first_block_;
};

}  // namespace kestrune::ssh
