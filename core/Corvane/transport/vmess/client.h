// The client side of VMess. It is a value that never changes, so any task may use it.
#pragma once

#include "core/Corvane/transport/vmess/header.h"

namespace kestrune::vmess {

struct ClientOptions {
  std::string uuid;
  // "auto", "none", "zero", "aes-128-cfb", "aes-128-gcm" or "chacha20-poly1305".
  std::string security;
  // Above zero, requests take the legacy form.
  int alter_id = 0;
  bool global_padding = false;
  bool authenticated_length = false;
};

class Client {
 public:
  static Result<Client> New(const ClientOptions& options);

  // The request goes out with the first write. For Command::kUdp, see BodyAsPackets.
  Result<StreamPtr> DialConn(StreamPtr conn, Command command, const NetAddr& destination) const;

 private:
  Client() = default;

  Key command_key_;
  std::optional<Key> alter_id_;
  Security security_;
  uint8_t options_ = 0;
};

}  // namespace kestrune::vmess
