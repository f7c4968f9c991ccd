// Our own WireGuard device as a server on loopback, under a stack that echoes every stream and
// datagram sent to any address, with every datagram that reaches it kept for a look.
#pragma once

#include "base/encoding.h"
#include "core/Corvane/common/queue.h"
#include "core/runtime/socket.h"
#include "core/runtime/stream_layer.h"
#include "core/wire/ipstack/stack.h"
#include "core/wire/wireguard/device.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::test {

using namespace wireguard;

// Keeps the size and first word of every datagram read.
class Recorder final : public LayerOver<PacketStream, PacketStream> {
 public:
  struct Seen {
    size_t size;
    Bytes head;  // the first 48 bytes
  };
  using LayerOver::LayerOver;

  Result<Packet> ReadPacket() override {
    Packet packet = TRY(inner_->ReadPacket());
    seen_.Put({packet.data.size(),
               Bytes(packet.data.begin(),
                     packet.data.begin() + std::min<size_t>(48, packet.data.size()))});
    return packet;
  }
  Status WriteTo(ByteView payload, const NetAddr& to) override {
    return inner_->WriteTo(payload, to);
  }
  std::vector<Seen> seen() const { return seen_.Copy(); }

 private:
  Queue<Seen> seen_;
};

inline constexpr char kVariant[] =
    "jc=3\njmin=40\njmax=70\ns1=15\ns2=25\ns3=0\ns4=7\nh1=1000-1999\nh2=2000\nh3=3000\n"
    "h4=4000-4999\ni1=<b 0xfeed><r 10>\ni2=<t>\n";

// The server, with these settings of the obfuscated variant when it is asked to use them.
struct Server {
  explicit Server(bool obfuscated = true) {
    recorder = std::make_shared<Recorder>(Must(ListenUdp(Loopback())));
    device = Device::New({.open_socket = [socket = recorder](const Context&, const AddrPort&,
                                                             uint16_t) -> Result<PacketStreamPtr> {
                            return PacketStreamPtr(socket);
                          },
                          .obfuscated = obfuscated,
                          .mtu = 1408});
    const Key client_key = GeneratePrivateKey();
    client_private = Base64Encode(client_key);
    server_public = Base64Encode(PublicKeyOf(server_key));
    EXPECT_OK(device->SetConfig(fmt::format(
        "private_key={}\n{}public_key={}\nallowed_ip=192.0.2.2/32\n", HexEncode(server_key),
        obfuscated ? kVariant : "", HexEncode(PublicKeyOf(client_key)))));
    auto self = std::make_shared<std::weak_ptr<ipstack::Stack>>();
    stack = Must(ipstack::Stack::Start(
        device->Tun(), {.addresses = {IpAddr::V4(192, 0, 2, 1)},
                        .accept_tcp = [](StreamPtr conn) { Echo(conn); },
                        .handle_udp =
                            [self](ipstack::UdpDatagram datagram) {
                              if (const auto stack = self->lock()) {
                                (void)stack->WriteUdp(datagram.payload.view(), datagram.destination,
                                                      datagram.source);
                              }
                            },
                        .mtu = 1408}));
    *self = stack;
  }
  ~Server() {
    stack->Close();
    device->Close();
  }
  uint16_t port() const { return recorder->LocalAddr().port(); }

  const Key server_key = GeneratePrivateKey();
  std::string client_private;
  std::string server_public;
  std::shared_ptr<Recorder> recorder;
  DevicePtr device;
  ipstack::StackPtr stack;
};

}  // namespace kestrune::test
