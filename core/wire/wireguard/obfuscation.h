// The obfuscated variant of the protocol: signature packets and junk datagrams before each
// handshake initiation, random bytes before every message, and first words of the device's
// choosing in place of the message types. The cryptography is unchanged. Values come from the
// device configuration's keys ("jc", "s1", "h1", "i1", ...); a key not given is off. After
// configuration the settings are read by any task; the prelude is built under the device's lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "core/wire/wireguard/noise.h"

namespace kestrune::wireguard {

// A message whose first word lies in `range`, after `prefix` random bytes.
struct HeaderRange {
  uint32_t low = 0;
  uint32_t high = 0;
  bool Contains(uint32_t word) const { return low <= word && word <= high; }
};

// One signature packet, built afresh each time from its tags.
struct TagProgram {
  struct Tag {
    enum Kind { kBytes, kRandom, kDigits, kLetters, kTime, kCounter, kDataSize } kind;
    Bytes bytes;
    size_t count = 0;
  };
  std::vector<Tag> tags;

  // "<b 0x0102><r 8><t>".
  static Result<TagProgram> Parse(std::string_view text);
  Bytes Build(uint64_t counter) const;
};

// The junk datagrams that go before an initiation: `count` of them, of random bytes, each of a
// random size from `min_size` up to but not including `max_size`, or of `min_size` when the two are
// equal. They are made one at a time as they go, so that however many there are, no more than one
// is held.
struct Junk {
  uint32_t count = 0;
  uint32_t min_size = 0;
  uint32_t max_size = 0;

  // The next one, in the room of `datagram`, which is used again for each.
  ByteView Make(Bytes& datagram) const;
};

// The largest datagram. Junk stays below it.
inline constexpr size_t kMaxSegmentSize = 65535;

// Refuses junk that no handshake could send: more datagrams than go out in `retry_time`, the time
// in which a handshake sends its initiation again, or datagrams no smaller than the largest.
Status CheckJunk(uint64_t count, uint64_t max_size, Duration retry_time);

struct DatagramKind {
  MessageType type;
  ByteView message;  // without the prefix, its first word as sent
};

class Obfuscation {
 public:
  // Takes one key of the configuration; false when the key is none of the variant's.
  Result<bool> Set(std::string_view key, std::string_view value);
  // `retry_time` is how long a handshake has to send its initiation before it goes again.
  Status Validate(Duration retry_time) const;
  bool Enabled() const { return enabled_; }

  // A first word for a message of the type, and how many random bytes go before it.
  uint32_t Header(MessageType type) const;
  size_t PrefixSize(MessageType type) const { return prefix_[type - 1]; }

  // The datagrams that go first before an initiation, in order: the signature packets (subject to
  // the interval, when one is set) and the controlled junk. The plain junk follows them.
  std::vector<Bytes> Signatures(TimePoint now, uint64_t counter);
  Junk junk() const { return {junk_count_, junk_min_, junk_max_}; }

  // What a datagram carries, or none when it is no message of ours.
  std::optional<DatagramKind> Classify(ByteView datagram) const;

 private:
  bool enabled_ = false;
  uint32_t junk_count_ = 0;
  uint32_t junk_min_ = 0;
  uint32_t junk_max_ = 0;
  std::array<size_t, 4> prefix_{};
  std::array<HeaderRange, 4> headers_{{{1, 1}, {2, 2}, {3, 3}, {4, 4}}};
  std::array<std::optional<TagProgram>, 5> signatures_;
  std::array<std::optional<TagProgram>, 3> controlled_junk_;
  Duration signature_interval_{};
  std::optional<TimePoint> signatures_sent_;
};

}  // namespace kestrune::wireguard
