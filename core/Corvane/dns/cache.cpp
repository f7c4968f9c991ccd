/*
 * Keeps packed replies in an LRU or ARC store; Put decides what is worth keeping, and Get checks
 * the age and unpacks.
 */
#include "core/Corvane/dns/cache.h"

namespace kestrune::dns {

Cache::Cache(std::string_view algorithm, int max_size) {
  // A negative size gives 4096 too.
  const size_t size = max_size > 0 ? max_size : 4096;
  if (algorithm == "arc") {
    entries_.emplace<Arc>(size);
  } else {
    entries_.emplace<Lru>(LruOptions{.size = size});
  }
}

std::optional<Message> Cache::Get(const std::string& key, TimePoint now) {
  const auto entry = std::visit([&](auto& entries) { return entries.Get(key); }, entries_);
  // An expired entry counts as a miss but is not removed here.
  if (!entry || now - entry->stored >= entry->lifetime) return std::nullopt;
  Result<Message> reply = Message::Parse(entry->wire);
  if (!reply) return std::nullopt;
  // After 25 seconds in the cache the reply is aged by 25. A `now` earlier than the store time
  // counts as no age.
  reply->Age(std::max(now - entry->stored, Duration::zero()) / 1s);
  return std::move(*reply);
}

void Cache::Put(const std::string& key, const Message& reply) {
  const bool settled = reply.rcode() == Rcode::kSuccess || reply.rcode() == Rcode::kNameError;
  const std::chrono::seconds lifetime(reply.Lifetime().value_or(0));
  // A missing name is an answer worth keeping; other error codes are not.
  if (!settled || reply.flags().truncated || lifetime == 0s) return;
  if (Result<Bytes> wire = reply.Pack()) {
    std::visit(
        [&](auto& entries) {
          entries.Set(key, {std::move(*wire), Now(), lifetime});
        },
        entries_);
  }
}

void Cache::Clear() {
  std::visit([](auto& entries) { entries.Clear(); }, entries_);
}

}  // namespace kestrune::dns
