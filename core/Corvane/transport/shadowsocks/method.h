// The Shadowsocks protocol under one method and password, for a client or for a server. Any task
// may call a Method.
#pragma once

#include "core/Corvane/transport/shadowsocks/cipher.h"

namespace kestrune::shadowsocks {

// Seals the datagrams of one flow. Any task may call.
class PacketSealer {
 public:
  virtual ~PacketSealer() = default;
  // The address is the destination on the way to the server and the source on the way back.
  virtual Result<Buffer> Seal(ByteView payload, const NetAddr& address) = 0;
};

// A client's side of one flow.
class PacketCodec : public PacketSealer {
 public:
  // For one task at a time.
  virtual Result<Packet> Open(Buffer datagram) = 0;
  // Whether Open refuses what was not sealed under the key.
  virtual bool Authenticates() const = 0;
};

struct Request {
  StreamPtr stream;
  NetAddr destination;
};

struct PacketRequest {
  Buffer payload;
  NetAddr destination;
  // Names the flow in methods that have ids for that. Without one, the sender's address does.
  std::string flow;
  std::shared_ptr<PacketSealer> replies;
};

class Method {
 public:
  virtual ~Method() = default;

  // Client. The request goes out with the first write.
  virtual Result<StreamPtr> DialConn(StreamPtr conn, const NetAddr& destination) = 0;
  virtual Result<std::unique_ptr<PacketCodec>> NewPacketCodec() = 0;
  // Datagrams that do not open are dropped, and so are those from elsewhere than the server where
  // the method authenticates none.
  Result<PacketStreamPtr> DialPacketConn(PacketStreamPtr socket, const AddrPort& server);

  // Server. Not every password that suits a client suits one.
  virtual Status CheckServable() const { return {}; }
  // The caller bounds the wait with a deadline on the connection.
  virtual Result<Request> AcceptConn(StreamPtr conn) = 0;
  virtual Result<PacketRequest> AcceptPacket(Buffer datagram) = 0;
};
using MethodPtr = std::shared_ptr<Method>;

// By its exact name. An unknown one is kErrCipherNotSupported.
Result<MethodPtr> NewMethod(std::string_view name, std::string_view password);
// The protocol over a cipher from PickCipher.
MethodPtr NewMethod(CipherPtr cipher);

}  // namespace kestrune::shadowsocks
