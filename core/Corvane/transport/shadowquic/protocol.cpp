#include "core/Corvane/transport/shadowquic/protocol.h"

#include <bit>

#include "base/text.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/wire/quic/config.h"

namespace kestrune::shadowquic {

namespace {

Result<socks5::Addr> Encode(const NetAddr& address) {
  if (!address.IsValid()) return Fail(kErrInvalidAddress);
  Result<socks5::Addr> encoded = socks5::Addr::From(address);
  if (!encoded)
    return Fail(Error(kErrInvalidAddress, fmt::format("{}: {}", kErrInvalidAddress.text, address)));
  return encoded;
}

Status WriteU16(Stream& out, uint16_t value) {
  const uint8_t bytes[] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return out.Write(bytes);
}

constexpr uint8_t kBrutalVersion = 1;

}  // namespace

Status WriteRequest(Stream& out, uint8_t command, const NetAddr& address) {
  const socks5::Addr encoded = TRY(Encode(address));
  const uint8_t head[] = {command};
  TRY(out.Write(head));
  return out.Write(encoded.bytes());
}

Status WriteUDPControl(Stream& out, const NetAddr& address, uint16_t id) {
  const socks5::Addr encoded = TRY(Encode(address));
  TRY(out.Write(encoded.bytes()));
  return WriteU16(out, id);
}

Result<UDPControl> ReadUDPControl(Stream& in) {
  UDPControl control;
  control.address = TRY(socks5::ReadAddr(in));
  control.id = TRY(ReadU16(in));
  return control;
}

Bytes EncodeDatagram(uint16_t id, ByteView payload) {
  return ByteWriter().U16(id).Put(payload).Take();
}

Result<Datagram> DecodeDatagram(ByteView datagram) {
  if (datagram.size() < 2) return Fail(kErrInvalidDatagram);
  return Datagram{static_cast<uint16_t>(datagram[0] << 8 | datagram[1]), datagram.subspan(2)};
}

Status WritePacketStreamHeader(Stream& out, uint16_t id) { return WriteU16(out, id); }

Status WritePacketStreamPayload(Stream& out, ByteView payload) {
  if (payload.size() > kMaxPacket) return Fail(kErrPacketTooLarge);
  TRY(WriteU16(out, static_cast<uint16_t>(payload.size())));
  return out.Write(payload);
}

Status WriteExtensionErrorResult(Stream& out, uint8_t code, std::string_view message) {
  const uint8_t head[] = {1, code};
  TRY(out.Write(head));
  if (code != 0xff) return {};
  TRY(out.Write(ByteWriter().U32(static_cast<uint32_t>(message.size())).view()));
  return out.Write(AsBytes(message));
}

Status WriteExtensionConnStatsResult(Stream& out, uint64_t lost, uint64_t sent, uint16_t mtu,
                                     double rtt_ms) {
  return out.Write(ByteWriter()
                       .U8(0)
                       .U32(26)
                       .U64(lost)
                       .U64(sent)
                       .U64(std::bit_cast<uint64_t>(rtt_ms))
                       .U16(mtu)
                       .view());
}

Status WriteBrutalNegotiationRequest(Stream& out, uint64_t rate) {
  return out.Write(ByteWriter()
                       .U8(kCommandExtension)
                       .U64(kOpcodeBrutal)
                       .U8(kBrutalVersion)
                       .U8(0)
                       .U16(8)
                       .U64(rate)
                       .view());
}

Status WriteBrutalNegotiationResponse(Stream& out, uint64_t rate, bool bbr) {
  return out.Write(ByteWriter().U8(kBrutalVersion).U8(bbr ? 1 : 0).U16(8).U64(rate).view());
}

Result<BrutalFrame> ReadBrutalNegotiationFrame(Stream& in) {
  const std::array<uint8_t, 4> head = TRY(ReadArray<4>(in));
  if (head[0] != kBrutalVersion) return Fail("shadowquic: unsupported brutal negotiation version");
  const size_t length = head[2] << 8 | head[3];
  if (length < 8 || length > 64) return Fail("shadowquic: invalid brutal negotiation");
  const Bytes body = TRY(ReadBytes(in, length));
  ByteReader reader(body);
  return BrutalFrame{TRY(reader.U64()), head[1]};
}

Result<NetAddr> MetadataAddr(const Metadata& metadata) {
  const NetAddr destination = metadata.Destination();
  if (!socks5::Addr::From(destination)) {
    return Fail(
        Error(kErrInvalidAddress, fmt::format("{}: {}", kErrInvalidAddress.text, destination)));
  }
  return destination;
}

NetAddr AddrToNetAddr(const NetAddr& socks) {
  if (socks.IsEndpoint()) return socks;
  return NetAddr::Opaque(socks.ToString());
}

Result<uint32_t> ParseQUICVersion(std::string_view name) {
  const std::string normal = ReplaceAll(ToLower(Trim(name)), "_", "-");
  for (const std::string_view one : {"1", "v1", "rfc9000", "rfc-9000"}) {
    if (normal == one) return quic::kVersion1;
  }
  for (const std::string_view two : {"2", "v2", "rfc9369", "rfc-9369"}) {
    if (normal == two) return quic::kVersion2;
  }
  return Fail("unsupported QUIC version {} (supported: v1, v2)", Quote(name));
}

Result<std::vector<uint32_t>> ParseQUICVersionProfile(const std::vector<std::string>& names) {
  std::vector<uint32_t> versions;
  for (const std::string& name : names) {
    const uint32_t version = TRY(ParseQUICVersion(name));
    if (std::ranges::find(versions, version) == versions.end()) versions.push_back(version);
  }
  if (versions.empty()) versions.push_back(quic::kVersion1);
  return versions;
}

}  // namespace kestrune::shadowquic
