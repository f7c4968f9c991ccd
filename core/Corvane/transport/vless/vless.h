// VLESS, for a client and for a server: a request that names user and destination, a response of
// two bytes, and then the stream as it is. It encrypts nothing.
#pragma once

#include "core/Corvane/transport/vmess/service.h"

namespace kestrune::vless {

using vmess::Command;
using vmess::Request;

inline constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

// The request goes out with the first write. `flow` is empty or kVisionFlow. The datagrams of
// Command::kUdp are those of NewLengthPrefixedPackets.
Result<StreamPtr> DialConn(StreamPtr conn, const UUID& user, std::string_view flow, Command command,
                           const NetAddr& destination);

struct User {
  std::string name;
  std::string uuid;
  std::string flow;  // which the user may ask for
};

// Any task may call it.
class Service {
 public:
  explicit Service(const std::vector<User>& users);

  // The caller bounds the wait with a deadline on the connection. A refusal sends nothing.
  Result<Request> Accept(StreamPtr conn) const;

 private:
  std::map<UUID, User> users_;
};

}  // namespace kestrune::vless
