// The bridge from a protocol server to the dispatcher. It makes the record of each decoded stream
// or datagram, and itself serves the reserved destinations through which clients ask for
// multiplexing or for UDP over a stream. A handler is a value: a connection's task works with a
// copy.
#pragma once

#include "base/record.h"
#include "core/Corvane/adapter/inbound/metadata.h"
#include "core/Corvane/transport/streammux/service.h"
#include "core/Corvane/transport/vmess/service.h"

namespace kestrune::bridge {

struct BrutalOptions {
  bool enabled = false;
  std::string up;
  std::string down;

  static void Describe(FieldTable<BrutalOptions>& field);
};

struct MuxOption {
  bool padding = false;
  BrutalOptions brutal;

  static void Describe(FieldTable<MuxOption>& field);
};

// A datagram of a flow that the server tracks itself.
struct Datagram {
  Buffer payload;
  NetAddr destination;
  NetAddr source;
  NetAddr in_addr;
  // Datagrams with the same key are one session, whatever their source.
  std::string key;
  WriteBackerPtr replies;
  // As UDPPacket::Lifetime and UDPPacket::IdleTimeout.
  Context lifetime;
  Duration idle_timeout{};
};

class ListenerHandler {
 public:
  ListenerHandler(Tunnel& tunnel, InboundType type, inbound::Additions additions,
                  const MuxOption& mux);
  // For a tunnel that lives no longer than its server: every copy keeps it, as the tasks of a
  // connection may outlive both.
  ListenerHandler(std::shared_ptr<Tunnel> tunnel, InboundType type, inbound::Additions additions,
                  const MuxOption& mux);

  // For the connections of one authenticated user.
  [[nodiscard]] ListenerHandler WithUser(std::string user) const;

  // Its server has closed: the sessions that clients multiplex over one connection take no new
  // stream from now on, for this handler and every copy, while the streams under way go on. From
  // any task.
  void Close() const { closing_->Cancel(); }
  // Ends with Close.
  const Context& accepting() const { return closing_->context(); }

  // These return when the connection has ended, and have closed it.
  void NewConnection(const StreamPtr& conn, const NetAddr& destination) const;
  // `carrier` is the stream that the datagrams travel in.
  void NewPacketConnection(PacketStreamPtr packets, const Stream& carrier,
                           const NetAddr& destination) const;
  // Whichever of the two a VMess or VLESS request asks for, or a Mux.Cool session of them.
  void NewRequest(const vmess::Request& request) const;

  // Never waits.
  void NewPacket(Datagram datagram) const;

 private:
  Status ServeMarker(const StreamPtr& conn, std::string_view marker) const;
  void ServeMuxCool(const StreamPtr& conn) const;
  void NewError(const Error& error) const;

  Tunnel* tunnel_;
  std::shared_ptr<Tunnel> owned_tunnel_;
  InboundType type_;
  inbound::Additions additions_;
  streammux::ServiceOptions mux_;
  std::string id_;  // keeps the keys of different servers apart
  std::shared_ptr<CancelSource> closing_ = std::make_shared<CancelSource>();
};

}  // namespace kestrune::bridge
