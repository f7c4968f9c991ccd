#include "platform/tun.h"

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/scope_exit.h"
#include "platform/linux/netlink.h"
#include "platform/routes.h"

namespace kestrune::platform {
namespace {

using netlink::Message;

// Marks the rules and routes that our adapters make, so that a later start or the helper can find
// what a killed process left behind, and nothing else.
constexpr uint8_t kOurProtocol = 167;
constexpr uint32_t kMainTable = RT_TABLE_MAIN;

// What a device opened with IFF_VNET_HDR puts before each packet (the kernel's virtio_net_hdr,
// whose header the C++ compiler can't read).
struct OffloadHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t header_size;
  uint16_t segment_size;
  uint16_t checksum_start;
  uint16_t checksum_offset;
};
constexpr uint8_t kNeedsChecksum = 1;
constexpr uint8_t kSegmentsTcp4 = 1;
constexpr uint8_t kSegmentsTcp6 = 4;

constexpr uint32_t kLeastIpv6Mtu = 1280;
constexpr uint16_t kLeastRulePort = 1;
constexpr uint16_t kMostRulePort = 65534;

Error LastError(std::string_view what) {
  return Error::FromSystem({errno, std::generic_category()}).Wrap(what);
}

SocketResult IoResult(ssize_t count) {
  if (count >= 0) return {.count = static_cast<size_t>(count)};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {.would_block = true};
  return {.error = {errno, std::generic_category()}};
}

int Family(bool ipv6) { return ipv6 ? AF_INET6 : AF_INET; }

// Gives the adapter's index.
Result<int> SetLink(const std::string& name, uint32_t mtu) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return Fail(LastError("socket"));
  const ScopeExit close_socket([&] { close(socket); });
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_mtu = static_cast<int>(mtu);
  if (ioctl(socket, SIOCSIFMTU, &request) != 0) return Fail(LastError("set mtu"));
  if (ioctl(socket, SIOCGIFFLAGS, &request) != 0) return Fail(LastError("get flags"));
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(socket, SIOCSIFFLAGS, &request) != 0) return Fail(LastError("set up"));
  if (ioctl(socket, SIOCGIFINDEX, &request) != 0) return Fail(LastError("get index"));
  return request.ifr_ifindex;
}

Message AddressMessage(int index, const IpPrefix& prefix) {
  const bool ipv6 = prefix.addr().Is6();
  const ifaddrmsg fixed{.ifa_family = uint8_t(Family(ipv6)),
                        .ifa_prefixlen = uint8_t(prefix.bits()),
                        .ifa_flags = uint8_t(ipv6 ? IFA_F_NODAD : 0),
                        .ifa_scope = RT_SCOPE_UNIVERSE,
                        .ifa_index = uint32_t(index)};
  Message message(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, Message::AsBytes(fixed));
  message.Add(IFA_LOCAL, prefix.addr().bytes()).Add(IFA_ADDRESS, prefix.addr().bytes());
  if (ipv6) message.AddU32(IFA_FLAGS, IFA_F_NODAD);
  return message;
}

Message RouteMessage(int index, int table, const IpPrefix& prefix) {
  const rtmsg fixed{.rtm_family = uint8_t(Family(prefix.addr().Is6())),
                    .rtm_dst_len = uint8_t(prefix.bits()),
                    .rtm_table = RT_TABLE_UNSPEC,
                    .rtm_protocol = kOurProtocol,
                    .rtm_scope = RT_SCOPE_LINK,
                    .rtm_type = RTN_UNICAST};
  // Beside, not in place of, a route of the same prefix in that table, which may be another's.
  Message message(RTM_NEWROUTE, NLM_F_CREATE, Message::AsBytes(fixed));
  message.AddU32(RTA_TABLE, table).AddU32(RTA_OIF, index);
  if (prefix.bits() > 0) message.Add(RTA_DST, prefix.Masked().addr().bytes());
  return message;
}

// Where the adapter has no address of a family, a route that refuses the whole of it. An IPv6
// socket bound to a link passes it by, as it passes the adapter's routes, for a rule after ours to
// refuse; an IPv4 one is refused too, and the system then sends for its destination as for a
// neighbour on the link, which nothing beyond the link answers: the engine's own sockets carry a
// mark, for which a rule before ours looks up main.
Message UnreachableRoute(bool ipv6, int table) {
  const rtmsg fixed{.rtm_family = uint8_t(Family(ipv6)),
                    .rtm_table = RT_TABLE_UNSPEC,
                    .rtm_protocol = kOurProtocol,
                    .rtm_scope = RT_SCOPE_UNIVERSE,
                    .rtm_type = RTN_UNREACHABLE};
  Message message(RTM_NEWROUTE, NLM_F_CREATE, Message::AsBytes(fixed));
  message.AddU32(RTA_TABLE, table);
  return message;
}

// What a strict route's table still refuses of a family that the adapter has addresses of, once
// the adapter's own routes have gone with it while its rules are held: behind those routes, with
// the last of metrics, so that it refuses nothing while they are there.
Message HeldUnreachableRoute(bool ipv6, int table) {
  return UnreachableRoute(ipv6, table).AddU32(RTA_PRIORITY, UINT32_MAX);
}

// One rule; what it matches is added by the caller.
Message RuleMessage(bool ipv6, int priority, uint8_t action, uint32_t table) {
  const fib_rule_hdr fixed{.family = uint8_t(Family(ipv6)), .action = action};
  Message message(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, Message::AsBytes(fixed));
  message.AddU32(FRA_PRIORITY, priority).AddU8(FRA_PROTOCOL, kOurProtocol);
  if (action == FR_ACT_TO_TBL) message.AddU32(FRA_TABLE, table);
  return message;
}

Message RuleTo(bool ipv6, int priority, const IpPrefix& destination, uint32_t table) {
  const fib_rule_hdr fixed{.family = uint8_t(Family(ipv6)),
                           .dst_len = uint8_t(destination.bits()),
                           .action = FR_ACT_TO_TBL};
  Message message(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, Message::AsBytes(fixed));
  message.AddU32(FRA_PRIORITY, priority).AddU8(FRA_PROTOCOL, kOurProtocol).AddU32(FRA_TABLE, table);
  if (destination.bits() > 0) message.Add(FRA_DST, destination.Masked().addr().bytes());
  return message;
}

// What leaves from the adapter's own address looks up `table`, whatever else the rules say.
Message RuleFrom(int priority, const IpAddr& source, uint32_t table) {
  const fib_rule_hdr fixed{.family = uint8_t(Family(source.Is6())),
                           .src_len = uint8_t(source.BitLen()),
                           .action = FR_ACT_TO_TBL};
  Message message(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, Message::AsBytes(fixed));
  message.AddU32(FRA_PRIORITY, priority).AddU8(FRA_PROTOCOL, kOurProtocol).AddU32(FRA_TABLE, table);
  message.Add(FRA_SRC, source.bytes());
  return message;
}

// The rules, in the order in which they are to be added, for one family:
//   priority P:   what is excluded, by destination, user, port or incoming interface, looks up
//   main; priority P+1: main, but not its default route, unless routing is strict; priority P+2:
//   everything else (or what is included) looks up our table. A family that the adapter has no
//   address of has, with a strict route, the last of these alone, to a table that refuses it,
//   before it the engine's own mark, which looks up main, and after it a rule that refuses what
//   passed the table by, bound to a link.
std::vector<Message> Rules(const TunOptions& options, bool ipv6, bool has_address) {
  std::vector<Message> rules;
  const int priority = options.rule_index;
  const uint32_t table = options.table_index;
  if (!has_address) {
    if (!options.strict_route) return rules;
    if (options.output_mark != 0) {
      rules.push_back(RuleMessage(ipv6, priority, FR_ACT_TO_TBL, kMainTable)
                          .AddU32(FRA_FWMARK, options.output_mark));
    }
    rules.push_back(RuleMessage(ipv6, priority + 2, FR_ACT_TO_TBL, table));
    rules.push_back(RuleMessage(ipv6, priority + 2, FR_ACT_UNREACHABLE, 0));
    return rules;
  }
  for (const IpPrefix& excluded :
       ipv6 ? options.inet6_route_exclude_address : options.inet4_route_exclude_address) {
    rules.push_back(RuleTo(ipv6, priority, excluded, kMainTable));
  }
  for (const IpAddr& loopback :
       ipv6 ? options.inet6_loopback_address : options.inet4_loopback_address) {
    rules.push_back(RuleTo(ipv6, priority, IpPrefix(loopback, loopback.BitLen()), kMainTable));
  }
  for (const UintRange& uid : options.exclude_uid) {
    const fib_rule_uid_range range{uid.start, uid.end};
    rules.push_back(RuleMessage(ipv6, priority, FR_ACT_TO_TBL, kMainTable)
                        .Add(FRA_UID_RANGE, Message::AsBytes(range)));
  }
  for (const auto& [ranges, attribute] : {std::pair{&options.exclude_src_port, FRA_SPORT_RANGE},
                                          std::pair{&options.exclude_dst_port, FRA_DPORT_RANGE}}) {
    for (const UintRange& port : *ranges) {
      // The system takes rules of ports 1 to 65534 alone: 0 and 65535, which no rule can name, are
      // routed as other ports are, rather than a range that reaches them failing the whole start.
      const fib_rule_port_range range{uint16_t(std::max<uint32_t>(port.start, kLeastRulePort)),
                                      uint16_t(std::min<uint32_t>(port.end, kMostRulePort))};
      if (range.start > range.end) continue;
      rules.push_back(RuleMessage(ipv6, priority, FR_ACT_TO_TBL, kMainTable)
                          .Add(attribute, Message::AsBytes(range)));
    }
  }
  for (const std::string& name : options.exclude_interface) {
    rules.push_back(
        RuleMessage(ipv6, priority, FR_ACT_TO_TBL, kMainTable).AddText(FRA_IIFNAME, name));
  }
  if (!options.strict_route) {
    rules.push_back(RuleMessage(ipv6, priority + 1, FR_ACT_TO_TBL, kMainTable)
                        .AddU32(FRA_SUPPRESS_PREFIXLEN, 0));
  }
  std::vector<Message> ours;
  if (options.include_interface.empty()) {
    ours.push_back(RuleMessage(ipv6, priority + 2, FR_ACT_TO_TBL, table));
  } else {
    for (const std::string& name : options.include_interface) {
      ours.push_back(
          RuleMessage(ipv6, priority + 2, FR_ACT_TO_TBL, table).AddText(FRA_IIFNAME, name));
    }
  }
  for (Message& rule : ours) {
    if (options.include_uid.empty()) {
      rules.push_back(std::move(rule));
      continue;
    }
    for (const UintRange& uid : options.include_uid) {
      const fib_rule_uid_range range{uid.start, uid.end};
      rules.push_back(Message(rule).Add(FRA_UID_RANGE, Message::AsBytes(range)));
    }
  }
  // The lists may name one prefix, user or port twice, or under two keys, and the system refuses a
  // rule equal to one that it has.
  std::vector<Message> unique;
  for (Message& rule : rules) {
    if (std::ranges::none_of(unique, [&](const Message& kept) {
          return std::ranges::equal(kept.bytes(), rule.bytes());
        })) {
      unique.push_back(std::move(rule));
    }
  }
  return unique;
}

// A kernel without IPv6, as one booted with it off, refuses every request of that family: it has
// no handler of it for addresses and routes, and no rules of it.
bool Ipv6Missing(const Status& answer) {
  return !answer && (answer.error().Is(netlink::kErrNotSupported) ||
                     answer.error().Is(netlink::kErrFamilyNotSupported));
}

// What keeps a family that the adapter has no address of off the links, which an adapter that a
// reload replaces holds past its close until the one opened in its place has its own: the kernel
// takes no second copy of a route or rule, so the two share one, which the first of them adds and
// the last takes away.
class SharedRefusals {
 public:
  static SharedRefusals& Instance() {
    static SharedRefusals refusals;
    return refusals;
  }

  Status Add(const Message& refusal, const Message& removal) {
    const std::lock_guard lock(mutex_);
    int& users = users_[Key(removal)];
    if (users == 0) {
      if (Status added = netlink::Request(refusal); !added) {
        users_.erase(Key(removal));
        return added;
      }
    }
    ++users;
    return {};
  }

  // Whether another adapter has added it, as the same rule of a family that it refuses.
  bool Added(const Message& removal) {
    const std::lock_guard lock(mutex_);
    return users_.contains(Key(removal));
  }

  Status Release(const Message& removal) {
    const std::lock_guard lock(mutex_);
    const auto found = users_.find(Key(removal));
    if (found == users_.end() || --found->second > 0) return {};
    users_.erase(found);
    return netlink::Request(removal);
  }

 private:
  static Bytes Key(const Message& removal) {
    return Bytes(removal.bytes().begin(), removal.bytes().end());
  }

  std::mutex mutex_;
  std::map<Bytes, int> users_;
};

// Refusals' removals, taken away in the reverse order of their addition.
struct HeldRefusals {
  std::vector<Message> removals;

  Status Release() {
    Status status;
    for (auto removal = removals.rbegin(); removal != removals.rend(); ++removal) {
      if (Status removed = SharedRefusals::Instance().Release(*removal); !removed) status = removed;
    }
    removals.clear();
    return status;
  }
  ~HeldRefusals() { (void)Release(); }
};

class LinuxTun final : public TunDevice {
 public:
  LinuxTun(int fd, std::string name, uint32_t mtu, int index, size_t offset)
      : fd_(fd), name_(std::move(name)), mtu_(mtu), index_(index), offset_(offset) {}
  ~LinuxTun() override { (void)Close(); }

  const std::string& name() const override { return name_; }
  uint32_t mtu() const override { return mtu_; }
  int index() const override { return index_; }
  size_t packet_offset() const override { return offset_; }
  bool ipv6_refused() const override { return ipv6_refused_; }
  void RefuseIpv6() { ipv6_refused_ = true; }
  SocketHandle handle() const override { return fd_; }
  SocketHandle ReleaseHandle() override { return std::exchange(fd_, -1); }

  Status WaitReadable(std::chrono::milliseconds limit) override {
    pollfd wanted{.fd = fd_, .events = POLLIN};
    if (poll(&wanted, 1, static_cast<int>(limit.count())) < 0) return Fail(LastError("poll"));
    return {};
  }

  SocketResult Read(MutableBytes packet) override { return ReadDevicePacket(fd_, packet); }
  SocketResult Write(ByteView packet) override { return WriteDevicePacket(fd_, packet); }

  // What Close is to take away again, in the order in which it was added.
  void Keep(Message removal) { removals_.push_back(std::move(removal)); }
  // The same for a refusal, which another adapter may share (SharedRefusals).
  Status AddRefusal(const Message& refusal, Message removal) {
    TRY(SharedRefusals::Instance().Add(refusal, removal));
    refusals_.removals.push_back(std::move(removal));
    return {};
  }

  // What HoldFilters adds to what it holds, for the rules of a strict route that lead into the
  // adapter, which without it lead nowhere once the adapter's routes have gone with it.
  void AddOnHold(Message refusal, Message removal) {
    on_hold_.emplace_back(std::move(refusal), std::move(removal));
  }

  std::shared_ptr<void> HoldFilters() override {
    if (refusals_.removals.empty()) return nullptr;
    auto held = std::make_shared<HeldRefusals>();
    held->removals = std::exchange(refusals_.removals, {});
    for (auto& [refusal, removal] : std::exchange(on_hold_, {})) {
      // A family that the rules still lead into the adapter is held as well as the system lets
      // it be; one that it can't is as it was.
      if (SharedRefusals::Instance().Add(refusal, removal)) {
        held->removals.push_back(std::move(removal));
      }
    }
    return held;
  }

  // A rule that Unroute adds, for Close to take away once the adapter has gone.
  void KeepUntilGone(Message rule) { until_gone_.push_back(std::move(rule)); }
  // A route through the adapter, which goes with it, but for an adapter that the system keeps, as
  // one made with `ip tuntap` is, once this process no longer holds it.
  void KeepRoute(Message route) { route_removals_.push_back(route.As(RTM_DELROUTE, 0)); }

  // Routes through the adapter go with it; rules, and a route that refuses, would stay. What
  // leaves from the adapter's own address still goes into it until it has gone: the SYN that a
  // connection sends as the rules go, and those that it sends again, reach the stack that refuses
  // them, rather than another link, from an address that no answer finds the way back to.
  Status Unroute() override {
    Status status;
    for (const Message& rule : std::exchange(until_gone_, {})) {
      if (Status added = netlink::Request(rule); !added) {
        status = added;
      } else {
        gone_removals_.push_back(rule.As(RTM_DELRULE, 0));
      }
    }
    for (auto removal = removals_.rbegin(); removal != removals_.rend(); ++removal) {
      if (Status removed = netlink::Request(*removal); !removed) status = removed;
    }
    removals_.clear();
    if (Status released = refusals_.Release(); !released) status = released;
    return status;
  }

  Status Close() override {
    until_gone_.clear();
    Status status = Unroute();
    if (fd_ >= 0) close(std::exchange(fd_, -1));
    for (const Message& removal : std::exchange(gone_removals_, {})) {
      if (Status removed = netlink::Request(removal); !removed) status = removed;
    }
    // Where the adapter has gone, so have its routes, and the system refuses their removal.
    for (const Message& removal : std::exchange(route_removals_, {})) {
      (void)netlink::Request(removal);
    }
    return status;
  }

 private:
  int fd_;
  const std::string name_;
  const uint32_t mtu_;
  const int index_;
  const size_t offset_;
  bool ipv6_refused_ = false;
  std::vector<Message> removals_;
  HeldRefusals refusals_;
  std::vector<std::pair<Message, Message>> on_hold_;
  std::vector<Message> until_gone_;
  std::vector<Message> gone_removals_;
  std::vector<Message> route_removals_;
};

// Where the kernel has no IPv6, there is none of it to route, or to keep off the links.
Status AddRoutes(LinuxTun& tun, const TunOptions& options, bool ipv6_missing) {
  for (const bool ipv6 : {false, true}) {
    if (ipv6 && ipv6_missing) continue;
    const auto& addresses = ipv6 ? options.inet6_address : options.inet4_address;
    std::vector<IpPrefix> routes;
    for (const IpPrefix& route : ipv6 ? options.inet6_route_address : options.inet4_route_address) {
      // The system refuses a route equal to one that it has.
      if (std::ranges::find(routes, route.Masked()) == routes.end())
        routes.push_back(route.Masked());
    }
    if (routes.empty()) routes.emplace_back(ipv6 ? IpAddr::AnyV6() : IpAddr::AnyV4(), 0);
    if (!addresses.empty()) {
      for (const IpPrefix& route : routes) {
        const Message message = RouteMessage(tun.index(), options.table_index, route);
        TRY(netlink::Request(message), fmt::format("add route {}", route));
        tun.KeepRoute(message);
      }
    } else if (options.strict_route) {
      const Message refusal = UnreachableRoute(ipv6, options.table_index);
      const Status added = tun.AddRefusal(refusal, refusal.As(RTM_DELROUTE, 0));
      if (ipv6 && Ipv6Missing(added)) continue;
      TRY(added, "add route");
    }
    for (const Message& rule : Rules(options, ipv6, !addresses.empty())) {
      // The adapter that this one replaces may still hold the same rule, to a table that then
      // refused the family, which the system takes no second copy of: the two share it. Those of
      // a strict route are held through a reload, as its refusals are.
      const Message removal = rule.As(RTM_DELRULE, 0);
      if (addresses.empty() || options.strict_route || SharedRefusals::Instance().Added(removal)) {
        TRY(tun.AddRefusal(rule, removal), "add rule");
      } else {
        TRY(netlink::Request(rule), "add rule");
        tun.Keep(removal);
      }
    }
    for (const IpPrefix& address : addresses) {
      tun.KeepUntilGone(RuleFrom(options.rule_index, address.addr(), options.table_index));
    }
    // Held, the rules lead into a table that the adapter's routes have gone from: it refuses the
    // family then, but to the engine's own sockets, until the adapter opened in this one's place
    // has its routes.
    if (options.strict_route && !addresses.empty()) {
      const Message route = HeldUnreachableRoute(ipv6, options.table_index);
      tun.AddOnHold(route, route.As(RTM_DELROUTE, 0));
      if (options.output_mark != 0) {
        const Message own = RuleMessage(ipv6, options.rule_index, FR_ACT_TO_TBL, kMainTable)
                                .AddU32(FRA_FWMARK, options.output_mark);
        tun.AddOnHold(own, own.As(RTM_DELRULE, 0));
      }
    }
  }
  return {};
}

}  // namespace

bool ChecksumUnfinished(ByteView offload_header) {
  return offload_header.size() >= sizeof(OffloadHeader) &&
         (offload_header[0] & kNeedsChecksum) != 0;
}

std::optional<ChecksumPlace> UnfinishedChecksum(ByteView offload_header) {
  if (!ChecksumUnfinished(offload_header)) return std::nullopt;
  OffloadHeader header;
  std::memcpy(&header, offload_header.data(), sizeof header);
  return ChecksumPlace{header.checksum_start, header.checksum_offset};
}

void MarkSegmented(MutableBytes offload_header, bool ipv6, size_t header_size,
                   size_t segment_size) {
  if (offload_header.size() != sizeof(OffloadHeader)) return;
  const OffloadHeader header{.flags = 0,
                             .gso_type = ipv6 ? kSegmentsTcp6 : kSegmentsTcp4,
                             .header_size = static_cast<uint16_t>(header_size),
                             .segment_size = static_cast<uint16_t>(segment_size)};
  std::memcpy(offload_header.data(), &header, sizeof header);
}

SocketResult ReadDevicePacket(SocketHandle device, MutableBytes packet) {
  return IoResult(::read(static_cast<int>(device), packet.data(), packet.size()));
}

SocketResult WriteDevicePacket(SocketHandle device, ByteView packet) {
  return IoResult(::write(static_cast<int>(device), packet.data(), packet.size()));
}

Result<std::unique_ptr<TunDevice>> OpenTun(const TunOptions& options) {
  if (options.file_descriptor != 0)
    return Fail(Error::FromSystem(std::make_error_code(std::errc::invalid_argument)));
  if (options.name.empty() || options.name.size() >= IFNAMSIZ)
    return Fail("invalid interface name: {}", options.name);
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(LastError("open /dev/net/tun"));
  ifreq request{};
  std::strncpy(request.ifr_name, options.name.c_str(), IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI | (options.gso ? IFF_VNET_HDR : 0);
  const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (ioctl(fd, TUNSETIFF, &request) != 0 ||
      (options.gso && ioctl(fd, TUNSETOFFLOAD, offloads) != 0)) {
    const Error error = LastError("create " + options.name);
    close(fd);
    return Fail(error);
  }
  const std::string name = request.ifr_name;
  const Result<int> index = SetLink(name, options.mtu);
  if (!index) {
    close(fd);
    return Fail(index.error());
  }
  auto tun = std::make_unique<LinuxTun>(fd, name, options.mtu, *index,
                                        options.gso ? sizeof(OffloadHeader) : 0);
  for (const IpPrefix& prefix : options.inet4_address) {
    TRY(netlink::Request(AddressMessage(*index, prefix)), fmt::format("add address {}", prefix));
  }
  bool ipv6_missing = false;
  TunOptions taken = options;
  // The system switches IPv6 off on a link whose MTU is below the least that IPv6 takes, and then
  // refuses it IPv6 addresses as invalid: such an adapter is routed as one that has none.
  if (options.mtu < kLeastIpv6Mtu && !taken.inet6_address.empty()) {
    taken.inet6_address.clear();
    tun->RefuseIpv6();
  }
  for (const IpPrefix& prefix : std::vector(taken.inet6_address)) {
    const Status added = netlink::Request(AddressMessage(*index, prefix));
    if (Ipv6Missing(added)) {
      ipv6_missing = true;
      tun->RefuseIpv6();
      break;
    }
    // A link whose IPv6 is switched off, as every new one is where the system's is, takes no IPv6
    // address, and is routed as an adapter that has none.
    if (!added && added.error().Is(kErrPermission)) {
      taken.inet6_address.clear();
      tun->RefuseIpv6();
      break;
    }
    TRY(added, fmt::format("add address {}", prefix));
  }
  if (options.auto_route) TRY(AddRoutes(*tun, taken, ipv6_missing));
  return std::unique_ptr<TunDevice>(std::move(tun));
}

Result<MemoryTun> OpenMemoryTun(const TunOptions& options) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    return Fail(LastError("socketpair"));
  }
  return MemoryTun{std::make_unique<LinuxTun>(ends[0], options.name, options.mtu, 0, 0), ends[1]};
}

namespace {

// The links that have a carrier: a TUN adapter has one while a process holds it open.
Result<std::set<uint32_t>> LinksWithCarrier() {
  std::set<uint32_t> links;
  const ifinfomsg wanted{.ifi_family = AF_UNSPEC};
  TRY(netlink::Dump(Message(RTM_GETLINK, NLM_F_DUMP, Message::AsBytes(wanted)), sizeof(ifinfomsg),
                    [&](const netlink::Reply& link) {
                      const ByteView carrier = link.Find(IFLA_CARRIER);
                      if (carrier.size() != 1 || carrier[0] == 0) return;
                      links.insert(
                          reinterpret_cast<const ifinfomsg*>(link.fixed.data())->ifi_index);
                    }));
  return links;
}

// A route through an adapter goes with it, and so one of ours is there only while a process that
// made its adapter still holds it open, but for an adapter that the system keeps, which no process
// holds once it has no carrier.
Result<bool> AdapterOfOursOpen() {
  const std::set<uint32_t> carried = TRY(LinksWithCarrier());
  bool open = false;
  for (const bool ipv6 : {false, true}) {
    const rtmsg routes{.rtm_family = uint8_t(Family(ipv6))};
    TRY(netlink::Dump(Message(RTM_GETROUTE, NLM_F_DUMP, Message::AsBytes(routes)), sizeof(rtmsg),
                      [&](const netlink::Reply& route) {
                        const auto* header = reinterpret_cast<const rtmsg*>(route.fixed.data());
                        const ByteView device = route.Find(RTA_OIF);
                        if (header->rtm_protocol != kOurProtocol ||
                            header->rtm_type != RTN_UNICAST || device.size() != sizeof(uint32_t)) {
                          return;
                        }
                        uint32_t index;
                        std::memcpy(&index, device.data(), sizeof index);
                        open = open || carried.contains(index);
                      }));
  }
  return open;
}

}  // namespace

Status RemoveTunLeftovers() {
  // Those of another core that runs TUN mode now are not left over, and what one that ended left
  // can't be told from them.
  if (TRY(AdapterOfOursOpen())) return {};
  Status status;
  for (const bool ipv6 : {false, true}) {
    const fib_rule_hdr wanted{.family = uint8_t(Family(ipv6))};
    std::vector<Message> found;
    TRY(netlink::Dump(Message(RTM_GETRULE, NLM_F_DUMP, Message::AsBytes(wanted)),
                      sizeof(fib_rule_hdr), [&](const netlink::Reply& rule) {
                        const ByteView protocol = rule.Find(FRA_PROTOCOL);
                        if (protocol.size() != 1 || protocol[0] != kOurProtocol) return;
                        Message removal(RTM_DELRULE, 0, rule.fixed);
                        for (const auto& [type, value] : rule.attributes) {
                          removal.Add(type, value);
                        }
                        found.push_back(std::move(removal));
                      }));
    for (const Message& rule : found) {
      if (Status removed = netlink::Request(rule); !removed) status = removed;
    }
    const rtmsg routes{.rtm_family = uint8_t(Family(ipv6))};
    found.clear();
    TRY(netlink::Dump(Message(RTM_GETROUTE, NLM_F_DUMP, Message::AsBytes(routes)), sizeof(rtmsg),
                      [&](const netlink::Reply& route) {
                        const auto* header = reinterpret_cast<const rtmsg*>(route.fixed.data());
                        if (header->rtm_protocol != kOurProtocol) return;
                        Message removal(RTM_DELROUTE, 0, route.fixed);
                        for (const auto& [type, value] : route.attributes) {
                          if (type == RTA_TABLE || type == RTA_DST || type == RTA_OIF) {
                            removal.Add(type, value);
                          }
                        }
                        found.push_back(std::move(removal));
                      }));
    for (const Message& route : found) {
      if (Status removed = netlink::Request(route); !removed) status = removed;
    }
  }
  return status;
}

std::string DefaultRouteInterface(const std::string& except, bool ipv6) {
  const Result<RoutingTable> table = ReadRoutingTable();
  if (!table) return {};
  for (const Route& route : table->routes) {
    if (route.prefix_length != 0 || route.interface_name == except) continue;
    if (route.interface_name == "lo" || (route.flags & 1) == 0) continue;
    const IpAddr destination = IpAddr::ParseOrNone(route.destination);
    if (destination.IsValid() && destination.Is6() == ipv6) return route.interface_name;
  }
  return {};
}

namespace {

class LinuxRouteEvents final : public RouteEvents {
 public:
  explicit LinuxRouteEvents(int fd) : fd_(fd) {}
  ~LinuxRouteEvents() override {
    if (fd_ >= 0) close(fd_);
  }
  SocketHandle handle() const override { return fd_; }
  SocketHandle ReleaseHandle() override { return std::exchange(fd_, -1); }
  bool Drain() override {
    uint8_t buffer[8192];
    bool any = false;
    while (recv(static_cast<int>(fd_), buffer, sizeof buffer, MSG_DONTWAIT) > 0) any = true;
    return any;
  }

 private:
  SocketHandle fd_;
};

}  // namespace

Result<std::unique_ptr<RouteEvents>> WatchRoutes() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Fail(LastError("netlink socket"));
  const sockaddr_nl local{.nl_family = AF_NETLINK,
                          .nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                       RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE};
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const Error error = LastError("netlink bind");
    close(fd);
    return Fail(error);
  }
  return std::unique_ptr<RouteEvents>(std::make_unique<LinuxRouteEvents>(fd));
}

}  // namespace kestrune::platform
