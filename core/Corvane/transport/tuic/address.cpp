/*
 * Converts destinations between the program's address types and the form TUIC sends: a type, the
 * address bytes and a port. For a domain, addr holds a length byte and then the name, so WriteTo
 * can put it out as it is, while ToNetAddr and String skip that byte. StreamSource reads exact
 * counts of bytes from a stream.
 */
#include "core/Corvane/transport/tuic/address.h"

namespace kestrune::tuic {

Result<Address> Address::FromName(std::string_view name, uint16_t port) {
  // The length has to fit the single byte pushed below: "a.example" is stored as 9 and then its
  // nine characters.
  if (name.size() > 255) return Fail("tuic: host name too long: {} bytes", name.size());
  Address address{.type = kDomain, .port = port};
  address.addr.push_back(static_cast<uint8_t>(name.size()));
  address.addr.insert(address.addr.end(), name.begin(), name.end());
  return address;
}

Address Address::FromAddrPort(const AddrPort& endpoint) {
  const IpAddr ip = endpoint.addr.Unmap();
  return {.type = ip.Is4() ? kIPv4 : kIPv6, .addr = ToBytes(ip.bytes()), .port = endpoint.port};
}

Result<Address> Address::FromNetAddr(const NetAddr& address) {
  if (address.IsEndpoint()) return FromAddrPort(address.endpoint());
  if (address.IsName()) {
    if (const IpAddr ip = IpAddr::ParseOrNone(address.name()); ip.IsValid()) {
      return FromAddrPort({ip, address.port()});
    }
    return FromName(address.name(), address.port());
  }
  Metadata metadata;
  TRY(metadata.SetRemoteAddress(address.ToString()));
  return FromMetadata(metadata);
}

Result<Address> Address::FromMetadata(const Metadata& metadata) {
  // A host name wins even when the IP is known as well.
  if (!metadata.host.empty() || !metadata.dst_ip.IsValid()) {
    return FromName(metadata.host, metadata.dst_port);
  }
  const IpAddr& ip = metadata.dst_ip;
  return Address{
      .type = ip.Is4() ? kIPv4 : kIPv6, .addr = ToBytes(ip.bytes()), .port = metadata.dst_port};
}

void Address::WriteTo(ByteWriter& out) const {
  out.U8(type);
  // An address of this type is its type byte alone, without a port.
  if (type == kNone) return;
  out.Put(addr).U16(port);
}

Result<NetAddr> Address::ToNetAddr() const {
  switch (type) {
    case kDomain: {
      // One byte is only the length, so the name is empty.
      if (addr.size() <= 1) return Fail(kErrBadAddress);
      return NetAddr::FromHost(AsText(ByteView(addr).subspan(1)), port);
    }
    case kIPv4:
    case kIPv6:
      return NetAddr(AddrPort{IpAddr::FromBytes(addr), port});
    default:
      return Fail(kErrBadAddress);
  }
}

std::string Address::String() const {
  if (type == kDomain && !addr.empty()) {
    return JoinHostPort(AsText(ByteView(addr).subspan(1)), port);
  }
  const IpAddr ip = IpAddr::FromBytes(addr);
  if (!ip.IsValid()) return "invalid AddrPort";
  return AddrPort{ip, port}.ToString();
}

Result<uint32_t> StreamSource::U32() {
  const ByteView bytes = TRY(Take(4));
  return ByteReader(bytes).U32();
}

// The view points into scratch_, which the next Take or U32 overwrites; copy what must last
// longer.
Result<ByteView> StreamSource::Take(size_t count) {
  scratch_.resize(count);
  TRY(ReadFull(stream_, scratch_));
  return ByteView(scratch_);
}

}  // namespace kestrune::tuic
