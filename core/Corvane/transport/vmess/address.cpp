#include "core/Corvane/transport/vmess/address.h"

namespace kestrune::vmess {
namespace {

enum Type : uint8_t { kIPv4 = 1, kName = 2, kIPv6 = 3 };

}  // namespace

Status WriteAddress(ByteWriter& out, const NetAddr& address) {
  if (address.IsEndpoint()) {
    const IpAddr ip = address.ip().Unmap();
    out.U16(address.port()).U8(ip.Is4() ? kIPv4 : kIPv6).Put(ip.bytes());
    return {};
  }
  if (!address.IsName() || address.name().size() > UINT8_MAX) return Fail("invalid address");
  out.U16(address.port()).U8(kName).Prefixed(1, AsBytes(address.name()));
  return {};
}

Result<NetAddr> ReadAddress(ByteReader& in) {
  const uint16_t port = TRY(in.U16());
  const uint8_t type = TRY(in.U8());
  if (type == kName) {
    const ByteView name = TRY(in.Prefixed(1));
    return NetAddr::FromHost(AsText(name), port);
  }
  if (type != kIPv4 && type != kIPv6) return Fail("unknown address type: {}", type);
  const ByteView ip = TRY(in.Take(type == kIPv4 ? 4 : 16));
  return NetAddr(AddrPort{IpAddr::FromBytes(ip).Unmap(), port});
}

Result<NetAddr> ReadAddress(Stream& in) {
  // The fourth byte is a name's length or the start of an IP address.
  Bytes bytes = TRY(ReadBytes(in, 4));
  const uint8_t type = bytes[2];
  Append(bytes, TRY(ReadBytes(in, type == kName ? bytes[3] : type == kIPv6 ? 15 : 3)));
  ByteReader reader(bytes);
  return ReadAddress(reader);
}

}  // namespace kestrune::vmess
