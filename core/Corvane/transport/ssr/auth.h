// What the authenticating protocols share: a proxy's connection identity, its user, the packets
// of a connection on its stream, and the builders of the protocols themselves.
#pragma once

#include <mutex>

#include "core/Corvane/transport/ssr/protocol.h"
#include "core/runtime/stream_layer.h"
#include "core/wire/framing/framed_stream.h"

namespace kestrune::ssr {

// A client id, and a count of its connections. Each connection takes a copy.
class AuthData {
 public:
  struct Identity {
    std::array<uint8_t, 4> client_id{};
    uint32_t connection_id = 0;
  };

  // Any task may call it.
  Identity Next();

 private:
  std::mutex mutex_;  // held for no wait
  Identity shared_;
};

// Time, client id and connection id, 12 bytes.
void PutAuthData(ByteWriter& out, const AuthData::Identity& identity);
// The same with two more values, in one AES block under a key from the user's.
Status PutEncryptedData(ByteWriter& out, const AuthData::Identity& identity, ByteView user_key,
                        std::string_view salt, uint16_t first, uint16_t second);

// How much of the first write goes with the request: the address, and up to 31 bytes more.
size_t GetDataLength(ByteView data);

// From a protocol-param of "id:key". Without one, the proxy's key and a random id.
struct UserData {
  Bytes user_key;
  std::array<uint8_t, 4> user_id{};
};
// `digest` turns the key text into the user key; none takes it as it is.
using KeyDigest = Bytes (*)(std::string_view key);
UserData InitUserData(const ProtocolBase& base, std::string_view name, KeyDigest digest);

// A protocol's packets on a stream. A packet that fails its checks ends the stream: nothing after
// it can be trusted.
class AuthConn : public FramedStream {
 public:
  using FramedStream::FramedStream;

  Status Write(ByteView bytes) final;
  // The packets tell nothing of the stream's end, which the connection beneath tells: a stream that
  // broke lets the peer know so through it.
  void Abort() final { inner_->Abort(); }

 protected:
  // Appends the packets of one write.
  virtual Status Encode(ByteWriter& out, ByteView data) = 0;
};

// `a` and then `b`, as the protocols join keys.
Bytes Joined(ByteView a, ByteView b);
// The user's key and a packet's number, little-endian, which key that packet's MAC.
Bytes KeyWithCount(ByteView user_key, uint32_t count);

// The connection of a protocol whose settings hold its ProtocolBase: its requests are keyed on the
// IV that the stream cipher sent first, then the protocol's key.
template <typename Settings>
class KeyedAuthConn : public AuthConn {
 public:
  KeyedAuthConn(StreamPtr conn, std::shared_ptr<const Settings> settings,
                AuthData::Identity identity, ByteView iv)
      : AuthConn(std::move(conn)),
        settings_(std::move(settings)),
        identity_(identity),
        request_key_(Joined(iv, settings_->base.key)) {}

 protected:
  const std::shared_ptr<const Settings> settings_;
  const AuthData::Identity identity_;
  const Bytes request_key_;
};

// The datagrams of such a protocol, under the settings that its streams share.
template <typename Settings>
class KeyedAuthPacketConn : public PacketStreamWrapper {
 public:
  KeyedAuthPacketConn(PacketStreamPtr conn, std::shared_ptr<const Settings> settings)
      : PacketStreamWrapper(std::move(conn)), settings_(std::move(settings)) {}

 protected:
  const std::shared_ptr<const Settings> settings_;
};

// A protocol whose connections share its settings and count on from one identity. `Packets` is
// void where datagrams pass as they are.
template <typename Settings, typename Conn, typename Packets>
class AuthProtocol final : public Protocol {
 public:
  explicit AuthProtocol(Settings settings)
      : settings_(std::make_shared<const Settings>(std::move(settings))) {}

  StreamPtr StreamConn(StreamPtr conn, ByteView iv) const override {
    return std::make_shared<Conn>(std::move(conn), settings_, auth_.Next(), iv);
  }
  PacketStreamPtr PacketConn(PacketStreamPtr conn) const override {
    if constexpr (std::is_void_v<Packets>) {
      return conn;
    } else {
      return std::make_shared<Packets>(std::move(conn), settings_);
    }
  }

 private:
  const std::shared_ptr<const Settings> settings_;
  mutable AuthData auth_;
};

Result<ProtocolPtr> NewAuthSha1V4(const ProtocolBase& base);
Result<ProtocolPtr> NewAuthAes128Md5(const ProtocolBase& base);
Result<ProtocolPtr> NewAuthAes128Sha1(const ProtocolBase& base);
Result<ProtocolPtr> NewAuthChainA(const ProtocolBase& base);
Result<ProtocolPtr> NewAuthChainB(const ProtocolBase& base);

}  // namespace kestrune::ssr
