// The padding scheme of AnyTLS: which sizes a session's first writes, and the block that opens a
// connection, are cut and padded to. A scheme is a key/value text; the server can replace the
// client's at run time, and the client reports the digest of the one it has.
//
// A PaddingFactory never changes once made. A PaddingHolder is shared by a client and all its
// sessions (or by a server and its sessions); any task may read or replace it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace kestrune::anytls {

// Lines of "key=value" joined by "\n", without escaping. Parsing splits a line at its first "=",
// drops lines without one, and lets a later key replace an earlier one; nothing is trimmed.
using StringMap = std::map<std::string, std::string, std::less<>>;
std::string StringMapToBytes(const StringMap& map);
StringMap StringMapFromBytes(std::string_view bytes);

inline constexpr std::string_view kDefaultSchemeText =
    "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

// In a drawn list: stop here if nothing is left to write.
inline constexpr int64_t kCheckMark = -1;

// The padding of the opening block is built in one 16 KiB buffer behind 34 bytes of header, and a
// record is at most one frame's payload long.
inline constexpr int64_t kMaxOpeningPadding = 16384 - 34;
inline constexpr int64_t kMaxRecordSize = 65535;

class PaddingFactory;
using PaddingFactoryPtr = std::shared_ptr<const PaddingFactory>;

class PaddingFactory {
 public:
  // Null when the text is no scheme: no line at all, no "stop" that parses, or a size that can't
  // be written (above kMaxRecordSize, or kMaxOpeningPadding for entry "0").
  static PaddingFactoryPtr New(std::string raw);

  // Sizes for packet `packet`; kCheckMark for a check mark. Empty for a packet without entry.
  // Items that don't parse are skipped.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t packet) const;

  uint32_t stop() const { return stop_; }
  const std::string& raw_scheme() const { return raw_; }
  // Of raw_scheme(), 32 lower-case hexadecimal digits.
  const std::string& md5() const { return md5_; }

 private:
  PaddingFactory() = default;

  StringMap scheme_;
  std::string raw_;
  uint32_t stop_ = 0;
  std::string md5_;
};

class PaddingHolder {
 public:
  // Starts with the default scheme.
  PaddingHolder();

  PaddingFactoryPtr Load() const;
  // False, with the scheme kept, when the text is no scheme.
  bool Update(std::string raw);

 private:
  mutable std::mutex mutex_;
  PaddingFactoryPtr factory_;
};
using PaddingHolderPtr = std::shared_ptr<PaddingHolder>;

}  // namespace kestrune::anytls
