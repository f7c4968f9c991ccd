// The keys and authenticators of RESTLS. Every one is BLAKE3 under a key derived from the password;
// all of it is pure, for any task.
#pragma once

#include <array>
#include <string_view>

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
// What the server XORs into its first encrypted record to prove itself.
std::array<uint8_t, 16> ServerProof(const Key& key, ByteView server_random);

enum class Direction { kClientToServer, kServerToClient };

// Seals and opens the records of one direction after the handshake.
class RecordAuth {
 public:
  RecordAuth(const Key& key, ByteView server_random, Direction direction);

  uint64_t counter() const { return counter_; }
  // A record that is not ours, but which the peer counted too.
  void Skip() { ++counter_; }
  // Mixed into the first record's authenticator: the client's Finished record.
  void MixIntoFirst(Bytes record) { first_extra_ = std::move(record); }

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
  Bytes Prefix() const;
  std::array<uint8_t, 4> Mask(ByteView prefix, ByteView body) const;

  Key key_;
  Bytes random_;
  std::string_view label_;
  uint64_t counter_ = 0;
  Bytes first_extra_;
};

}  // namespace kestrune::restls
