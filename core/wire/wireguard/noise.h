// The WireGuard handshake, Noise IKpsk2 over X25519, ChaCha20-Poly1305 and BLAKE2s, and the
// message layouts it uses. Pure computation: the caller brings indexes, timestamps and the first
// word of each message, and keeps the state between the steps. Any task may call.
#pragma once

#include <array>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::wireguard {

using Key = std::array<uint8_t, 32>;
using MacBytes = std::array<uint8_t, 16>;
using Timestamp = std::array<uint8_t, 12>;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kMinTransportSize = kTransportHeaderSize + 16;

// The first byte of a message; the three after it are reserved.
enum MessageType : uint32_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };

// BLAKE2s: plain with 32 bytes out, keyed with 16 bytes out, and HMAC over the plain form.
Key Hash(crypto::Pieces message);
MacBytes Mac(ByteView key, crypto::Pieces message);
Key Hmac(ByteView key, crypto::Pieces message);
// HKDF over that HMAC: the first `count` (1 to 3) outputs.
std::array<Key, 3> Kdf(ByteView chaining_key, ByteView input, int count);

Key PublicKeyOf(const Key& private_key);
// A fresh private key, clamped.
Key GeneratePrivateKey();
// TAI64N of the wall clock, its low 24 bits of nanoseconds cleared.
Timestamp Now64N();

// What a key pair is keyed with, seen from one end.
struct SessionKeys {
  Key send;
  Key receive;
};

// One end's long-term keys and what it precomputes for the other end.
struct Identity {
  Key private_key;
  Key public_key;
  Key mac1_key;  // that others key their messages to us with
};
Identity MakeIdentity(const Key& private_key);

// Its secrets are wiped when it goes.
struct RemoteKeys {
  Key public_key;
  Key preshared{};
  Key mac1_key;                      // for messages to it
  Key cookie_key;                    // for its cookie replies
  std::optional<Key> static_static;  // none when the keys agree on nothing (a point of low order)

  ~RemoteKeys();
};
RemoteKeys MakeRemoteKeys(const Identity& own, const Key& public_key, const Key& preshared);

// Between the steps of one handshake. Its secrets are wiped when it goes, however it ends.
struct HandshakeState {
  Key chaining;
  Key hash;
  Key ephemeral_private;
  Key remote_ephemeral;
  Key remote_static;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  ~HandshakeState();
};

// The initiator. The message's first four bytes are `header`; mac1 and mac2 are left to WriteMacs.
Result<std::array<uint8_t, kInitiationSize>> CreateInitiation(const Identity& own,
                                                              const RemoteKeys& remote,
                                                              uint32_t header, uint32_t index,
                                                              const Timestamp& timestamp,
                                                              HandshakeState& state);
// A response that opens with the state of our initiation; `state.remote_index` is then the
// responder's index.
Result<SessionKeys> ConsumeResponse(ByteView message, const Identity& own, const RemoteKeys& remote,
                                    HandshakeState& state);

// The responder. Who sent the initiation is in `state.remote_static` and when in `timestamp`.
struct SeenInitiation {
  HandshakeState state;
  Timestamp timestamp;
};
Result<SeenInitiation> ConsumeInitiation(ByteView message, const Identity& own);
Result<std::array<uint8_t, kResponseSize>> CreateResponse(const RemoteKeys& remote, uint32_t header,
                                                          uint32_t index, HandshakeState& state,
                                                          SessionKeys& keys);

// The receiver index of a response, a cookie reply or a transport message.
uint32_t ReceiverIndex(MessageType type, ByteView message);

// mac1 over what precedes it, and mac2 under a cookie, or zeros without one. Gives mac1.
MacBytes WriteMacs(MutableBytes message, const Key& mac1_key,
                   const std::optional<MacBytes>& cookie);
bool CheckMac1(ByteView message, const Key& mac1_key);
// The cookie in a reply to a message whose mac1 was `mac1`.
Result<MacBytes> OpenCookieReply(ByteView reply, const Key& cookie_key, const MacBytes& mac1);

}  // namespace kestrune::wireguard
