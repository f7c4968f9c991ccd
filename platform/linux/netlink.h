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

// The kernel's refusals that callers tell apart: a request of an address family that it has no
// handler for, as a kernel without IPv6 answers one of an IPv6 address or route, and one of a
// family that it has no policy rules of.
inline constexpr ErrorCode kErrNotSupported{"operation not supported"};
inline constexpr ErrorCode kErrFamilyNotSupported{"address family not supported by protocol"};

// Sends and waits for the kernel's acknowledgement.
Status Request(const Message& message);

// For tests that play a kernel which lacks something: each request is shown to `answer` before it
// is sent, and an error number that it gives is taken as the kernel's refusal, while 0 sends the
// request on. Empty gives the kernel back.
void AnswerInPlaceOfKernel(std::function<int(const Message&)> answer);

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
