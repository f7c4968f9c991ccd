// The keys of the protocol. A user's key changes every two minutes; a receiver accepts the one
// before and the one after its own, so that clocks may differ by a few minutes.
#pragma once

#include <chrono>

#include "base/bytes.h"

namespace kestrune::mieru {

using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 24>;

inline constexpr int64_t kKeyStepSeconds = 120;
inline constexpr size_t kMaxUserNameSize = 64;

// SHA-256 of the password, a zero byte and the user name.
Key HashPassword(std::string_view user, std::string_view password);
// The key of the step nearest to `unix_seconds`, `step` steps further on.
Key KeyAt(const Key& hashed_password, int64_t unix_seconds, int step = 0);
// The keys a receiver tries, its own step's first.
std::array<Key, 3> ReceiverKeys(const Key& hashed_password, int64_t unix_seconds);

int64_t UnixSeconds();
// Moves the clock that the keys and the segments' timestamps read, as the hours of a long run
// would, for the tests of keys that age.
void SetClockOffsetForTesting(std::chrono::seconds offset);

// The nonce's last four bytes, which let the server find the user without trying every key.
std::array<uint8_t, 4> UserHint(std::string_view user, ByteView nonce);
// A fresh random nonce that carries the hint.
Nonce NewNonce(std::string_view user);
bool HasHint(std::string_view user, const Nonce& nonce);

// Counts the nonce on by one, as a big-endian number.
void Increment(Nonce& nonce);

}  // namespace kestrune::mieru
