// The SOCKS form of a host and port, which many protocols share, and the datagram header built on
// it:  type (1 IPv4, 3 name, 4 IPv6), address (a name has a length byte), port.
#pragma once

#include "core/runtime/stream.h"

namespace kestrune::socks5 {

inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

inline constexpr ErrorCode kErrCommandNotSupported{"SOCKS error: 7"};
inline constexpr ErrorCode kErrAddressNotSupported{"SOCKS error: 8"};

// An encoded address. It needs no allocation.
class Addr {
 public:
  // An IPv4-mapped address is written as IPv4, and an opaque text as the "host:port" that it must
  // spell. Fails on none, and on a name of more than 255 bytes.
  static Result<Addr> From(const NetAddr& address);

  ByteView bytes() const { return {bytes_.data(), size_}; }

 private:
  Addr() = default;
  void Put(ByteView bytes) { size_ += CopyBytes(MutableBytes(bytes_).subspan(size_), bytes); }

  std::array<uint8_t, kMaxAddrLen> bytes_;
  size_t size_ = 0;
};

Status WriteAddr(ByteWriter& out, const NetAddr& address);

// "host:port", if that can be encoded.
Result<NetAddr> ParseAddr(std::string_view text);

// These take exactly the address's bytes. An unknown type is kErrAddressNotSupported, and an empty
// name gives an address that is not valid.
Result<NetAddr> ReadAddr(ByteReader& reader);
Result<NetAddr> ReadAddr(Stream& stream);

Result<Buffer> EncodeUDPPacket(const NetAddr& address, ByteView payload);
// Takes the header off the front of the datagram and gives its address. Fragments are refused.
Result<NetAddr> DecodeUDPPacket(Buffer& datagram);

}  // namespace kestrune::socks5
