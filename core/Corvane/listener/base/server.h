// The sockets of one running inbound, each served by a task until Close. Whatever fails while an
// inbound is being opened, the sockets that it had bound are free again afterwards:
//
//   return Server::Open([&](Server& server) -> Status {
//     for (const std::string_view address : site.Addresses()) {
//       TRY(server.ServeStreams(site.listen_config, address, [=](StreamPtr conn) { ... }));
//     }
//     return {};
//   });
#pragma once

#include <functional>

#include "core/Corvane/adapter/inbound/listen.h"
#include "core/Corvane/adapter/inbound/metadata.h"

namespace kestrune::listener {

// Where an inbound is to listen, and whom it serves. Handlers keep copies.
struct Site {
  std::string listen;  // addresses, joined by commas
  inbound::ListenConfig listen_config;
  inbound::Additions additions;
  Tunnel* tunnel = nullptr;
  // For a server that can end by itself: called once, on a task that must not wait, when it has.
  std::function<void()> ended;

  std::vector<std::string_view> Addresses() const;
};

// Used by one task at a time. Close it before dropping it: its tasks hold the sockets.
class Server final : public MultiAddrListener {
 public:
  // Runs in a task of the connection's own, possibly after Close: it owns what it touches.
  using StreamHandler = std::function<void(StreamPtr conn)>;
  // Runs in the socket's one task, so it must not wait.
  using PacketHandler = std::function<void(const PacketStreamPtr& socket, Packet packet)>;

  // `config` is what Config() will give.
  static Result<MultiAddrListenerPtr> Open(const std::function<Status(Server&)>& bind,
                                           std::string config = {});

  Status ServeStreams(const InboundListenConfig& listen_config, std::string_view address,
                      StreamHandler handler);
  // A listener opened by the caller, such as over a datagram socket from OpenPackets.
  Status ServeAccepted(StreamListenerPtr listener, StreamHandler handler);
  // Each packet names the address of this machine that it was sent to, which an answer is to go
  // from (WriteFrom).
  Status ServePackets(const InboundListenConfig& listen_config, std::string_view address,
                      PacketHandler handler);
  // A datagram socket that the caller serves itself, such as through QUIC. It is listed with the
  // others, and closed after everything else that ends with the server, so that a protocol on it
  // can still tell its clients. With `reuse_address`, other sockets that ask for it may share its
  // address. With `answering`, as InboundListenConfig::ListenPacket: a packet that it reads names
  // where it was sent to, for WriteFrom.
  Result<PacketStreamPtr> OpenPackets(const InboundListenConfig& listen_config,
                                      std::string_view address, bool reuse_address = false,
                                      bool answering = false);
  // For whatever else must end with the sockets.
  void OnClose(std::function<void()> function) { on_close_.push_back(std::move(function)); }
  // Makes AddrList give every socket, as "tcp://address" or "udp://address".
  void ListWithNetworks() { list_with_networks_ = true; }
  // Makes AddrList give the stream sockets and then the datagram sockets, as plain addresses.
  void ListEverySocket() { list_every_socket_ = true; }

  // The stream sockets, or the datagram sockets where there are no others (unless told otherwise).
  std::vector<NetAddr> AddrList() const override;
  std::string Config() const override { return config_; }
  void Close() override;

 private:
  std::string config_;
  bool list_with_networks_ = false;
  bool list_every_socket_ = false;
  std::vector<NetAddr> stream_addrs_;
  std::vector<NetAddr> packet_addrs_;
  std::vector<std::function<void()>> on_close_;
  std::vector<PacketStreamPtr> sockets_;
};

// A datagram read from an inbound's socket. Replies go back to its sender as they are; a protocol
// that frames them overrides WriteBack and calls Send.
class SocketPacket : public UDPPacket {
 public:
  SocketPacket(PacketStreamPtr socket, Packet packet)
      : socket_(std::move(socket)), packet_(std::move(packet)) {}

  ByteView Data() const override { return packet_.data; }
  void Drop() override { packet_.data = {}; }
  NetAddr LocalAddr() const override { return packet_.addr; }
  NetAddr InAddr() const override { return socket_->LocalAddr(); }
  Status WriteBack(ByteView payload, const NetAddr& /*from*/) override { return Send(payload); }
  bool SendsDatagrams() const override { return true; }

 protected:
  // From the address that the client asked.
  Status Send(ByteView datagram) {
    return socket_->WriteFrom(datagram, packet_.addr, packet_.local);
  }
  // The datagrams, each to the client.
  Status SendBatch(std::span<const Buffer> datagrams) {
    if (packet_.local.IsValid()) {
      // A batch names no source.
      Status first = {};
      for (const Buffer& datagram : datagrams) {
        if (const Status sent = Send(datagram); !sent && first) first = sent;
      }
      return first;
    }
    std::vector<OutgoingPacket> batch;
    batch.reserve(datagrams.size());
    for (const Buffer& datagram : datagrams) batch.push_back({datagram.view(), packet_.addr});
    return socket_->WriteBatch(batch);
  }

 private:
  const PacketStreamPtr socket_;
  Packet packet_;
};

}  // namespace kestrune::listener
