// The server side of VMess: it finds the user, refuses replays and decodes the request. Any task
// may call it.
#pragma once

#include <map>

#include "core/Corvane/common/replay_filter.h"
#include "core/Corvane/transport/vmess/header.h"
#include "core/runtime/sync.h"

namespace kestrune::vmess {

struct User {
  std::string name;
  std::string uuid;
  // Above zero, the legacy header is accepted too, under that many further ids.
  int alter_id = 0;
};

// A decoded request of VMess or VLESS.
struct Request {
  std::string user;
  Command command;
  NetAddr destination;
  StreamPtr stream;
  PacketStreamPtr packets;  // only for Command::kUdp, over `stream`
};

class Service {
 public:
  explicit Service(const std::vector<User>& users);

  // The caller bounds the wait with a deadline on the connection. A refusal sends nothing.
  Result<Request> Accept(StreamPtr conn);

 private:
  struct Account {
    std::string name;
    Key command_key;
    AuthIdCipher auth_ids;
    std::vector<Key> legacy_ids;
  };
  struct Login {
    const Account* account;
    int64_t time;
    bool legacy;
  };

  Result<Login> Identify(const Key& auth);
  void RefreshLegacyLogins(int64_t now);

  Mutex mutex_;
  std::vector<Account> accounts_;
  // Every opening that a legacy client may send just now, and the time that they were made for.
  std::map<Key, Login> legacy_logins_;
  std::optional<int64_t> legacy_time_;

  ReplayFilter seen_;
};

}  // namespace kestrune::vmess
