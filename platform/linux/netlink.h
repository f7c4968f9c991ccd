// Requests to the kernel's netlink sockets: one message at a time, each answered by an
// acknowledgement, or a dump answered by many messages.
#pragma once

#include <linux/netlink.h>

#include <functional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::platform::netlink {

// Builds one message: a header, a fixed part and attributes.
class Message {
 public:
  Message(uint16_t type, uint16_t flags, ByteView fixed);

  Message& Add(uint16_t type, ByteView value);
  Message& AddU32(uint16_t type, uint32_t value) { return Add(type, AsBytes(value)); }
  Message& AddU8(uint16_t type, uint8_t value) { return Add(type, AsBytes(value)); }
  Message& AddText(uint16_t type, std::string_view text);
  // Gives the same message with another type and flags, as for deleting what was added.
  Message As(uint16_t type, uint16_t flags) const;

  ByteView bytes() const { return bytes_; }

  template <typename T>
  static ByteView AsBytes(const T& value) {
    return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
  }

 private:
  Bytes bytes_;
};

// Sends and waits for the kernel's acknowledgement.
Status Request(const Message& message);

// A message of a dump: its type, its fixed part, and its attributes by type.
struct Reply {
  uint16_t type = 0;
  ByteView fixed;
  std::vector<std::pair<uint16_t, ByteView>> attributes;

  ByteView Find(uint16_t type) const;
};

// On the routing socket, or on another family's, such as NETLINK_SOCK_DIAG.
Status Dump(const Message& message, size_t fixed_size,
            const std::function<void(const Reply&)>& each, int protocol = NETLINK_ROUTE);

}  // namespace kestrune::platform::netlink
