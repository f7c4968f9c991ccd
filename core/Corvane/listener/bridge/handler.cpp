#include "core/Corvane/listener/bridge/handler.h"

#include "core/Corvane/common/bandwidth.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/uot/uot.h"
#include "core/Corvane/transport/vmess/mux_server.h"
#include "core/Corvane/transport/vmess/packet_encodings.h"
#include "core/runtime/task.h"

namespace kestrune::bridge {
namespace {

constexpr Duration kRequestTimeout = 30s;

bool IsSpecialFqdn(std::string_view name) {
  return name == streammux::kMarker || name == vmess::kMuxMarker || name == uot::kMarker ||
         name == uot::kLegacyMarker;
}

// The ways in which a flow ends when nothing is wrong with it.
bool ShouldIgnorePacketError(const Error& error) {
  for (const ErrorCode code :
       {kErrEof, kErrUnexpectedEof, kErrClosed, kErrConnectionReset, kErrCanceled}) {
    if (error.Is(code)) return true;
  }
  return error.IsTimeout();
}

class InboundPacket final : public UDPPacket {
 public:
  InboundPacket(Buffer payload, NetAddr session, NetAddr in_addr, WriteBackerPtr replies,
                Context lifetime, Duration idle_timeout)
      : payload_(std::move(payload)),
        session_(std::move(session)),
        in_addr_(std::move(in_addr)),
        replies_(std::move(replies)),
        lifetime_(std::move(lifetime)),
        idle_timeout_(idle_timeout) {}

  ByteView Data() const override { return payload_; }
  void Drop() override { payload_ = {}; }
  NetAddr LocalAddr() const override { return session_; }
  NetAddr InAddr() const override { return in_addr_; }
  Context Lifetime() const override { return lifetime_; }
  Duration IdleTimeout() const override { return idle_timeout_; }
  Status WriteBack(ByteView payload, const NetAddr& from) override {
    if (!from.IsValid()) return Fail("address is invalid");
    return replies_->WriteBack(payload, from);
  }
  bool SendsDatagrams() const override { return replies_->SendsDatagrams(); }

 private:
  Buffer payload_;
  const NetAddr session_;
  const NetAddr in_addr_;
  const WriteBackerPtr replies_;
  const Context lifetime_;
  const Duration idle_timeout_;
};

// The dispatcher's session outlives the flow, and must not keep its connection.
class FlowReplies final : public WriteBacker {
 public:
  explicit FlowReplies(PacketStreamPtr packets) : packets_(std::move(packets)) {}

  Status WriteBack(ByteView payload, const NetAddr& from) override {
    std::unique_lock lock(mutex_);
    const PacketStreamPtr packets = packets_;
    lock.unlock();
    return packets ? packets->WriteTo(payload, from) : Fail("writeBack to closed connection");
  }

  void End() {
    const std::lock_guard lock(mutex_);
    packets_ = nullptr;
  }

 private:
  std::mutex mutex_;
  PacketStreamPtr packets_;
};

}  // namespace

void BrutalOptions::Describe(FieldTable<BrutalOptions>& field) {
  field("enabled", &BrutalOptions::enabled);
  field("up", &BrutalOptions::up, kOmitEmpty);
  field("down", &BrutalOptions::down, kOmitEmpty);
}

void MuxOption::Describe(FieldTable<MuxOption>& field) {
  field("padding", &MuxOption::padding, kOmitEmpty);
  field("brutal", &MuxOption::brutal);
}

ListenerHandler::ListenerHandler(Tunnel& tunnel, InboundType type, inbound::Additions additions,
                                 const MuxOption& mux)
    : tunnel_(&tunnel),
      type_(type),
      additions_(std::move(additions)),
      mux_{mux.padding,
           {mux.brutal.enabled, StringToBps(mux.brutal.up), StringToBps(mux.brutal.down)}},
      id_(NewUUIDV4().ToString()) {}

ListenerHandler::ListenerHandler(std::shared_ptr<Tunnel> tunnel, InboundType type,
                                 inbound::Additions additions, const MuxOption& mux)
    : ListenerHandler(*tunnel, type, std::move(additions), mux) {
  owned_tunnel_ = std::move(tunnel);
}

ListenerHandler ListenerHandler::WithUser(std::string user) const {
  ListenerHandler handler = *this;
  handler.additions_.in_user = std::move(user);
  return handler;
}

void ListenerHandler::NewConnection(const StreamPtr& conn, const NetAddr& destination) const {
  if (!IsSpecialFqdn(destination.name())) {
    return tunnel_->HandleTCPConn(conn, inbound::NewSocket(destination, *conn, type_, additions_));
  }
  const Status served = ServeMarker(conn, destination.name());
  if (!served) log::Debugln("{} listener: {}: {}", type_, destination.name(), served.error());
  conn->Close();
}

Status ListenerHandler::ServeMarker(const StreamPtr& conn, std::string_view marker) const {
  if (marker == streammux::kMarker) {
    return streammux::Serve(
        conn, mux_,
        [handler = *this](streammux::Request request) {
          if (!request.packets) return handler.NewConnection(request.stream, request.destination);
          handler.NewPacketConnection(request.packets, *request.stream, request.destination);
        },
        accepting());
  }
  if (marker == vmess::kMuxMarker) {
    ServeMuxCool(conn);
  } else if (marker == uot::kLegacyMarker) {
    NewPacketConnection(uot::NewLegacyConn(conn), *conn, AddrPort{IpAddr::AnyV4(), 0});
  } else {
    conn->SetReadDeadline(After(kRequestTimeout));
    const uot::Flow flow = TRY(uot::Accept(conn));
    conn->SetReadDeadline(kNoDeadline);
    NewPacketConnection(flow.packets, *conn, flow.destination);
  }
  return {};
}

void ListenerHandler::ServeMuxCool(const StreamPtr& conn) const {
  vmess::MuxServer server(conn);
  const CancelHook stop(accepting(), [&] { server.StopAccepting(); });
  while (Result<vmess::Request> request = server.Accept()) {
    Spawn([handler = *this, request = std::move(*request)] { handler.NewRequest(request); });
  }
}

void ListenerHandler::NewRequest(const vmess::Request& request) const {
  if (request.packets) {
    NewPacketConnection(request.packets, *request.stream, request.destination);
  } else if (request.command == vmess::Command::kMux) {
    NewConnection(request.stream, NetAddr::FromHost(vmess::kMuxMarker, 0));
  } else {
    NewConnection(request.stream, request.destination);
  }
}

void ListenerHandler::NewPacketConnection(PacketStreamPtr packets, const Stream& carrier,
                                          const NetAddr& destination) const {
  if (destination.name() == vmess::kPacketAddrMarker) {
    packets = vmess::WithPacketAddresses(std::move(packets));
  }
  const auto replies = std::make_shared<FlowReplies>(packets);
  const std::string key = NewUUIDV4().ToString();
  const NetAddr source = carrier.RemoteAddr();
  const NetAddr in_addr = carrier.LocalAddr();
  Result<Packet> packet;
  while ((packet = packets->ReadPacket())) {
    NewPacket({std::move(packet->data), std::move(packet->addr), source, in_addr, key, replies});
  }
  replies->End();
  packets->Close();
  if (!ShouldIgnorePacketError(packet.error())) NewError(packet.error());
}

void ListenerHandler::NewPacket(Datagram datagram) const {
  const auto packet = std::make_shared<InboundPacket>(
      std::move(datagram.payload), NetAddr::Opaque(fmt::format("{}:{}", id_, datagram.key)),
      std::move(datagram.in_addr), std::move(datagram.replies), std::move(datagram.lifetime),
      datagram.idle_timeout);
  inbound::Additions additions = additions_;
  additions.src_addr = std::move(datagram.source);
  tunnel_->HandleUDPPacket(packet,
                           inbound::NewPacket(datagram.destination, *packet, type_, additions));
}

void ListenerHandler::NewError(const Error& error) const {
  log::Warnln("{} listener get error: {}", type_, error);
}

}  // namespace kestrune::bridge
