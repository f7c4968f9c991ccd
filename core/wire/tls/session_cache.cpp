/*
 * Keeps recent TLS sessions in memory and hands each out once. A map holds a short queue of
 * sessions per key, and a list ranks the same keys by their latest Put; each map entry stores its
 * place in the list, so the two change together under one mutex. Take uses up a session without
 * raising its key's rank.
 */
#include "core/wire/tls/session_cache.h"

#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

namespace kestrune::tls {
namespace {

constexpr size_t kSessionsPerKey = 4;

class LruSessionCache final : public SessionCache {
 public:
  explicit LruSessionCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::optional<Bytes> Take(const std::string& key) override {
    // Held only for map operations, never across a wait.
    const std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    // An entry in the map has at least one session, so back() is valid; the entry goes with its
    // last session.
    auto& sessions = found->second.sessions;
    Bytes session = std::move(sessions.back());
    sessions.pop_back();
    if (sessions.empty()) {
      order_.erase(found->second.position);
      entries_.erase(found);
    }
    return session;
  }

  void Put(const std::string& key, Bytes state) override {
    const std::lock_guard lock(mutex_);
    auto [found, fresh] = entries_.try_emplace(key);
    if (!fresh) order_.erase(found->second.position);
    order_.push_front(key);
    found->second.position = order_.begin();
    auto& sessions = found->second.sessions;
    sessions.push_back(std::move(state));
    if (sessions.size() > kSessionsPerKey) sessions.pop_front();
    // The key just put is at the front and the capacity is at least 1, so it is not the one
    // evicted.
    while (entries_.size() > capacity_) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
  }

 private:
  struct Entry {
    std::deque<Bytes> sessions;
    std::list<std::string>::iterator position;
  };

  const size_t capacity_;
  std::mutex mutex_;
  std::list<std::string> order_;  // most recently used first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace

std::shared_ptr<SessionCache> NewSessionCache(size_t capacity) {
  return std::make_shared<LruSessionCache>(capacity);
}

std::string SessionKey(std::string_view server_name, const std::vector<std::string>& alpn) {
  // Neither a name nor a protocol holds a zero byte.
  std::string key(server_name);
  // Protocols h2 and http/1.1 append zero, h2, zero, http/1.1, so another order of the same
  // protocols gives another key.
  for (const std::string& protocol : alpn) key += '\0' + protocol;
  return key;
}

}  // namespace kestrune::tls
