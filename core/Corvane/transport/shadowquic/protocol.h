// What the two ends of a ShadowQUIC connection exchange inside it. Integers are big-endian;
// addresses take the SOCKS form.
//
//   every bidirectional stream the client opens  command[1] address   (none for 0xff)
//     0x01  then the relayed TCP bytes, both ways
//     0x03  a UDP association in datagrams; 0x04 one on streams. The stream carries its control
//           messages both ways:  address id[2]  (the id that packets to or from it carry)
//     0xff  an extension request:  opcode[8] arguments; the server answers once and closes
//   a datagram                                  id[2] payload
//   a unidirectional stream, one per address   id[2], then per packet  length[2] payload
#pragma once

#include <cstdint>
#include <vector>

#include "core/Corvane/constant/metadata.h"
#include "core/runtime/stream.h"

namespace kestrune::shadowquic {

inline constexpr uint8_t kCommandTcp = 0x01;
inline constexpr uint8_t kCommandUdpDatagrams = 0x03;
inline constexpr uint8_t kCommandUdpStreams = 0x04;
inline constexpr uint8_t kCommandExtension = 0xff;

inline constexpr uint64_t kOpcodeConnStats = 1;
inline constexpr uint64_t kOpcodeReserved = 2;
// "corvan" and then 00 01.
inline constexpr uint64_t kOpcodeBrutal = 0x636f7276616e0001;

inline constexpr ErrorCode kErrInvalidAddress{"shadowquic: invalid address"};
inline constexpr ErrorCode kErrPacketTooLarge{"shadowquic: packet too large"};
inline constexpr ErrorCode kErrInvalidDatagram{"shadowquic: invalid datagram"};

inline constexpr size_t kMaxPacket = 0xffff;

// The command and then the address, in two writes.
Status WriteRequest(Stream& out, uint8_t command, const NetAddr& address);
Status WriteUDPControl(Stream& out, const NetAddr& address, uint16_t id);
struct UDPControl {
  NetAddr address;
  uint16_t id = 0;
};
Result<UDPControl> ReadUDPControl(Stream& in);

Bytes EncodeDatagram(uint16_t id, ByteView payload);
struct Datagram {
  uint16_t id = 0;
  ByteView payload;  // within the datagram
};
Result<Datagram> DecodeDatagram(ByteView datagram);

Status WritePacketStreamHeader(Stream& out, uint16_t id);
Status WritePacketStreamPayload(Stream& out, ByteView payload);

// Status 1, then the code; only code 0xff carries a message.
Status WriteExtensionErrorResult(Stream& out, uint8_t code, std::string_view message = {});
// 31 bytes: status 0, length 26, packets lost, packets sent, RTT (milliseconds, a double), MTU.
Status WriteExtensionConnStatsResult(Stream& out, uint64_t lost, uint64_t sent, uint16_t mtu,
                                     double rtt_ms);

// The frame of the Brutal negotiation, the same both ways: version 1, flag, length (8 to 64),
// and a body whose first 8 bytes are a rate in bytes per second.
struct BrutalFrame {
  uint64_t rate = 0;
  uint8_t flag = 0;
};
// The 21 bytes of the request, command and opcode included.
Status WriteBrutalNegotiationRequest(Stream& out, uint64_t rate);
// 12 bytes. Flag 1: BBR in place of Brutal.
Status WriteBrutalNegotiationResponse(Stream& out, uint64_t rate, bool bbr);
Result<BrutalFrame> ReadBrutalNegotiationFrame(Stream& in);

// The destination as the engine has it: its "host:port".
Result<NetAddr> MetadataAddr(const Metadata& metadata);
// A host name becomes an opaque "host:port" for the engine; addresses stay addresses.
NetAddr AddrToNetAddr(const NetAddr& socks);

// "1", "v1", "rfc9000", "rfc-9000"; "2", "v2", "rfc9369", "rfc-9369"; blanks around, any case, "_"
// for "-".
Result<uint32_t> ParseQUICVersion(std::string_view name);
// Versions 1 and 2 alone, each once, in order; version 1 when that leaves nothing. The first name
// that is no version is the failure.
Result<std::vector<uint32_t>> ParseQUICVersionProfile(const std::vector<std::string>& names);

}  // namespace kestrune::shadowquic
