#include "core/Corvane/listener/hysteria2_realm/realm_store.h"

#include "base/encoding.h"
#include "core/wire/crypto/secret.h"
#include "platform/random.h"

namespace kestrune::realm {

std::string Store::RandToken() { return HexEncode(platform::RandomBytes(16)); }

Store::Registered Store::Register(const std::string& realm_id, std::vector<std::string> addresses,
                                  const std::string& client_ip) {
  const std::lock_guard lock(mutex_);
  if (realms_.contains(realm_id)) return {Refusal::kTaken, {}};
  if (options_.max_realms > 0 && static_cast<int64_t>(realms_.size()) >= options_.max_realms) {
    return {Refusal::kGlobalLimit, {}};
  }
  if (options_.max_realms_per_ip > 0) {
    const auto count = ip_counts_.find(client_ip);
    if (count != ip_counts_.end() && count->second >= options_.max_realms_per_ip) {
      return {Refusal::kIpLimit, {}};
    }
  }
  auto session = std::make_shared<Session>();
  do {
    session->id = RandToken();
  } while (sessions_.contains(session->id));
  session->realm_id = realm_id;
  session->client_ip = client_ip;
  session->addresses = std::move(addresses);
  session->expires = Now() + kSessionTtl;
  realms_[realm_id] = session;
  sessions_[session->id] = session;
  ++ip_counts_[client_ip];
  return {Refusal::kNone, session->id};
}

SessionPtr Store::GetSessionByToken(std::string_view token, std::string_view realm_id) {
  // The token is the session's credential, so the session is found by its realm and the token
  // compared in constant time, where a lookup by the token would tell a stranger timing his
  // guesses how much of one he has right.
  const std::lock_guard lock(mutex_);
  const auto it = realms_.find(realm_id);
  if (it == realms_.end()) return nullptr;
  const SessionPtr& session = it->second;
  if (!crypto::ConstantTimeEqual(AsBytes(session->id), AsBytes(token)) || session->closed ||
      Now() >= session->expires) {
    return nullptr;
  }
  return session;
}

SessionPtr Store::GetSessionByRealm(std::string_view realm_id) {
  const std::lock_guard lock(mutex_);
  const auto it = realms_.find(realm_id);
  if (it == realms_.end() || it->second->closed || Now() >= it->second->expires) return nullptr;
  return it->second;
}

void Store::RemoveLocked(const SessionPtr& session) {
  if (session->closed) return;
  session->closed = true;
  const auto realm = realms_.find(session->realm_id);
  if (realm != realms_.end() && realm->second == session) realms_.erase(realm);
  sessions_.erase(session->id);
  const auto count = ip_counts_.find(session->client_ip);
  if (count != ip_counts_.end() && --count->second <= 0) ip_counts_.erase(count);
  for (auto& [nonce, answer] : session->pending) answer->Close();
  session->pending.clear();
  session->events.Close();
  session->done.Cancel();
}

void Store::RemoveSession(const SessionPtr& session) {
  const std::lock_guard lock(mutex_);
  RemoveLocked(session);
}

bool Store::Heartbeat(const SessionPtr& session, const std::vector<std::string>* addresses) {
  const std::lock_guard lock(mutex_);
  if (session->closed) return false;
  session->expires = Now() + kSessionTtl;
  if (addresses) session->addresses = *addresses;
  return true;
}

std::vector<std::string> Store::Addresses(const SessionPtr& session) {
  const std::lock_guard lock(mutex_);
  return session->addresses;
}

std::shared_ptr<Answer> Store::RegisterPending(const SessionPtr& session,
                                               const std::string& nonce) {
  const std::lock_guard lock(mutex_);
  if (session->closed || session->pending.size() >= kMaxPending ||
      session->pending.contains(nonce)) {
    return nullptr;
  }
  auto answer = std::make_shared<Answer>(1);
  session->pending[nonce] = answer;
  return answer;
}

bool Store::DeliverPending(const SessionPtr& session, const std::string& nonce,
                           std::vector<std::string> addresses) {
  const std::lock_guard lock(mutex_);
  if (session->closed) return false;
  const auto it = session->pending.find(nonce);
  if (it == session->pending.end()) return false;
  (void)it->second->TrySend(std::move(addresses));
  session->pending.erase(it);
  return true;
}

void Store::CancelPending(const SessionPtr& session, const std::string& nonce) {
  const std::lock_guard lock(mutex_);
  session->pending.erase(nonce);
}

bool Store::SendEvent(const SessionPtr& session, SessionEvent event) {
  {
    const std::lock_guard lock(mutex_);
    if (session->closed) return false;
  }
  return session->events.TrySend(std::move(event));
}

void Store::RemoveExpired() {
  std::vector<SessionPtr> expired;
  {
    const std::lock_guard lock(mutex_);
    const TimePoint now = Now();
    for (const auto& [token, session] : sessions_) {
      if (now >= session->expires) expired.push_back(session);
    }
  }
  for (const SessionPtr& session : expired) {
    const std::lock_guard lock(mutex_);
    if (Now() >= session->expires) RemoveLocked(session);
  }
}

size_t Store::size() {
  const std::lock_guard lock(mutex_);
  return realms_.size();
}

}  // namespace kestrune::realm
