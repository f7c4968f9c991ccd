// The 2022 edition (SIP022, and SIP023 for clients): real keys instead of passwords, time stamps,
// and protection against replay. Its streams and its datagrams are in a file each.
#pragma once

#include "core/Corvane/common/lru_cache.h"
#include "core/Corvane/common/replay_filter.h"
#include "core/Corvane/transport/shadowsocks/method.h"
#include "core/wire/crypto/aead.h"

namespace kestrune::shadowsocks {

Result<MethodPtr> NewMethod2022(std::string_view name, std::string_view password);

namespace edition_2022 {

enum MessageType : uint8_t { kFromClient = 0, kFromServer = 1 };

struct Keys {
  crypto::AeadKind kind;
  // Identity keys, one for each relay on the way, and last the user's.
  std::vector<crypto::Secret> chain;

  const crypto::Secret& user() const { return chain.back(); }
  size_t size() const { return user().size(); }
  bool UsesAes() const {
    return kind == crypto::AeadKind::kAesGcm || kind == crypto::AeadKind::kAesCcm;
  }
  Result<crypto::Aead> Session(ByteView salt) const;
  // What tells the holder of chain[index] which key comes next.
  std::array<uint8_t, 16> NextKeyHash(size_t index) const;
};
using KeysPtr = std::shared_ptr<const Keys>;

// The type and the time with which every header starts.
void WriteStamp(ByteWriter& out, MessageType type);
Status CheckStamp(ByteReader& in, MessageType type);

Result<StreamPtr> DialStream(KeysPtr keys, StreamPtr conn, const NetAddr& destination);
Result<Request> AcceptStream(KeysPtr keys, StreamPtr conn, ReplayFilter& salts);

Result<std::unique_ptr<PacketCodec>> NewClientCodec(KeysPtr keys);

// A server's datagram flows, by the client's session id.
class ServerFlow;
using ServerFlows = LruCache<uint64_t, std::shared_ptr<ServerFlow>>;
Result<PacketRequest> AcceptDatagram(const KeysPtr& keys, Buffer datagram, ServerFlows& flows);

}  // namespace edition_2022
}  // namespace kestrune::shadowsocks
