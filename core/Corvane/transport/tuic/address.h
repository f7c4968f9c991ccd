// The address of TUIC's commands: a type, the address bytes and a port. Version 5 adds the type
// "none", which its later fragments carry.
#pragma once

#include "base/bytes.h"
#include "core/Corvane/constant/metadata.h"
#include "core/runtime/stream.h"

namespace kestrune::tuic {

inline constexpr ErrorCode kErrBadAddress{"tuic: malformed address"};

struct Address {
  static constexpr uint8_t kDomain = 0x00;
  static constexpr uint8_t kIPv4 = 0x01;
  static constexpr uint8_t kIPv6 = 0x02;
  static constexpr uint8_t kNone = 0xff;

  uint8_t type = kNone;
  Bytes addr;  // for a name, its length byte and then the name, as on the wire
  uint16_t port = 0;

  // A name longer than 255 bytes has no encoding.
  static Result<Address> FromName(std::string_view name, uint16_t port);
  // IPv4, also when mapped into IPv6, gets the IPv4 type.
  static Address FromAddrPort(const AddrPort& endpoint);
  static Result<Address> FromNetAddr(const NetAddr& address);
  // The name when there is one or no valid IP; an IPv4-mapped address stays IPv6.
  static Result<Address> FromMetadata(const Metadata& metadata);

  // The bytes it takes on the wire.
  size_t WireLen() const { return type == kNone ? 1 : 3 + addr.size(); }
  void WriteTo(ByteWriter& out) const;

  // As the engine names destinations and sources. Types other than a name and the two IP families,
  // and a name that is no text, are kErrBadAddress.
  Result<NetAddr> ToNetAddr() const;
  std::string String() const;
};

// Reads the commands of a stream through the same calls as a ByteReader.
class StreamSource {
 public:
  explicit StreamSource(Stream& stream) : stream_(stream) {}
  Result<uint8_t> U8() { return ReadU8(stream_); }
  Result<uint16_t> U16() { return ReadU16(stream_); }
  Result<uint32_t> U32();
  // Valid until the next call.
  Result<ByteView> Take(size_t count);

 private:
  Stream& stream_;
  Bytes scratch_;
};

// An unknown type reads no address bytes, but a port all the same. With `with_none` (version 5) the
// type "none" reads nothing more.
template <typename Reader>
Result<Address> ReadAddress(Reader& in, bool with_none) {
  Address address;
  address.type = TRY(in.U8());
  if (with_none && address.type == Address::kNone) return address;
  switch (address.type) {
    case Address::kDomain: {
      const uint8_t length = TRY(in.U8());
      const ByteView name = TRY(in.Take(length));
      address.addr.reserve(1 + length);
      address.addr.push_back(length);
      address.addr.insert(address.addr.end(), name.begin(), name.end());
      break;
    }
    case Address::kIPv4:
      address.addr = ToBytes(TRY(in.Take(4)));
      break;
    case Address::kIPv6:
      address.addr = ToBytes(TRY(in.Take(16)));
      break;
    default:
      break;
  }
  address.port = TRY(in.U16());
  return address;
}

}  // namespace kestrune::tuic
