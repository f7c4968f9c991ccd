#include "core/Corvane/listener/tun/system_stack.h"

#include "core/Corvane/listener/tun/device_io.h"
#include "core/Corvane/listener/tun/ping_flows.h"
#include "core/Corvane/listener/tun/user_stack.h"

#include <map>
#include <mutex>
#include <unordered_map>

#include "core/Corvane/log/log.h"
#include "core/runtime/accept_loop.h"
#include "core/runtime/blocking.h"
#include "core/runtime/packet_device.h"
#include "core/runtime/pass_through.h"
#include "core/runtime/socket.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/ipstack/packet.h"
#include "core/wire/ipstack/packet/packet.h"
#include "core/wire/ipstack/reassembly.h"
#include "core/wire/ipstack/stack.h"

namespace kestrune::tun {
namespace {

using ipstack::PacketInfo;

constexpr uint16_t kFirstNatPort = 10000;
constexpr Duration kSweepInterval = 10s;
// A connection that the listener never took, or that has ended, is forgotten after this long
// without a packet; the kernel's own TIME_WAIT is over by then.
constexpr Duration kIdleTimeout = 60s;

// The kernel's listener, and the address from which connections seem to come to it.
struct Family {
  bool enabled = false;
  IpAddr listen_address;
  IpAddr nat_address;
  uint16_t listen_port = 0;
};

// A TCP connection that goes through the kernel: the client's and the destination's endpoints, and
// the port at the NAT address that stands for both.
struct Session {
  AddrPort client;
  AddrPort target;
  TimePoint last_packet;
  StreamPtr accepted;  // while the handler has it
  // The sequence number that follows the client's SYN, which a reset that refuses the connection
  // acknowledges while the kernel's side has yet to answer.
  uint32_t after_syn = 0;
  // The sequence number that the client waits for next, once the kernel's side has sent.
  std::optional<uint32_t> next_to_client;
};

class NatTable {
 public:
  // The port for this connection, made anew for a SYN, given by the sequence number that follows
  // it. None when it is unknown, as every connection is once the table is closed.
  std::optional<uint16_t> PortFor(const AddrPort& client, const AddrPort& target,
                                  std::optional<uint32_t> syn) {
    const std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    const auto known = by_flow_.find({client, target});
    if (known != by_flow_.end()) {
      Session& session = sessions_[known->second];
      session.last_packet = Now();
      // Another connection between the same endpoints, which the client makes once the one before
      // has ended: what was sent to the one before says nothing of what this one waits for.
      if (syn && *syn != session.after_syn) {
        session.after_syn = *syn;
        session.next_to_client.reset();
      }
      return known->second;
    }
    if (!syn || sessions_.size() >= 65536 - kFirstNatPort) return std::nullopt;
    while (sessions_.contains(next_port_)) Advance();
    const uint16_t port = next_port_;
    Advance();
    sessions_[port] = {client, target, Now(), nullptr, *syn};
    by_flow_[{client, target}] = port;
    return port;
  }

  // With `sent`, the sequence number that follows a segment to the client.
  std::optional<Session> Find(uint16_t port, std::optional<uint32_t> sent = std::nullopt) {
    const std::lock_guard lock(mutex_);
    const auto found = sessions_.find(port);
    if (found == sessions_.end()) return std::nullopt;
    Session& session = found->second;
    session.last_packet = Now();
    // A segment sent again, or overtaken, moves nothing back.
    if (sent && (!session.next_to_client || int32_t(*sent - *session.next_to_client) > 0)) {
      session.next_to_client = sent;
    }
    return session;
  }

  void SetAccepted(uint16_t port, StreamPtr conn) {
    const std::lock_guard lock(mutex_);
    if (const auto found = sessions_.find(port); found != sessions_.end()) {
      found->second.accepted = std::move(conn);
      found->second.last_packet = Now();
    }
  }

  // The handler is done with `conn`. A connection between the same endpoints that came after it
  // may have its place by now, and keeps it.
  void Release(uint16_t port, const StreamPtr& conn) {
    const std::lock_guard lock(mutex_);
    if (const auto found = sessions_.find(port);
        found != sessions_.end() && found->second.accepted == conn) {
      found->second.accepted = nullptr;
      found->second.last_packet = Now();
    }
  }

  void Sweep() {
    const std::lock_guard lock(mutex_);
    const TimePoint oldest = Now() - kIdleTimeout;
    for (auto session = sessions_.begin(); session != sessions_.end();) {
      if (session->second.accepted == nullptr && session->second.last_packet < oldest) {
        by_flow_.erase({session->second.client, session->second.target});
        session = sessions_.erase(session);
      } else {
        ++session;
      }
    }
  }

  // Every session, with the connection that the handler has, if it does; the table then knows no
  // connection, and makes none.
  std::vector<Session> Close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    std::vector<Session> all;
    all.reserve(sessions_.size());
    for (auto& [port, session] : sessions_) all.push_back(std::move(session));
    sessions_.clear();
    by_flow_.clear();
    return all;
  }

 private:
  void Advance() { next_port_ = next_port_ == 65535 ? kFirstNatPort : next_port_ + 1; }

  std::mutex mutex_;
  std::unordered_map<uint16_t, Session> sessions_;
  std::map<std::pair<AddrPort, AddrPort>, uint16_t> by_flow_;
  uint16_t next_port_ = kFirstNatPort;
  bool closed_ = false;
};

// An accepted connection as the handler sees it: from the client, to the destination. It leaves
// the bytes as they are, so that a relay may move them socket to socket beneath it.
class NatConn final : public StreamWrapper, public PassThrough {
 public:
  NatConn(StreamPtr inner, const Session& session)
      : StreamWrapper(std::move(inner)), client_(session.client), target_(session.target) {}
  PassThrough* AsPassThrough() override { return this; }
  NetAddr RemoteAddr() const override { return client_; }
  NetAddr LocalAddr() const override { return target_; }

 private:
  const AddrPort client_;
  const AddrPort target_;
};

// What the tasks of a running stack share.
struct State {
  State(StackOptions options, platform::TunDevice& adapter)
      : options(std::move(options)), device(adapter), offset(adapter.packet_offset()) {}

  const StackOptions options;
  DeviceIo device;
  // The size of the offload header before each packet, if the device has one.
  const size_t offset;
  Family families[2];
  NatTable nat;
  // Held over each segment from the kernel's side to a program, and over the closing of the table,
  // so that a segment reaches its program before the reset that ends the connection, or not at all.
  Mutex to_programs;
  PingFlows pings{options.handler, options.icmp_timeout};
  // Where all but TCP goes, for the mixed stack.
  ipstack::PacketDevicePtr user_side;
  std::atomic<bool> closed = false;

  // A packet with its offload header, where the device has one.
  void SendFramed(ByteView framed) {
    if (const Status sent = device.Write(framed); !sent && !closed) {
      log::Debugln("[TUN] write packet: {}", sent.error());
    }
  }
  // A packet made here, whose checksums are complete.
  void Send(ByteView packet) {
    if (offset == 0) return SendFramed(packet);
    Bytes framed(offset + packet.size());
    CopyBytes(MutableBytes(framed).subspan(offset), packet);
    SendFramed(framed);
  }
};
using StatePtr = std::shared_ptr<State>;

// The replies of one UDP flow, made into packets to the client.
class UdpReplies final : public WriteBacker {
 public:
  UdpReplies(std::weak_ptr<State> state, const AddrPort& client, const AddrPort& target)
      : state_(std::move(state)), client_(client), target_(target) {}

  Status WriteBack(ByteView payload, const NetAddr& from) override {
    const StatePtr state = state_.lock();
    if (state == nullptr || state->closed) return Fail(kErrClosed);
    AddrPort source = from.IsEndpoint() ? from.endpoint().Unmap() : target_;
    if (source.addr.Is4() != client_.addr.Is4()) source = target_;
    state->Send(ipstack::MakeUdpPacket(source, client_, payload));
    return {};
  }

 private:
  const std::weak_ptr<State> state_;
  const AddrPort client_;
  const AddrPort target_;
};

void HandleTcp(State& state, MutableBytes framed, const PacketInfo& info) {
  const Family& family = state.families[info.ipv6];
  if (!family.enabled || info.fragment) return;
  const bool partial = platform::ChecksumUnfinished(framed.first(state.offset));
  const MutableBytes packet = framed.subspan(state.offset);
  if (info.source == family.listen_address && info.source_port == family.listen_port &&
      info.destination == family.nat_address) {
    const std::lock_guard sending(state.to_programs);
    const std::optional<Session> session =
        state.nat.Find(info.destination_port, ipstack::SequenceAfter(packet, info));
    if (!session) return;
    ipstack::RewriteEndpoints(packet, info, session->target, session->client, partial);
    state.SendFramed(framed);
  } else {
    const bool syn = (info.tcp_flags & (ipstack::kTcpSyn | ipstack::kTcpAck)) == ipstack::kTcpSyn;
    const std::optional<uint16_t> port =
        state.nat.PortFor(info.SourceEndpoint(), info.DestinationEndpoint(),
                          syn ? std::optional(ipstack::SequenceAfter(packet, info)) : std::nullopt);
    if (!port) {
      // Such as one made through an earlier adapter: the program learns at once that it is gone.
      if (const std::optional<Bytes> reset = ipstack::MakeTcpReset(packet, info)) {
        state.Send(*reset);
      }
      return;
    }
    ipstack::RewriteEndpoints(packet, info, {family.nat_address, *port},
                              {family.listen_address, family.listen_port}, partial);
    state.SendFramed(framed);
  }
}

void DeliverUdp(const StatePtr& state, ByteView payload, const AddrPort& source,
                const AddrPort& destination) {
  const std::string key = state->options.endpoint_independent_nat
                              ? source.ToString()
                              : fmt::format("{}-{}", source, destination);
  state->options.handler->NewPacket(Buffer::CopyOf(payload), source, destination, key,
                                    std::make_shared<UdpReplies>(state, source, destination),
                                    state->options.udp_timeout);
}

void HandleUdp(const StatePtr& state, ByteView packet, const PacketInfo& info) {
  constexpr size_t kUdpHeaderSize = 8;
  const ByteView payload =
      packet.subspan(info.header_size + kUdpHeaderSize, info.transport_size - kUdpHeaderSize);
  DeliverUdp(state, payload, info.SourceEndpoint(), info.DestinationEndpoint());
}

// An echo request that came in fragments, whose reply goes in one packet.
void AnswerWholePing(const StatePtr& state, const IpAddr& source, const IpAddr& destination,
                     const Bytes& request) {
  const PingFlows::Outcome outcome =
      state->pings.Answer(source.Is6(), source, destination, request);
  if (outcome.local) state->Send(ipstack::MakeEchoReply(destination, source, request));
  if (outcome.reply) state->Send(ipstack::MakeEchoReply(destination, source, *outcome.reply));
}

// A fragment, of either family: a UDP datagram or an echo request goes on once it is whole. The
// kernel's own TCP sends no fragments.
void HandleFragment(const StatePtr& state, ipstack::Reassembler& fragments, ByteView packet) {
  const Result<ipstack::IpPacket> ip = ipstack::ParseIp(packet);
  if (!ip || !ip->IsFragment()) return;
  const std::optional<Buffer> whole = fragments.Add(*ip, Now());
  if (!whole) return;
  const Result<ipstack::IpPacket> datagram = ipstack::Rejoined(*ip, whole->view());
  if (!datagram) return;
  if (datagram->protocol == ipstack::kProtocolUdp) {
    const Result<ipstack::UdpDatagramView> udp = ipstack::ParseUdp(*datagram);
    if (!udp) return;
    DeliverUdp(state, udp->payload, {datagram->source, udp->source_port},
               {datagram->destination, udp->destination_port});
    return;
  }
  if (datagram->protocol !=
      (datagram->source.Is6() ? ipstack::kProtocolIcmp6 : ipstack::kProtocolIcmp)) {
    return;
  }
  const Result<ipstack::IcmpEcho> echo = ipstack::ParseIcmpEcho(*datagram);
  if (!echo || !echo->request) return;
  Spawn(
      [state, source = datagram->source, destination = datagram->destination,
       request = Bytes(datagram->payload.begin(), datagram->payload.end())] {
        AnswerWholePing(state, source, destination, request);
      },
      Placement::kNextLoop);
}

void AnswerPing(const StatePtr& state, Bytes packet, const PacketInfo& info) {
  const ByteView request = ByteView(packet).subspan(info.header_size, info.transport_size);
  PingFlows::Outcome outcome =
      state->pings.Answer(info.ipv6, info.source, info.destination, request);
  if (outcome.local && ipstack::TurnEchoIntoReply(packet, info)) state->Send(packet);
  if (outcome.reply)
    state->Send(ipstack::MakeEchoReply(info.destination, info.source, *outcome.reply));
}

void HandleIcmp(const StatePtr& state, ByteView packet, const PacketInfo& info) {
  const uint8_t request = info.ipv6 ? 128 : 8;
  if (info.fragment || info.icmp_type != request) return;
  Spawn(
      [state, copy = Bytes(packet.begin(), packet.begin() + info.header_size + info.transport_size),
       info] { AnswerPing(state, std::move(copy), info); },
      Placement::kNextLoop);
}

void ReadPackets(const StatePtr& state) {
  // Segments that the system will cut up later are up to 64 KiB.
  const size_t largest = state->offset > 0 ? 65535 : state->options.driver.mtu;
  std::vector<uint8_t> buffer(state->offset + std::max<size_t>(largest, 1500) + 64);
  const ipstack::StackOptions bounds;
  ipstack::Reassembler fragments(bounds.reassembly_bytes, bounds.reassembly_timeout);
  TimePoint next_sweep = After(kSweepInterval);
  while (true) {
    const Result<size_t> read = state->device.Read(buffer);
    if (!read) {
      if (!state->closed) {
        log::Errorln("[TUN] read packet: {}", read.error());
        if (state->options.lost) state->options.lost();
      }
      return;
    }
    if (*read < state->offset) continue;
    const MutableBytes framed(buffer.data(), *read);
    const MutableBytes packet = framed.subspan(state->offset);
    const std::optional<PacketInfo> info = ipstack::ParsePacket(packet);
    if (info && info->protocol != ipstack::kProtocolTcp && state->user_side != nullptr) {
      FinishOffloadedChecksum(framed.first(state->offset), packet);
      (void)state->user_side->WritePacket(packet.first(info->header_size + info->transport_size));
    } else if (info && info->fragment) {
      HandleFragment(state, fragments, packet);
    } else if (info) {
      switch (info->protocol) {
        case ipstack::kProtocolTcp:
          HandleTcp(*state, framed, *info);
          break;
        case ipstack::kProtocolUdp:
          HandleUdp(state, packet, *info);
          break;
        case ipstack::kProtocolIcmp:
        case ipstack::kProtocolIcmp6:
          if (info->ipv6 == (info->protocol == ipstack::kProtocolIcmp6)) {
            HandleIcmp(state, packet, *info);
          }
          break;
        default:
          break;
      }
    }
    if (Now() >= next_sweep) {
      state->nat.Sweep();
      fragments.Expire(Now());
      next_sweep = After(kSweepInterval);
    }
  }
}

void ServeConnection(const StatePtr& state, const Family& family, StreamPtr conn) {
  const AddrPort peer = conn->RemoteAddr().endpoint().Unmap();
  if (peer.addr != family.nat_address) return conn->Close();
  const std::optional<Session> session = state->nat.Find(peer.port);
  if (!session) return conn->Close();
  const auto wrapped = std::make_shared<NatConn>(std::move(conn), *session);
  state->nat.SetAccepted(peer.port, wrapped);
  if (state->closed) return wrapped->Close();
  state->options.handler->NewConnection(wrapped, session->target);
  state->nat.Release(peer.port, wrapped);
}

class SystemStack final : public Stack {
 public:
  SystemStack(StackOptions options, bool mixed) : options_(std::move(options)), mixed_(mixed) {}
  ~SystemStack() override { Close(); }

  Status Start() override {
    state_ = std::make_shared<State>(options_, *options_.device);
    for (const bool ipv6 : {false, true}) {
      const auto& addresses = ipv6 ? options_.driver.inet6_address : options_.driver.inet4_address;
      if (addresses.empty()) continue;
      Family& family = state_->families[ipv6];
      family.listen_address = addresses.front().addr();
      family.nat_address = family.listen_address.Next();
      const IpAddr bind = options_.listen_on_any ? (ipv6 ? IpAddr::AnyV6() : IpAddr::AnyV4())
                                                 : family.listen_address;
      // Its connections reach programs through the adapter, where nothing lies between. Paced, as
      // the system's congestion control may pace them for a network, each burst would wait for a
      // timer, which on a busy machine held a transfer to well under what the adapter carries.
      StreamListenerPtr listener =
          TRY(ListenTcp({bind, 0}, {.unpaced = true}), "system stack listen");
      family.listen_port = listener->Addr().port();
      family.enabled = true;
      listeners_.push_back(listener);
      group_.Spawn([state = state_, listener, &family] {
        AcceptLoop(*listener, [state, &family](StreamPtr conn) {
          ServeConnection(state, family, std::move(conn));
        });
      });
    }
    if (mixed_) {
      auto [ours, theirs] = ipstack::MakeDevicePair(options_.driver.mtu);
      user_ = TRY(StartUserStack(std::move(theirs), options_));
      state_->user_side = ours;
      group_.Spawn([state = state_, ours] {
        while (Result<Buffer> packet = ours->ReadPacket()) state->Send(*packet);
      });
    }
    group_.Spawn([state = state_] { ReadPackets(state); }, Placement::kNextLoop);
    return {};
  }

  void Close() override {
    if (state_ == nullptr || state_->closed.exchange(true)) return;
    for (const StreamListenerPtr& listener : listeners_) listener->Close();
    // The programs hear that their connections end with the adapter, which takes with it whatever
    // the kernel would say as the connections close. That includes those that the kernel has set
    // up and the listener has yet to hand on, which closing it ends with no word to their programs
    // once the adapter has gone, and those whose SYN the kernel has yet to answer, which it now
    // never will; a program whose connection has ended already has nothing left that a reset could
    // end. Nothing from the kernel's side reaches a program after the table is closed, so no
    // segment overtakes the reset and makes a connection that the reset no longer ends, and a
    // program that asks for a connection from then on is refused at once.
    std::vector<Session> sessions;
    {
      const std::lock_guard sending(state_->to_programs);
      sessions = state_->nat.Close();
    }
    for (const Session& session : sessions) {
      state_->Send(
          session.next_to_client
              ? ipstack::MakeTcpReset(session.target, session.client, *session.next_to_client)
              : ipstack::MakeTcpRefusal(session.target, session.client, session.after_syn));
      if (session.accepted != nullptr) session.accepted->Close();
    }
    state_->device.Close();
    if (user_ != nullptr) user_->Close();
    if (state_->user_side != nullptr) state_->user_side->Close();
    options_.handler->Close();
    group_.Close();
  }

 private:
  const StackOptions options_;
  const bool mixed_;
  StatePtr state_;
  ipstack::StackPtr user_;
  std::vector<StreamListenerPtr> listeners_;
  TaskGroup group_;
};

}  // namespace

Result<std::unique_ptr<Stack>> NewSystemStack(StackOptions options, bool mixed) {
  return std::make_unique<SystemStack>(std::move(options), mixed);
}

}  // namespace kestrune::tun
