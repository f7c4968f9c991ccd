// The keys and authenticators of RESTLS. Every one is BLAKE3 under a key derived from the password;
// all of it is pure, for any task.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "core/wire/tls/hello.h"

namespace kestrune::restls {

inline constexpr size_t kAuthSize = 8;
inline constexpr size_t kHeaderSize = 5;
// The authenticator, the masked length and the masked command.
inline constexpr size_t kRestlsHeaderSize = kAuthSize + 4;

using Key = std::array<uint8_t, 32>;
Key DeriveKey(std::string_view password);

// The keyed hash of the parts, as if joined.
std::array<uint8_t, 32> Hash(const Key& key, std::initializer_list<ByteView> parts);

// The first half of a TLS 1.3 hello's session id, bound to its key shares and PSK identities.
std::array<uint8_t, 16> SessionIdTag(const Key& key, const tls::ClientHello& hello);
// A TLS 1.2 hello's session id holds, for each curve that the site may pick, a tag of our key on
// it; with a session ticket in the hello, also one of the ticket.
inline constexpr uint16_t kTls12Groups[] = {0x001d, 0x0017, 0x0018};
struct CurveKey {
  uint16_t group;
  ByteView public_key;
};
void PutCurveTags(const Key& key, MutableBytes session_id, std::span<const CurveKey> keys,
                  ByteView ticket);
// Whether the session id holds the tag of this key on this curve, of a hello with or without a
// ticket.
bool HasCurveTag(const Key& key, ByteView session_id, CurveKey ours, bool with_ticket);

// What the server XORs into its first encrypted record to prove itself.
std::array<uint8_t, 16> ServerProof(const Key& key, ByteView server_random);

// Whether TLS 1.2 records of this suite carry an explicit nonce.
bool IsTls12Gcm(uint16_t suite);

enum class Direction { kClientToServer, kServerToClient };

// Seals and opens the records of one direction after the handshake.
class RecordAuth {
 public:
  RecordAuth(const Key& key, ByteView server_random, Direction direction);

  // The records carry an explicit nonce, as those of TLS 1.2 with AES-GCM do: the counter plus one.
  void UseExplicitNonce() { nonce_size_ = 8; }

  uint64_t counter() const { return counter_; }
  // A record that is not ours, but which the peer counted too.
  void Skip() { ++counter_; }
  // Mixed into the first record's authenticator: the client's Finished record.
  void MixIntoFirst(Bytes record) { first_extra_ = std::move(record); }

  // What goes before a record's body: the header, the explicit nonce if any, the authenticator,
  // and the masked length and command.
  static constexpr size_t kMaxHeadSize = kHeaderSize + 8 + kRestlsHeaderSize;
  using Head = std::array<uint8_t, kMaxHeadSize>;
  // The head of a record whose body, its data of `data_size` bytes and then the padding, is the
  // parts joined. Gives the head's size.
  size_t SealHead(std::span<const ByteView> body, size_t data_size, uint16_t command, Head& head);
  // A whole record: header, authenticator, masked length and command, data, padding.
  Bytes Seal(ByteView data, uint16_t command, size_t padding);
  // The data and command of a whole record, or none when it is not ours; only then does the
  // counter move on.
  struct Opened {
    ByteView data;
    uint16_t command;
  };
  std::optional<Opened> Open(ByteView record);

 private:
  // The server's random, the label and the counter, which both hashes of a record begin with.
  ByteView Prefix();
  std::array<uint8_t, 4> Mask(ByteView first_bytes);
  std::array<uint8_t, 32> Authenticate(ByteView header, ByteView masked,
                                       std::span<const ByteView> body);

  Key key_;
  Bytes prefix_;
  uint64_t counter_ = 0;
  size_t nonce_size_ = 0;
  Bytes first_extra_;
  std::vector<ByteView> parts_;  // kept for its capacity
};

}  // namespace kestrune::restls
