// The virtual network adapter of TUN mode: a device that hands the engine every IP packet that the
// system routes into it, with the addresses, routes and policy rules that steer traffic there.
// Opening needs the right to administer the network. Any thread may call; Read and Write never
// block, and a reader waits on `handle()` (or, where there is none, on `WaitReadable`).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "platform/socket.h"

namespace kestrune::platform {

struct UintRange {
  uint32_t start = 0;
  uint32_t end = 0;

  friend bool operator==(const UintRange&, const UintRange&) = default;
};

struct TunOptions {
  std::string name;
  uint32_t mtu = 9000;
  // The system hands over and takes TCP segments of up to 64 KiB with their checksums unfinished,
  // each behind a header that says so (see packet_offset).
  bool gso = false;
  std::vector<IpPrefix> inet4_address;
  std::vector<IpPrefix> inet6_address;

  bool auto_route = false;
  // Routes go into this table, looked up by rules from this priority on.
  int table_index = 2022;
  int rule_index = 9000;
  // Everything goes to the adapter. With policy rules, no more specific route of the main table
  // wins, and a family that the adapter has no address of is unreachable but to sockets that carry
  // `output_mark`, as the engine's own do; with packet filters, only this program and the adapter
  // reach DNS, and IPv6 when the adapter has no IPv6 address.
  bool strict_route = false;
  // The routing mark of the engine's own sockets.
  uint32_t output_mark = 0;
  // Empty means the whole of a family that the adapter has addresses of.
  std::vector<IpPrefix> inet4_route_address;
  std::vector<IpPrefix> inet6_route_address;
  std::vector<IpPrefix> inet4_route_exclude_address;
  std::vector<IpPrefix> inet6_route_exclude_address;
  // The adapter's own DNS servers, which the DNS hijack answers. Where packet filters block DNS
  // elsewhere, the system is told to ask these.
  std::vector<IpAddr> dns_servers;
  // Traffic to these bypasses the adapter.
  std::vector<IpAddr> inet4_loopback_address;
  std::vector<IpAddr> inet6_loopback_address;
  // Traffic that enters by these interfaces (a program of this machine counts as "lo").
  std::vector<std::string> include_interface;
  std::vector<std::string> exclude_interface;
  std::vector<UintRange> include_uid;
  std::vector<UintRange> exclude_uid;
  std::vector<UintRange> exclude_src_port;
  std::vector<UintRange> exclude_dst_port;

  // Where the system opens the device itself; not 0 is refused here.
  int file_descriptor = 0;
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;

  virtual const std::string& name() const = 0;
  virtual uint32_t mtu() const = 0;
  virtual int index() const = 0;

  // Where each packet that is read or written begins: 0, or the size of the offload header before
  // it.
  virtual size_t packet_offset() const = 0;
  // Whether the system refused the IPv6 addresses that the options named, having no IPv6 or having
  // it switched off for the adapter: the adapter then carries IPv4 alone.
  virtual bool ipv6_refused() const { return false; }

  // kNoSocket where the device can't be waited on with the sockets.
  virtual SocketHandle handle() const = 0;
  // Hands the handle over to a caller that closes it; the device still removes its routes.
  virtual SocketHandle ReleaseHandle() = 0;
  // Until a packet can be read or the limit passes.
  virtual Status WaitReadable(std::chrono::milliseconds limit) = 0;

  // One whole IP packet.
  virtual SocketResult Read(MutableBytes packet) = 0;
  virtual SocketResult Write(ByteView packet) = 0;

  // Takes away, as Close does first, the rules that lead the system's traffic into the adapter,
  // which stays open: programs' new connections then leave by the other interfaces, while a stack
  // can still end those that it has. Nothing where the adapter's routing goes only with it.
  virtual Status Unroute() { return {}; }
  // Removes the rules and routes and the adapter. May be called twice.
  virtual Status Close() = 0;
  // Takes what keeps traffic off the other interfaces out of the adapter's hands, where it is
  // apart from the adapter, as the packet filters of a strict route are, its policy rules, which
  // then refuse what they led into the adapter, and its refusal of a family that the adapter has
  // no address of: Close then leaves it in place until the hold goes, so that an adapter opened in
  // this one's place meanwhile adds its own before these go. Empty where there is nothing such.
  virtual std::shared_ptr<void> HoldFilters() { return nullptr; }
};

// Where the system has no IPv6 at all, what the options name of it is left out; where it has IPv6
// switched off for the adapter, the adapter is one without IPv6 addresses.
Result<std::unique_ptr<TunDevice>> OpenTun(const TunOptions& options);

// Whether the packet behind an offload header has its transport checksum still to be finished.
bool ChecksumUnfinished(ByteView offload_header);
// Where that checksum's sum begins in the packet, and where from there it goes.
struct ChecksumPlace {
  size_t start = 0;
  size_t offset = 0;
};
std::optional<ChecksumPlace> UnfinishedChecksum(ByteView offload_header);
// Fills the offload header before a TCP packet of several segments, whose checksum is complete,
// for the system to cut into pieces of `segment_size` bytes of payload, each with a copy of the
// first `header_size` bytes (IP and TCP headers). A header of another size is left as it is.
void MarkSegmented(MutableBytes offload_header, bool ipv6, size_t header_size, size_t segment_size);

// An adapter in memory, for tests: each packet that `far_end` is given the adapter reads, and each
// that the adapter writes `far_end` gives, read and written with the calls below. It has no routes.
// The test closes `far_end`; a closed adapter ends what it reads.
struct MemoryTun {
  std::unique_ptr<TunDevice> adapter;
  SocketHandle far_end = kNoSocket;
};
Result<MemoryTun> OpenMemoryTun(const TunOptions& options);

// For a handle taken with ReleaseHandle.
SocketResult ReadDevicePacket(SocketHandle device, MutableBytes packet);
SocketResult WriteDevicePacket(SocketHandle device, ByteView packet);

// The name that the app gives its adapter, and under which RemoveTunLeftovers looks for one.
inline constexpr char kTunAdapterName[] = "Kestrune";

// Removes the policy rules and routes that an adapter of this program left behind, because the
// process that made it ended without closing it, and nothing that anyone else made.
Status RemoveTunLeftovers();

// The interface of the main table's default route, leaving out `except`; empty when there is none.
std::string DefaultRouteInterface(const std::string& except, bool ipv6);

// Reports changes of links, addresses and routes: `handle()` turns readable when there are some,
// and Drain takes them.
class RouteEvents {
 public:
  virtual ~RouteEvents() = default;
  virtual SocketHandle handle() const = 0;
  virtual SocketHandle ReleaseHandle() = 0;
  // Whether there were any.
  virtual bool Drain() = 0;
};

Result<std::unique_ptr<RouteEvents>> WatchRoutes();

}  // namespace kestrune::platform
