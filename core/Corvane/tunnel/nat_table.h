// The open UDP sessions, by the address of their client. Any task may call it, and no call waits.
#pragma once

#include <map>
#include <mutex>
#include <unordered_map>

#include "core/Corvane/constant/udp_session.h"

namespace kestrune::tunnel {

class SessionTable final : public NatTable {
 public:
  // `make` runs under the table's lock.
  std::pair<PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<PacketSenderPtr()>& make) override;
  void Delete(const std::string& key) override;

  PacketStreamPtr GetForLocalConn(const std::string& key, const std::string& local) override;
  bool AddForLocalConn(const std::string& key, const std::string& local,
                       PacketStreamPtr socket) override;
  void RangeForLocalConn(
      const std::string& key,
      const std::function<bool(const std::string&, const PacketStreamPtr&)>& visit) override;
  void DeleteForLocalConn(const std::string& key, const std::string& local) override;
  std::pair<std::shared_ptr<Condition>, bool> GetOrCreateLockForLocalConn(
      const std::string& key, const std::string& local) override;
  void DeleteLockForLocalConn(const std::string& key, const std::string& local) override;

 private:
  struct Entry {
    PacketSenderPtr sender;
    std::map<std::string, PacketStreamPtr> sockets;
    std::map<std::string, std::shared_ptr<Condition>> locks;
  };

  // Runs `use` under the lock if the session exists, and tells whether it does.
  bool With(const std::string& key, const std::function<void(Entry&)>& use);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kestrune::tunnel
