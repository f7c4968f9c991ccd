// A WireGuard device in user space: the IP packets of a stack on one side, encrypted datagrams to
// its peers on the other. It takes its settings as configuration text (config.h), starts
// handshakes when there is something to send, rekeys, keeps sessions alive, follows a peer that
// roams to another address and answers a peer that starts a handshake itself. With `obfuscated`
// it speaks the obfuscated variant (obfuscation.h).
//
//   auto device = wireguard::Device::New({.open_socket = ..., .mtu = 1408});
//   TRY(device->SetConfig(text));
//   auto stack = TRY(ipstack::Stack::Start(device->Tun(), {.addresses = {...}}));
//
// Any task may call any operation. The device's tasks start with its first configuration. Close
// ends them and fails its IP side; the last release closes it too.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/runtime/context.h"
#include "core/runtime/stream.h"
#include "core/wire/ipstack/device.h"
#include "core/wire/wireguard/noise.h"

namespace kestrune::wireguard {

using namespace std::chrono_literals;

// The protocol's clock. Tests shorten it to see rekeying and time-outs happen.
struct Timings {
  Duration rekey_after_time = 120s;
  Duration reject_after_time = 180s;
  Duration rekey_timeout = 5s;
  Duration keepalive_timeout = 10s;
  int max_handshake_retries = 18;
  Duration cookie_lifetime = 120s;
  Duration jitter = 334ms;
  // A responder takes one initiation from a peer in this time.
  Duration initiation_spacing = 20ms;
  uint64_t rekey_after_messages = uint64_t(1) << 60;
  uint64_t reject_after_messages = UINT64_MAX - (uint64_t(1) << 13);
};

// Opens the device's UDP socket. `towards` is the first peer, which chooses the route, and
// `local_port` the configured listening port, or 0. Called again after the socket fails.
using SocketOpener = std::function<Result<PacketStreamPtr>(
    const Context& ctx, const AddrPort& towards, uint16_t local_port)>;

struct DeviceOptions {
  SocketOpener open_socket;
  // Takes the variant's keys, and leaves the reserved bytes alone.
  bool obfuscated = false;
  // Of the IP packets, the largest that the stack may hand over.
  size_t mtu = 1420;
  Timings timings;
  std::function<void(std::string_view line)> log_verbose;
  std::function<void(std::string_view line)> log_error;
  // The socket's failures; the device opens another one.
  std::function<void(const Error& error)> on_socket_error;
};

using Reserved = std::array<uint8_t, 3>;

class Device {
 public:
  static std::shared_ptr<Device> New(DeviceOptions options);
  virtual ~Device() = default;

  // Applies configuration text. A failure leaves what the earlier lines already changed.
  virtual Status SetConfig(std::string_view text) = 0;

  // Of the plain protocol: written over bytes 1 to 3 of every message to `address`, or to any
  // other address; bytes 1 to 3 of every message that arrives are cleared.
  virtual void SetReserved(const Reserved& reserved) = 0;
  virtual void SetReservedFor(const AddrPort& address, const Reserved& reserved) = 0;

  // The IP side, for one stack.
  virtual ipstack::PacketDevicePtr Tun() = 0;

  virtual void Close() = 0;
};
using DevicePtr = std::shared_ptr<Device>;

}  // namespace kestrune::wireguard
