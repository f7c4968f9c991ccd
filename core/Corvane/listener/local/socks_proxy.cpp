#include "core/Corvane/listener/local/socks_proxy.h"

#include "base/scope_exit.h"
#include "core/Corvane/listener/local/auth_server.h"
#include "core/Corvane/transport/socks4/handshake.h"
#include "core/Corvane/transport/socks5/handshake.h"

namespace kestrune::listener {
namespace {

// A stranger who stops halfway through a handshake holds a task no longer than this.
constexpr Duration kHandshakeTimeout = 30s;

class SocksPacket final : public SocketPacket {
 public:
  using SocketPacket::SocketPacket;

  Status WriteBack(ByteView payload, const NetAddr& from) override {
    const Buffer datagram = TRY(socks5::EncodeUDPPacket(from, payload));
    return Send(datagram);
  }

  Status WriteBackBatch(std::span<const Reply> replies) override {
    Status first = {};
    std::vector<Buffer> datagrams;
    datagrams.reserve(replies.size());
    for (const Reply& reply : replies) {
      Result<Buffer> datagram = socks5::EncodeUDPPacket(reply.from, reply.payload);
      if (datagram) {
        datagrams.push_back(std::move(*datagram));
      } else if (first) {
        first = Fail(datagram.error());
      }
    }
    const Status sent = SendBatch(datagrams);
    return first ? sent : first;
  }
};

}  // namespace

SocksProxy::SocksProxy(Site site, auth::AuthStorePtr store, bool udp,
                       inbound::Additions udp_additions)
    : site_(std::move(site)),
      store_(std::move(store)),
      udp_(udp),
      udp_additions_(std::move(udp_additions)) {}

bool SocksProxy::Speaks(uint8_t first_byte) {
  return first_byte == socks4::kVersion || first_byte == socks5::kVersion;
}

void SocksProxy::HandleConn(uint8_t first_byte, const BufferedConnPtr& client,
                            const auth::Authenticator* authenticator) {
  Result<MetadataPtr> metadata = Negotiate(first_byte, client, authenticator);
  if (!metadata) return client->Close();
  site_.tunnel->HandleTCPConn(client, std::move(*metadata));
}

// A UDP association lasts, inside this call, until its connection ends, which is then the failure.
Result<MetadataPtr> SocksProxy::Negotiate(uint8_t version, const BufferedConnPtr& conn,
                                          const auth::Authenticator* authenticator) {
  BufferedConn& client = *conn;
  client.SetReadDeadline(After(kHandshakeTimeout));
  if (version == socks4::kVersion) {
    const socks4::Request request = TRY(socks4::ServerHandshake(client, authenticator));
    client.SetReadDeadline(kNoDeadline);
    return inbound::NewSocket(request.target, client, InboundType::kSocks4,
                              site_.additions.WithInUser(request.user));
  }

  std::optional<Associations::iterator> association;
  const ScopeExit dissolve([&] {
    if (!association) return;
    std::lock_guard lock(mutex_);
    associations_.erase(*association);
  });
  // There is no relay on a port without datagrams, nor on one that has closed.
  const auto associate = [&](const socks5::Request& request) {
    if (request.command != socks5::Command::kUdpAssociate) return true;
    std::lock_guard lock(mutex_);
    if (udp_ && !closed_) association = associations_.emplace(client.RemoteAddr().ip(), conn);
    return association.has_value();
  };
  const socks5::Request request = TRY(socks5::ServerHandshake(client, authenticator, associate));
  client.SetReadDeadline(kNoDeadline);
  if (request.command == socks5::Command::kUdpAssociate) {
    while (true) {
      TRY(client.Peek(1));
      client.Discard(client.Buffered());
    }
  }
  return inbound::NewSocket(request.target, client, InboundType::kSocks5,
                            site_.additions.WithInUser(request.user));
}

void SocksProxy::Close() {
  std::vector<StreamPtr> holders;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& [client, conn] : associations_) holders.push_back(conn);
  }
  for (const StreamPtr& conn : holders) conn->Close();
}

bool SocksProxy::IsAssociated(const IpAddr& client) const {
  std::lock_guard lock(mutex_);
  return associations_.contains(client);
}

void SocksProxy::HandlePacket(const PacketStreamPtr& socket, Packet packet) {
  const auto login = Admit(store_, packet.addr);
  if (!login || (*login != nullptr && !IsAssociated(packet.addr.ip()))) return;
  const Result<NetAddr> target = socks5::DecodeUDPPacket(packet.data);
  if (!target) return;
  auto datagram = std::make_shared<SocksPacket>(socket, std::move(packet));
  MetadataPtr metadata =
      inbound::NewPacket(*target, *datagram, InboundType::kSocks5, udp_additions_);
  site_.tunnel->HandleUDPPacket(std::move(datagram), std::move(metadata));
}

}  // namespace kestrune::listener
