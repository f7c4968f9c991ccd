// IP addresses, endpoints and prefixes as small values. A default-made one is "none", which is
// different from the unspecified address.
#pragma once

#include <array>
#include <compare>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune {

class IpAddr {
 public:
  constexpr IpAddr() = default;
  static constexpr IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return IpAddr(4, {a, b, c, d});
  }
  static constexpr IpAddr AnyV4() { return V4(0, 0, 0, 0); }
  static constexpr IpAddr AnyV6() { return IpAddr(16, {}); }
  static constexpr IpAddr LoopbackV4() { return V4(127, 0, 0, 1); }
  // None unless there are 4 or 16 bytes.
  static IpAddr FromBytes(ByteView bytes);
  // Dotted IPv4 without leading zeros, or IPv6 with an optional "%zone".
  static Result<IpAddr> Parse(std::string_view text);
  // None where Parse would fail, at no cost for an error: for telling addresses from names.
  static IpAddr ParseOrNone(std::string_view text);

  bool IsValid() const { return size_ != 0; }
  bool Is4() const { return size_ == 4; }
  bool Is6() const { return size_ == 16; }
  bool Is4In6() const;
  int BitLen() const { return size_ * 8; }
  ByteView bytes() const { return {bytes_.data(), size_}; }
  // The 16-byte form, in which IPv4 is mapped.
  std::array<uint8_t, 16> As16() const;
  IpAddr Unmap() const;

  // The interface name or index of a link-local address; at most 15 characters.
  std::string_view zone() const { return zone_.data(); }
  IpAddr WithZone(std::string_view zone) const;

  // These look through the IPv4-mapped form, except IsUnspecified.
  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsGlobalUnicast() const;

  // The neighbouring address, or none at the end of the family's range.
  IpAddr Next() const;
  IpAddr Prev() const;

  // The canonical text (RFC 5952), or "invalid IP".
  std::string ToString() const;
  size_t Hash() const;

  // None sorts before IPv4, and IPv4 before IPv6.
  friend constexpr auto operator<=>(const IpAddr&, const IpAddr&) = default;

 private:
  constexpr IpAddr(uint8_t size, std::array<uint8_t, 16> bytes) : size_(size), bytes_(bytes) {}

  uint8_t size_ = 0;
  std::array<uint8_t, 16> bytes_{};
  std::array<char, 16> zone_{};
};

struct AddrPort {
  IpAddr addr;
  uint16_t port = 0;

  // "192.0.2.1:80" or "[2001:db8::1]:80".
  static Result<AddrPort> Parse(std::string_view text);

  bool IsValid() const { return addr.IsValid(); }
  AddrPort Unmap() const { return {addr.Unmap(), port}; }
  std::string ToString() const;
  size_t Hash() const { return addr.Hash() * 31 + port; }
  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;
};

class IpPrefix {
 public:
  IpPrefix() = default;
  // None when `bits` does not fit the address. Host bits are kept; see Masked.
  IpPrefix(IpAddr addr, int bits);
  static Result<IpPrefix> Parse(std::string_view text);

  bool IsValid() const { return addr_.IsValid(); }
  const IpAddr& addr() const { return addr_; }
  int bits() const { return bits_; }

  IpPrefix Masked() const;
  // The IPv4 prefix that a prefix of IPv4-mapped addresses (::ffff:10.0.0.0/104) stands for; any
  // other prefix, one that merely spans the mapped range among them, as it is.
  IpPrefix Unmap() const;
  IpAddr Last() const;
  // False across families, so unmap first. A zone is ignored.
  bool Contains(const IpAddr& addr) const;

  std::string ToString() const;
  friend auto operator<=>(const IpPrefix&, const IpPrefix&) = default;

 private:
  IpAddr addr_;
  int bits_ = -1;
};

// Where a connection or a datagram goes or comes from: an endpoint, a host name with a port, or an
// opaque text (the path of a local socket, the key of a tunnelled flow).
class NetAddr {
 public:
  NetAddr() = default;
  NetAddr(AddrPort endpoint) : endpoint_(endpoint) {}  // implicit: every endpoint is an address
  // An endpoint when `host` is an IP address, else a name.
  static NetAddr FromHost(std::string_view host, uint16_t port);
  static NetAddr Opaque(std::string text);
  // "host:port" with a numeric port.
  static Result<NetAddr> Parse(std::string_view text);

  bool IsValid() const { return IsEndpoint() || !text_.empty(); }
  bool IsEndpoint() const { return endpoint_.IsValid(); }
  bool IsName() const { return !text_.empty() && !opaque_; }
  bool IsOpaque() const { return opaque_; }

  // Its address is none unless IsEndpoint.
  const AddrPort& endpoint() const { return endpoint_; }
  const IpAddr& ip() const { return endpoint_.addr; }
  uint16_t port() const { return endpoint_.port; }
  // The name or the opaque text; empty for an endpoint.
  const std::string& name() const { return text_; }
  // The name, or the text of the IP address.
  std::string Host() const;

  std::string ToString() const;
  size_t Hash() const { return endpoint_.Hash() ^ std::hash<std::string>()(text_); }
  friend auto operator<=>(const NetAddr&, const NetAddr&) = default;

 private:
  AddrPort endpoint_;
  std::string text_;
  bool opaque_ = false;
};

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port". Either half may be empty; the port is not looked at.
Result<HostPort> SplitHostPort(std::string_view text);
// Brackets a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);
Result<uint16_t> ParsePort(std::string_view text);

}  // namespace kestrune

template <>
struct std::hash<kestrune::IpAddr> {
  size_t operator()(const kestrune::IpAddr& addr) const { return addr.Hash(); }
};
template <>
struct std::hash<kestrune::AddrPort> {
  size_t operator()(const kestrune::AddrPort& addr) const { return addr.Hash(); }
};
template <>
struct std::hash<kestrune::NetAddr> {
  size_t operator()(const kestrune::NetAddr& addr) const { return addr.Hash(); }
};
