// Replies, kept for their TTL and served with what is left of it. Any task may call.
#pragma once

#include <variant>

#include "base/clock.h"
#include "core/Corvane/common/arc_cache.h"
#include "core/Corvane/common/lru_cache.h"
#include "core/wire/dns/message.h"

namespace kestrune::dns {

class Cache {
 public:
  // "arc", or anything else for least recently used. A size of 0 means 4096.
  Cache(std::string_view algorithm, int max_size);

  std::optional<Message> Get(const std::string& key, TimePoint now = Now());
  // Failures, cut replies and replies without a lifetime are not kept.
  void Put(const std::string& key, const Message& reply);
  void Clear();

 private:
  // Packed, a reply takes a tenth of the memory.
  struct Entry {
    Bytes wire;
    TimePoint stored;
    Duration lifetime;
  };
  using Lru = LruCache<std::string, Entry>;
  using Arc = ARC<std::string, Entry>;

  std::variant<Lru, Arc> entries_;
};

}  // namespace kestrune::dns
