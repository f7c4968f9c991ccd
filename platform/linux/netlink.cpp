/*
 * Builds netlink messages, sends them to the kernel and reads its answers. Message keeps its bytes
 * ready to send, with the total length in the header brought up to date after each addition.
 * Request and Dump each open a socket for one exchange, send through Send and read through
 * Receive, which runs until the kernel reports the end or an error; Dump also splits each message
 * into a Reply. The views in a Reply point into Receive's buffer, so a callback must copy what it
 * wants to keep.
 */
#include "platform/linux/netlink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/scope_exit.h"

namespace kestrune::platform::netlink {
namespace {

// Rounds up to the four bytes on which netlink aligns its parts: 5 becomes 8, and 8 stays 8.
constexpr size_t Align(size_t size) { return (size + 3) & ~size_t{3}; }

Error SystemError(std::string_view what, int code) {
  return Error::FromSystem({code, std::generic_category()}).Wrap(what);
}

// The error of the kernel's refusal, by its error number.
Error Refusal(int code) {
  if (code == EOPNOTSUPP) return kErrNotSupported;
  if (code == EAFNOSUPPORT) return kErrFamilyNotSupported;
  return Error::FromSystem({code, std::generic_category()});
}

// Gives a reference, so that AnswerInPlaceOfKernel replaces the very function that Request
// consults.
std::function<int(const Message&)>& AnswerInPlace() {
  static std::function<int(const Message&)> answer;
  return answer;
}

Result<int> OpenSocket(int protocol) {
  const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (socket < 0) return Fail(SystemError("netlink socket", errno));
  // The port is left 0, for the kernel to assign one.
  const sockaddr_nl local{.nl_family = AF_NETLINK};
  if (bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // Saved first, since close may change errno.
    const int code = errno;
    close(socket);
    return Fail(SystemError("netlink bind", code));
  }
  return socket;
}

Status Send(int socket, const Message& message) {
  const sockaddr_nl kernel{.nl_family = AF_NETLINK};
  const ByteView bytes = message.bytes();
  if (sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return Fail(SystemError("netlink send", errno));
  }
  return {};
}

// Calls `each` for every message until the kernel says that it is done. An error message ends it
// with its code; an acknowledgement (error 0) ends a single request.
Status Receive(int socket, const std::function<void(const nlmsghdr&)>& each) {
  std::vector<uint8_t> buffer(1 << 16);
  while (true) {
    const ssize_t size = recv(socket, buffer.data(), buffer.size(), 0);
    if (size < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("netlink receive", errno));
    }
    size_t offset = 0;
    // One datagram may carry several messages, each starting at an aligned offset.
    while (offset + sizeof(nlmsghdr) <= static_cast<size_t>(size)) {
      nlmsghdr header;
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      // Besides keeping reads within the datagram, this refuses a length of 0, with which the
      // offset would never advance.
      if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > size_t(size)) {
        return Fail("netlink: malformed answer");
      }
      if (header.nlmsg_type == NLMSG_DONE) return {};
      if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        std::memcpy(&error, buffer.data() + offset + sizeof header,
                    std::min<size_t>(sizeof error, header.nlmsg_len - sizeof header));
        if (error.error == 0) return {};
        // The kernel sends error numbers negated: -95 stands for EOPNOTSUPP, 95.
        return Fail(Refusal(-error.error));
      }
      each(*reinterpret_cast<const nlmsghdr*>(buffer.data() + offset));
      offset += Align(header.nlmsg_len);
    }
  }
}

}  // namespace

Message::Message(uint16_t type, uint16_t flags, ByteView fixed) {
  nlmsghdr header{
      .nlmsg_len = 0, .nlmsg_type = type, .nlmsg_flags = uint16_t(flags | NLM_F_REQUEST)};
  bytes_.resize(NLMSG_HDRLEN);
  std::memcpy(bytes_.data(), &header, sizeof header);
  bytes_.insert(bytes_.end(), fixed.begin(), fixed.end());
  bytes_.resize(Align(bytes_.size()));
  // The length counts the padding: a fixed part of 5 bytes after the header of 16 makes 21, padded
  // to 24.
  reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len = bytes_.size();
}

Message& Message::Add(uint16_t type, ByteView value) {
  // The attribute's own length leaves out the padding: a value of one byte gives 5, yet takes 8
  // bytes of the message. The field has 16 bits, so a value may have at most 65531 bytes.
  const nlattr attribute{.nla_len = uint16_t(NLA_HDRLEN + value.size()), .nla_type = type};
  const size_t at = bytes_.size();
  bytes_.resize(at + Align(attribute.nla_len));
  std::memcpy(bytes_.data() + at, &attribute, sizeof attribute);
  if (!value.empty()) std::memcpy(bytes_.data() + at + NLA_HDRLEN, value.data(), value.size());
  reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len = bytes_.size();
  return *this;
}

Message& Message::AddText(uint16_t type, std::string_view text) {
  Bytes value(text.begin(), text.end());
  // The terminating zero is part of the value and counts in its length.
  value.push_back(0);
  return Add(type, value);
}

Message Message::As(uint16_t type, uint16_t flags) const {
  Message copy = *this;
  auto* header = reinterpret_cast<nlmsghdr*>(copy.bytes_.data());
  header->nlmsg_type = type;
  // Replaces all the flags of the copied message rather than adding to them; only NLM_F_REQUEST is
  // put back.
  header->nlmsg_flags = flags | NLM_F_REQUEST;
  return copy;
}

ByteView Reply::Find(uint16_t wanted) const {
  for (const auto& [type, value] : attributes) {
    // The first attribute of a type wins. One that is absent and one with an empty value both give
    // an empty view.
    if (type == wanted) return value;
  }
  return {};
}

Status Request(const Message& message) {
  if (AnswerInPlace()) {
    // A refusal returns before any socket is opened.
    if (const int code = AnswerInPlace()(message); code != 0) return Fail(Refusal(code));
  }
  const int socket = TRY(OpenSocket(NETLINK_ROUTE));
  const ScopeExit close_socket([&] { close(socket); });
  // A copy, so that the caller's message keeps its flags. Without NLM_F_ACK the kernel would stay
  // silent on success, and Receive would wait for an answer that never comes.
  Message acknowledged = message;
  reinterpret_cast<nlmsghdr*>(const_cast<uint8_t*>(acknowledged.bytes().data()))->nlmsg_flags |=
      NLM_F_ACK;
  TRY(Send(socket, acknowledged));
  return Receive(socket, [](const nlmsghdr&) {});
}

void AnswerInPlaceOfKernel(std::function<int(const Message&)> answer) {
  AnswerInPlace() = std::move(answer);
}

Status Dump(const Message& message, size_t fixed_size,
            const std::function<void(const Reply&)>& each, int protocol) {
  // No flags are added here, so the message must itself ask for a dump; otherwise the kernel may
  // send no closing message for Receive to stop at.
  const int socket = TRY(OpenSocket(protocol));
  const ScopeExit close_socket([&] { close(socket); });
  TRY(Send(socket, message));
  return Receive(socket, [&](const nlmsghdr& header) {
    const auto* base = reinterpret_cast<const uint8_t*>(&header);
    const size_t length = header.nlmsg_len;
    // A message too short for the fixed part is passed over, and the dump goes on.
    if (length < NLMSG_HDRLEN + fixed_size) return;
    Reply reply{.type = header.nlmsg_type, .fixed = {base + NLMSG_HDRLEN, fixed_size}};
    size_t offset = NLMSG_HDRLEN + Align(fixed_size);
    while (offset + NLA_HDRLEN <= length) {
      nlattr attribute;
      std::memcpy(&attribute, base + offset, sizeof attribute);
      // A malformed length ends the walk, and the attributes found before it are still reported.
      if (attribute.nla_len < NLA_HDRLEN || offset + attribute.nla_len > length) break;
      // The mask strips the flags for nesting and byte order that share the type's field, so that
      // Find can compare plain types.
      reply.attributes.emplace_back(
          attribute.nla_type & NLA_TYPE_MASK,
          ByteView(base + offset + NLA_HDRLEN, attribute.nla_len - NLA_HDRLEN));
      offset += Align(attribute.nla_len);
    }
    each(reply);
  });
}

}  // namespace kestrune::platform::netlink
