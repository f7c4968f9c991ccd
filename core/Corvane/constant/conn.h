// Outbound connections: streams that know the adapters and groups they went through.
#pragma once

#include <string>
#include <vector>

#include "core/Corvane/constant/metadata.h"
#include "core/runtime/stream_layer.h"

namespace kestrune {

class ProxyAdapter;

// The adapter that made a connection, then each group around it.
struct Chain : std::vector<std::string> {
  using vector::vector;

  // The adapter that carries the traffic: the last one chosen, and so the first listed.
  std::string Last() const { return empty() ? "" : front(); }
  // "group[adapter]", with the outermost group.
  std::string ToString() const;
};

// The chain grows while the dial returns through the groups, and is fixed once others can see it.
class Connection {
 public:
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  virtual const Chain& Chains() const = 0;
  // The provider of each of Chains(), or "".
  virtual const Chain& ProviderChains() const = 0;
  // The host that the connection really goes to, such as the proxy server.
  virtual std::string RemoteDestination() const = 0;

 protected:
  ~Connection() = default;
};

class Conn : public Stream, public Connection {};
using ConnPtr = std::shared_ptr<Conn>;

class PacketConn : public PacketStream, public Connection {
 public:
  // Gives the destination an address, the way that the connection's adapter resolves names.
  virtual Status ResolveUDP(const Context& ctx, Metadata& metadata) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

template <typename Interface>
class ConnectionWrapper : public LayerOver<Interface, Interface> {
 public:
  using LayerOver<Interface, Interface>::LayerOver;

  void AppendToChains(const ProxyAdapter& adapter) override {
    this->inner_->AppendToChains(adapter);
  }
  const Chain& Chains() const override { return this->inner_->Chains(); }
  const Chain& ProviderChains() const override { return this->inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return this->inner_->RemoteDestination(); }
};

// Bases for those who watch a connection. Whoever overrides Write overrides WriteParts too.
class ConnWrapper : public ConnectionWrapper<Conn> {
 public:
  using ConnectionWrapper::ConnectionWrapper;

  Result<size_t> Read(MutableBytes buffer) override { return inner_->Read(buffer); }
  Status Write(ByteView bytes) override { return inner_->Write(bytes); }
  Status WriteParts(std::span<const ByteView> parts) override { return inner_->WriteParts(parts); }
  Status WaitReadable() override { return inner_->WaitReadable(); }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
};

class PacketConnWrapper : public ConnectionWrapper<PacketConn> {
 public:
  using ConnectionWrapper::ConnectionWrapper;

  // A subclass that changes what comes in or goes out overrides both of each pair.
  Result<Packet> ReadPacket() override { return inner_->ReadPacket(); }
  Status ReadBatch(std::vector<Packet>& into, size_t most) override {
    return inner_->ReadBatch(into, most);
  }
  Status WriteTo(ByteView payload, const NetAddr& to) override {
    return inner_->WriteTo(payload, to);
  }
  Status WriteBatch(std::span<OutgoingPacket> packets) override {
    return inner_->WriteBatch(packets);
  }
  Status ResolveUDP(const Context& ctx, Metadata& metadata) override {
    return inner_->ResolveUDP(ctx, metadata);
  }
};

}  // namespace kestrune
