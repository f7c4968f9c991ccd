/*
 * Broadcasts a DHCP discovery and reads the DNS servers out of the offer that answers it.
 * ResolveDNSFromDHCP opens the socket on the interface, and AskDhcp sends what Discovery builds,
 * then passes packets to ParseOffer until one fits. A random transaction number ties the offer to
 * the discovery.
 */
#include "core/Corvane/dns/dhcp.h"

#include "core/Corvane/component/iface/iface.h"
#include "core/runtime/socket.h"
#include "platform/random.h"

namespace kestrune::dns {
namespace {

constexpr uint16_t kServerPort = 67;
constexpr uint16_t kClientPort = 68;
constexpr uint8_t kBootRequest = 1;
constexpr uint8_t kBootReply = 2;
constexpr uint8_t kEthernet = 1;
constexpr uint16_t kAnswerByBroadcast = 0x8000;
constexpr size_t kHardwareFieldSize = 16;
constexpr size_t kFixedSize = 236;
constexpr size_t kLeastMessageSize = 300;
constexpr uint32_t kMagicCookie = 0x63825363;
constexpr uint8_t kDiscover = 1;

enum Option : uint8_t { kPad = 0, kNameServers = 6, kType = 53, kWanted = 55, kEnd = 255 };

Bytes Discovery(uint32_t transaction, ByteView hardware) {
  hardware = hardware.first(std::min(hardware.size(), kHardwareFieldSize));
  ByteWriter message;
  message.U8(kBootRequest).U8(kEthernet).U8(hardware.size()).U8(0).U32(transaction);
  message.U16(0).U16(kAnswerByBroadcast).Zeros(4 * 4).Put(hardware);
  // With a six-byte address 34 bytes are written by now, so 202 zeros bring the cookie to offset
  // 236. The seven option bytes make 247, and 53 more zeros fill the message up to 300.
  message.Zeros(kFixedSize - message.size()).U32(kMagicCookie);
  message.U8(kType).U8(1).U8(kDiscover).U8(kWanted).U8(1).U8(kNameServers).U8(kEnd);
  return message.Zeros(kLeastMessageSize - message.size()).Take();
}

Result<std::vector<IpAddr>> ParseOffer(ByteView message, uint32_t transaction) {
  ByteReader reader(message);
  const ByteView fixed = TRY(reader.Take(kFixedSize));
  const uint32_t cookie = TRY(reader.U32());
  if (fixed[0] != kBootReply || LoadBigEndian<uint32_t>(fixed.subspan(4)) != transaction ||
      cookie != kMagicCookie) {
    return Fail("not an answer to our discovery");
  }
  std::vector<IpAddr> servers;
  while (!reader.empty()) {
    const uint8_t option = TRY(reader.U8());
    if (option == kEnd) break;
    // Padding is a lone byte with no length after it, so it has to be skipped before a length is
    // read.
    if (option == kPad) continue;
    ByteView value = TRY(reader.Prefixed(1));
    // Eight bytes give two servers; a remainder shorter than four is dropped.
    for (; option == kNameServers && value.size() >= 4; value = value.subspan(4)) {
      servers.push_back(IpAddr::FromBytes(value.first(4)));
    }
  }
  return servers;
}

}  // namespace

Result<std::vector<IpAddr>> AskDhcp(const Context& ctx, PacketStream& socket, const AddrPort& to,
                                    ByteView hardware_address) {
  const auto transaction = LoadBigEndian<uint32_t>(platform::RandomArray<4>());
  return SetupContextForConn(ctx, socket, [&]() -> Result<std::vector<IpAddr>> {
    TRY(socket.WriteTo(Discovery(transaction, hardware_address), to));
    while (true) {
      const Packet packet = TRY(socket.ReadPacket());
      auto servers = ParseOffer(packet.data, transaction);
      // Other hosts' DHCP traffic can arrive here too, so a packet that doesn't fit is passed over
      // and the wait goes on until one fits or a read fails.
      if (!servers) continue;
      if (servers->empty()) return Fail("DNS option not found");
      return servers;
    }
  });
}

Result<std::vector<IpAddr>> ResolveDNSFromDHCP(const Context& ctx, const std::string& interface) {
  const iface::Interface link = TRY(iface::ResolveInterface(interface));
  // The system's own DHCP client may hold port 68 already, hence the address reuse.
  const SocketOptions options{
      .interface_name = interface, .reuse_address = true, .broadcast = true};
  const PacketStreamPtr socket = TRY(ListenUdp({IpAddr::AnyV4(), kClientPort}, options));
  return AskDhcp(ctx, *socket, {IpAddr::V4(255, 255, 255, 255), kServerPort},
                 link.hardware_address);
}

}  // namespace kestrune::dns
