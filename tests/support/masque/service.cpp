/*
 * Plays the far side of a MASQUE tunnel, over HTTP/3 and HTTP/2 on the same port number, and
 * checks the client's certificate against the account key. A tunnel request is recorded, answered
 * with 200 and then pumped both ways between the client and the packet device: a task carries
 * packets down while the serving task carries them up. Over HTTP/3, a request that names no
 * protocol becomes a plain TCP relay through `dial_` instead. The tasks belong to `tasks_`, and a
 * lock guards the last request and protocol that tests read.
 */
#include "tests/support/masque/service.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/encoding.h"
#include "core/Corvane/common/net/relay.h"
#include "core/Corvane/transport/masque/tls.h"
#include "core/runtime/socket.h"
#include "core/wire/http/http2_session.h"
#include "core/wire/http/server.h"
#include "core/wire/http3/capsule.h"
#include "core/wire/http3/server.h"
#include "core/wire/quic/varint.h"
#include "core/wire/tls/server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::test {

using namespace std::chrono_literals;

AccountKey::AccountKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, which is then ours to free.
  int size = i2d_PrivateKey(key, &der);
  private_der.assign(der, der + size);
  OPENSSL_free(der);
  // Has to be null again, or the next call would write into the freed buffer.
  der = nullptr;
  size = i2d_PUBKEY(key, &der);
  public_der.assign(der, der + size);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
}

MasqueService::MasqueService(ipstack::PacketDevicePtr packets, Dial dial, ByteView account_key)
    : packets_(std::move(packets)),
      dial_(std::move(dial)),
      account_key_(account_key.begin(), account_key.end()) {
  const tls::PrivateKey key = Must(masque::ParseAccountKey(server_key_.private_der));
  const tls::KeyPair pair = Must(masque::GenerateCert(key, std::chrono::system_clock::now()));
  tls::ServerConfig tls;
  tls.certificate = [pair] { return pair; };
  // The handshake accepts any certificate but demands one; Admitted then decides by its key.
  tls.client_auth = tls::ClientAuthType::kRequireAny;
  tls.min_version = tls::kVersionTls13;

  port_ = FreePort();
  const PacketStreamPtr socket = Must(ListenUdp(Loopback(port_)));
  tls.alpn = {"h3"};
  quic::Config quic;
  quic.datagrams = true;
  listener_ = Must(quic::Listen(socket, tls, quic));
  tasks_.Spawn([this] { ServeQuic(); });

  tls.alpn = {"h2"};
  // TCP and UDP ports are separate spaces, so the number that QUIC uses can be taken here as well.
  tcp_ = Must(ListenTcp(Loopback(port_)));
  tasks_.Spawn([this, tls] {
    while (Result<StreamPtr> conn = tcp_->Accept()) {
      // The handshake runs in the connection's own task, so a slow client doesn't keep others from
      // being accepted.
      tasks_.Spawn([this, tls, conn = *conn] {
        Result<tls::ConnPtr> secured = tls::Server(Context().WithTimeout(5s), conn, tls);
        if (!secured || !Admitted((*secured)->state().client_certificates)) return conn->Close();
        http::ServeConn(tasks_.context(), *secured,
                        [this](http::Exchange& exchange) { ServeHttp2(exchange); });
      });
    }
  });
}

MasqueService::~MasqueService() {
  listener_->Close();
  tcp_->Close();
  tasks_.Cancel();
  // Reading packets takes no context, so cancelling the tasks isn't enough: the device is closed
  // to end a read that still waits.
  packets_->Close();
  // The tasks use the listeners, which go with this.
  tasks_.Wait();
}

// The client gets the account's private key and the service's public one, the two halves that each
// side checks of the other.
std::string MasqueService::ProxyKeys(const AccountKey& account) const {
  return fmt::format(
      "private-key: '{}', public-key: '{}', uri: 'https://masque.test/', sni: masque.test",
      Base64Encode(account.private_der), Base64Encode(server_key_.public_der));
}

http::RequestHead MasqueService::last_request() const {
  const std::lock_guard lock(mutex_);
  return last_request_;
}

std::string MasqueService::last_protocol() const {
  const std::lock_guard lock(mutex_);
  return last_protocol_;
}

bool MasqueService::Admitted(const std::vector<Bytes>& certificates) const {
  tls::Chain chain;
  for (const Bytes& der : certificates) chain.push_back(Must(tls::Certificate::Parse(der)));
  // The check that a client makes of a server, turned round: the client's chain is held against
  // the account's key. Without a certificate nobody is admitted.
  return !chain.empty() && static_cast<bool>(masque::CheckServerKeys(chain, account_key_));
}

void MasqueService::Remember(const http::RequestHead& head, std::string protocol) {
  const std::lock_guard lock(mutex_);
  last_request_ = head;
  last_protocol_ = std::move(protocol);
}

void MasqueService::ServeQuic() {
  while (Result<quic::ConnectionPtr> accepted = listener_->Accept(tasks_.context())) {
    const quic::ConnectionPtr connection = *accepted;
    if (!Admitted(connection->State().tls.client_certificates)) {
      connection->CloseWithError(0x100, "access denied");
      continue;
    }
    http3::Settings settings = http3::DefaultSettings();
    // Packets travel as HTTP datagrams, and a tunnel is asked for with an extended CONNECT, so the
    // settings have to announce both.
    settings.h3_datagram = true;
    settings.enable_connect_protocol = true;
    tasks_.Spawn([this, connection, settings] {
      (void)http3::Serve(
          connection, [this](http3::ServerRequest& served) { ServeHttp3(served); }, settings);
    });
  }
}

void MasqueService::ServeHttp3(http3::ServerRequest& served) {
  http3::MessageStream& stream = *served.stream;
  Remember(served.request.head, served.request.protocol);
  // A tunnel names its protocol; a request without one goes to Connect, and is not counted as a
  // tunnel.
  if (served.request.protocol.empty()) return Connect(served.stream, served.request.head.target);
  ++tunnels_;
  if (!http3::Respond(stream, {.status = 200})) return;
  http3::Session& session = stream.session();
  const uint64_t id = stream.id();
  // Ours until the tunnel ends; a packet read after that is dropped.
  const auto over = std::make_shared<std::atomic<bool>>(false);
  TaskGroup down(tasks_.context());
  // The packets that have come together go to the connection together.
  down.Spawn([packets = packets_, stream = served.stream, over, id, ctx = tasks_.context()] {
    std::vector<Buffer> batch(64);
    std::vector<ByteView> payloads;
    while (Result<size_t> count = packets->ReadPackets(batch)) {
      if (over->load()) return;
      payloads.clear();
      for (const Buffer& packet : std::span(batch).first(*count)) payloads.push_back(packet.view());
      constexpr uint8_t kWholePacket = 0;  // the context
      // One that fails is dropped, and those after it go on.
      for (std::span<const ByteView> rest = payloads; !rest.empty();) {
        size_t queued = 0;
        if (stream->session().SendDatagramsSync(ctx, id, ByteView(&kWholePacket, 1), rest, queued))
          break;
        // Skips what was queued and the one that failed. If two of five were queued, the third is
        // dropped and the fourth is tried next. The minimum keeps the cut within the span.
        rest = rest.subspan(std::min(rest.size(), queued + 1));
      }
    }
  });
  // Keeps what it touches: when the service stops, this returns while the read may still wait.
  const auto done = std::make_shared<CancelSource>(tasks_.context());
  // Reads the request stream only to notice its end. What arrives is thrown away, and the end
  // cancels the context on which the loop below waits for datagrams.
  down.Spawn([stream = served.stream, done] {
    uint8_t buffer[4096];
    while (stream->Read(buffer)) {
    }
    done->Cancel();
  });
  std::vector<Buffer> datagrams(64);
  std::vector<Buffer> up;
  while (Result<size_t> count = session.ReceiveDatagrams(done->context(), id, datagrams)) {
    up.clear();
    for (Buffer& datagram : std::span(datagrams).first(*count)) {
      ByteReader reader(datagram.view());
      // Zero marks a whole IP packet; datagrams of another context are skipped.
      if (Must(quic::ReadVarint(reader)) != 0) continue;
      // Cuts off the context in place: with 101 bytes of which 100 remain unread, the start moves
      // on by 1.
      datagram.Advance(datagram.size() - reader.remaining());
      up.push_back(std::move(datagram));
    }
    (void)packets_->WriteOwnedPackets(up);
  }
  // Set before the cancel, so that a packet read from here on is not sent into a tunnel that has
  // ended.
  over->store(true);
  down.Cancel();
}

void MasqueService::ServeHttp2(http::Exchange& exchange) {
  const http::RequestHead& head = exchange.request();
  // Over HTTP/2 the protocol is taken from this header, and the check below goes by it too.
  Remember(head, std::string(head.headers.Get("cf-connect-proto")));
  const http::Http2StreamPtr stream = exchange.TakeHttp2Stream();
  if (stream == nullptr || head.headers.Get("cf-connect-proto") != "cf-connect-ip") {
    // Without a stream there is nothing to reset, and the exchange is left unanswered.
    if (stream) stream->Reset();
    return;
  }
  ++tunnels_;
  if (!stream->WriteResponse({.status = 200})) return stream->Reset();
  const auto over = std::make_shared<std::atomic<bool>>(false);
  TaskGroup down(tasks_.context());
  // The packets that have come together go on together, each way.
  down.Spawn([packets = packets_, stream, over] {
    std::vector<Buffer> batch(64);
    ByteWriter capsules;
    while (Result<size_t> count = packets->ReadPackets(batch)) {
      if (over->load()) return;
      capsules.Clear();
      for (const Buffer& packet : std::span(batch).first(*count)) {
        // The packet goes in as it is, without the context byte that precedes it in an HTTP/3
        // datagram.
        http3::WriteCapsule(capsules, http3::kDatagramCapsule, packet.view());
      }
      if (!stream->Write(capsules.view())) return;
    }
  });
  http3::CapsuleParser parser;
  uint8_t buffer[16384];
  std::vector<Buffer> up;
  while (Result<size_t> read = stream->Read(buffer)) {
    // A capsule may be spread over several reads, so one parser serves the whole tunnel. Input
    // that it refuses ends the tunnel.
    if (!parser.Feed(ByteView(buffer, *read))) break;
    up.clear();
    // One read can complete several capsules, or none. Those that are not datagrams are passed
    // over.
    while (std::optional<http3::Capsule> capsule = parser.Next()) {
      if (capsule->type == http3::kDatagramCapsule) up.push_back(Buffer::CopyOf(capsule->value));
    }
    (void)packets_->WriteOwnedPackets(up);
  }
  over->store(true);
  down.Cancel();
  stream->Close();
}

void MasqueService::Connect(const std::shared_ptr<http3::MessageStream>& stream,
                            const std::string& target) {
  ++connects_;
  const Result<AddrPort> to = AddrPort::Parse(target);
  // An address that doesn't parse and a dial that fails both end in a 502. The five seconds are
  // for the dial.
  Result<StreamPtr> conn =
      to ? dial_(Context().WithTimeout(5s), *to) : Result<StreamPtr>(Fail("bad"));
  if (!conn) {
    (void)http3::Respond(*stream, {.status = 502});
    return;
  }
  // Sent only once the target is connected, so a 200 tells the client that its bytes have
  // somewhere to go.
  if (!http3::Respond(*stream, {.status = 200})) return;
  Relay(*stream, **conn);
}

}  // namespace kestrune::test
