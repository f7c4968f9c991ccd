#include "core/Corvane/tunnel/nat_table.h"

#include "core/runtime/sync.h"

namespace kestrune::tunnel {

std::pair<PacketSenderPtr, bool> SessionTable::GetOrCreate(
    const std::string& key, const std::function<PacketSenderPtr()>& make) {
  const std::lock_guard lock(mutex_);
  if (const auto found = entries_.find(key); found != entries_.end()) {
    return {found->second.sender, true};
  }
  return {entries_.emplace(key, Entry{make()}).first->second.sender, false};
}

void SessionTable::Delete(const std::string& key) {
  const std::lock_guard lock(mutex_);
  entries_.erase(key);
}

bool SessionTable::With(const std::string& key, const std::function<void(Entry&)>& use) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found != entries_.end()) use(found->second);
  return found != entries_.end();
}

PacketStreamPtr SessionTable::GetForLocalConn(const std::string& key, const std::string& local) {
  PacketStreamPtr socket;
  With(key, [&](Entry& entry) {
    if (entry.sockets.contains(local)) socket = entry.sockets[local];
  });
  return socket;
}

bool SessionTable::AddForLocalConn(const std::string& key, const std::string& local,
                                   PacketStreamPtr socket) {
  return With(key, [&](Entry& entry) { entry.sockets[local] = std::move(socket); });
}

void SessionTable::RangeForLocalConn(
    const std::string& key,
    const std::function<bool(const std::string&, const PacketStreamPtr&)>& visit) {
  std::map<std::string, PacketStreamPtr> sockets;  // a copy, since the visitor may wait
  With(key, [&](Entry& entry) { sockets = entry.sockets; });
  for (const auto& [local, socket] : sockets) {
    if (!visit(local, socket)) return;
  }
}

void SessionTable::DeleteForLocalConn(const std::string& key, const std::string& local) {
  With(key, [&](Entry& entry) { entry.sockets.erase(local); });
}

std::pair<std::shared_ptr<Condition>, bool> SessionTable::GetOrCreateLockForLocalConn(
    const std::string& key, const std::string& local) {
  std::pair<std::shared_ptr<Condition>, bool> lock;
  With(key, [&](Entry& entry) {
    const auto [slot, added] = entry.locks.try_emplace(local, std::make_shared<Condition>());
    lock = {slot->second, !added};
  });
  return lock;
}

void SessionTable::DeleteLockForLocalConn(const std::string& key, const std::string& local) {
  With(key, [&](Entry& entry) { entry.locks.erase(local); });
}

}  // namespace kestrune::tunnel
