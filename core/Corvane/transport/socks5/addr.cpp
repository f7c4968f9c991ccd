/*
 * Converts between NetAddr and the SOCKS byte form. Every encoder goes through Addr::From, so its
 * limits hold for streams, datagrams and parsed text alike, and both decoders end in the
 * ByteReader overload of ReadAddr.
 */
#include "core/Corvane/transport/socks5/addr.h"

namespace kestrune::socks5 {
namespace {

constexpr uint8_t kIPv4 = 1;
constexpr uint8_t kDomainName = 3;
constexpr uint8_t kIPv6 = 4;

// Two reserved bytes and the fragment number.
constexpr std::array<uint8_t, 3> kUdpPrefix{};

}  // namespace

Result<Addr> Addr::From(const NetAddr& address) {
  if (!address.IsValid()) return Fail("address is invalid");
  if (address.IsOpaque()) return From(TRY(NetAddr::Parse(address.name())));

  Addr encoded;
  if (address.IsEndpoint()) {
    const IpAddr ip = address.ip().Unmap();
    encoded.Put({{ip.Is4() ? kIPv4 : kIPv6}});
    encoded.Put(ip.bytes());
  } else {
    // The length must fit its one byte, and 255 is also the longest name that kMaxAddrLen leaves
    // room for.
    if (address.name().size() > 255) return Fail("host name is too long");
    encoded.Put({{kDomainName, static_cast<uint8_t>(address.name().size())}});
    encoded.Put(AsBytes(address.name()));
  }
  std::array<uint8_t, 2> port;
  StoreBigEndian<uint16_t>(port, address.port());
  encoded.Put(port);
  return encoded;
}

Status WriteAddr(ByteWriter& out, const NetAddr& address) {
  // Encoded before anything is put, so an address that fails leaves the writer as it was.
  const Addr encoded = TRY(Addr::From(address));
  out.Put(encoded.bytes());
  return {};
}

Result<NetAddr> ParseAddr(std::string_view text) {
  NetAddr address = TRY(NetAddr::Parse(text));
  // The encoding is thrown away; it only refuses an address that parses but could not be sent
  // later.
  TRY(Addr::From(address));
  return address;
}

Result<NetAddr> ReadAddr(ByteReader& reader) {
  const uint8_t type = TRY(reader.U8());
  // Checked before the size is chosen, since the choice below would take an unknown type for IPv6.
  if (type != kIPv4 && type != kIPv6 && type != kDomainName) return Fail(kErrAddressNotSupported);
  const ByteView host =
      TRY(type == kDomainName ? reader.Prefixed(1) : reader.Take(type == kIPv4 ? 4 : 16));
  const uint16_t port = TRY(reader.U16());
  if (type == kDomainName) return NetAddr::FromHost(AsText(host), port);
  return NetAddr(AddrPort{IpAddr::FromBytes(host), port});
}

// Reads no further than the address, because what follows belongs to the caller. For the name
// "a.b", type and length make start 2, then 3 + 2 bytes are read, and the reader parses all 7
// again.
Result<NetAddr> ReadAddr(Stream& stream) {
  std::array<uint8_t, kMaxAddrLen> storage;
  const MutableBytes bytes = storage;
  const uint8_t type = bytes[0] = TRY(ReadU8(stream));
  if (type != kIPv4 && type != kIPv6 && type != kDomainName) return Fail(kErrAddressNotSupported);
  size_t start = 1;
  size_t host_size = type == kIPv4 ? 4 : 16;
  if (type == kDomainName) host_size = bytes[start++] = TRY(ReadU8(stream));
  TRY(ReadFull(stream, bytes.subspan(start, host_size + 2)));
  ByteReader reader(bytes.first(start + host_size + 2));
  return ReadAddr(reader);
}

Result<Buffer> EncodeUDPPacket(const NetAddr& address, ByteView payload) {
  const Addr encoded = TRY(Addr::From(address));
  Buffer datagram(kUdpPrefix.size() + encoded.bytes().size() + payload.size());
  MutableBytes room = datagram.span();
  for (const ByteView part : {ByteView(kUdpPrefix), encoded.bytes(), payload}) {
    room = room.subspan(CopyBytes(room, part));
  }
  return datagram;
}

Result<NetAddr> DecodeUDPPacket(Buffer& datagram) {
  if (datagram.size() < 5) return Fail("insufficient length of packet");
  ByteReader reader(datagram);
  if (TRY(reader.U16()) != 0) return Fail("reserved fields should be zero");
  if (TRY(reader.U8()) != 0) return Fail("discarding fragmented payload");
  Result<NetAddr> address = ReadAddr(reader);
  if (!address) return Fail("failed to read UDP header");
  // Reached only on success, so a failed decode keeps the datagram whole. With an IPv4 address and
  // 100 bytes of payload, 110 - 100 = 10 bytes are dropped.
  datagram.Advance(datagram.size() - reader.remaining());
  return address;
}

}  // namespace kestrune::socks5
