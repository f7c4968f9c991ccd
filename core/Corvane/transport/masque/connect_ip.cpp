#include "core/Corvane/transport/masque/connect_ip.h"

#include <deque>

#include "base/text.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/http2_session.h"
#include "core/wire/http3/capsule.h"
#include "core/wire/ipstack/packet.h"
#include "core/wire/quic/varint.h"

namespace kestrune::masque {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kRouteAdvertisement = 0x03;
constexpr size_t kIpv4Header = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kReadChunk = 16384;

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

Failure Unexpected(const http::ResponseHead& head) {
  return Fail("failed to dial connect-ip: {}", head.StatusLine());
}

// Both routes of everything, each for every protocol.
Bytes AllRoutes() {
  ByteWriter writer;
  writer.U8(4).Zeros(4).Put(Bytes(4, 0xff)).U8(0);
  writer.U8(6).Zeros(16).Put(Bytes(16, 0xff)).U8(0);
  return http3::EncodeCapsule(kRouteAdvertisement, writer.view());
}

// What a closed tunnel reports, whichever side noticed first.
class Closing {
 public:
  bool closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
  }
  bool Close() {
    const std::lock_guard lock(mutex_);
    return !std::exchange(closed_, true);
  }
  Error Or(const Error& error) const { return closed() ? Error(kErrClosed) : error; }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
};

// Whatever the service has sent by the time a packet is read is handed on with it, and the packets
// written together go out in one write, so that neither side is woken once a packet.
class Http2IpConn final : public IpConn {
 public:
  Http2IpConn(http::Http2SessionPtr session, http::Http2StreamPtr stream)
      : session_(std::move(session)), stream_(std::move(stream)), capsules_(stream_) {}
  ~Http2IpConn() override { Close(); }

  Result<Buffer> ReadPacket() override {
    for (;;) {
      Result<CapsuleReader::Capsule> capsule = capsules_.Next();
      if (!capsule) {
        const Error error = closing_.Or(capsule.error());
        Close();
        return Fail(error);
      }
      if (Carries(*capsule)) return std::move(capsule->value);
    }
  }

  Result<size_t> ReadPackets(std::span<Buffer> packets) override {
    packets[0] = TRY(ReadPacket());
    size_t count = 1;
    while (count < packets.size()) {
      std::optional<CapsuleReader::Capsule> capsule = capsules_.NextReadAhead();
      if (!capsule) break;
      if (Carries(*capsule)) packets[count++] = std::move(capsule->value);
    }
    return count;
  }

  Result<std::optional<Buffer>> WritePacket(MutableBytes packet) override {
    std::vector<Buffer> answers;
    size_t taken = 0;
    TRY(WritePackets(std::span(&packet, 1), answers, taken));
    return std::nullopt;
  }

  // Any packet fits in a capsule, so none is answered.
  Status WritePackets(std::span<const MutableBytes> packets, std::vector<Buffer>&,
                      size_t& taken) override {
    taken = packets.size();
    TRY(writer_.Lock({}));
    const std::lock_guard lock(writer_, std::adopt_lock);
    outgoing_.Clear();
    for (const MutableBytes packet : packets) {
      if (Status composed = ComposeDatagram(packet); !composed) {
        log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(),
                     composed.error());
        continue;
      }
      http3::WriteCapsule(outgoing_, http3::kDatagramCapsule, packet);
    }
    if (outgoing_.view().empty()) return {};
    if (Status sent = stream_->Write(outgoing_.view()); !sent) {
      return Fail(closing_.Or(sent.error().Wrap("connect-ip: failed to send datagram capsule")));
    }
    return {};
  }

  void Close() override {
    closing_.Close();
    (void)stream_->CloseWrite();
    stream_->Close();
    session_->Close();
  }

 private:
  static bool Carries(const CapsuleReader::Capsule& capsule) {
    if (capsule.type != http3::kDatagramCapsule) return false;
    if (Status fit = CheckIncoming(capsule.value.view()); !fit) {
      log::Debugln("dropping proxied packet: {}", fit.error());
      return false;
    }
    return true;
  }

  const http::Http2SessionPtr session_;
  const http::Http2StreamPtr stream_;
  CapsuleReader capsules_;
  Mutex writer_;
  ByteWriter outgoing_;  // the writer's
  Closing closing_;
};

class Http3IpConn final : public IpConn {
 public:
  Http3IpConn(std::shared_ptr<http3::Client> client, http3::MessageStreamPtr stream)
      : client_(std::move(client)),
        stream_(std::move(stream)),
        lifetime_(std::make_shared<CancelSource>()),
        tasks_(lifetime_->context()) {
    // The stream carries capsules that we need not act on; its end is the tunnel's.
    tasks_.Spawn([stream = stream_, source = lifetime_] {
      CapsuleReader capsules(stream);
      while (capsules.Next()) {
      }
      source->Cancel();
    });
  }
  ~Http3IpConn() override { Close(); }

  Result<Buffer> ReadPacket() override {
    Buffer packet;
    TRY(ReadPackets(std::span(&packet, 1)));
    return packet;
  }

  // What has come by the time the first arrives goes on with it, so that the stack is woken once
  // for them all.
  Result<size_t> ReadPackets(std::span<Buffer> packets) override {
    for (;;) {
      const Result<size_t> count =
          client_->session().ReceiveDatagrams(lifetime_->context(), stream_->id(), packets);
      if (!count) {
        const Error error = closing_.Or(count.error());
        Close();
        return Fail(error);
      }
      size_t kept = 0;
      for (Buffer& datagram : packets.first(*count)) {
        if (!Unwrap(datagram)) continue;
        if (&datagram != &packets[kept]) packets[kept] = std::move(datagram);
        ++kept;
      }
      if (kept > 0) return kept;
    }
  }

  Result<std::optional<Buffer>> WritePacket(MutableBytes packet) override {
    std::vector<Buffer> answers;
    size_t taken = 0;
    TRY(WritePackets(std::span(&packet, 1), answers, taken));
    if (answers.empty()) return std::nullopt;
    return std::optional<Buffer>(std::move(answers.front()));
  }

  // The packets go to the connection together, so that its sender is woken once for them all and
  // puts as many in each QUIC packet as fit. Those changed with one that fails to go are dropped
  // with it.
  Status WritePackets(std::span<const MutableBytes> packets, std::vector<Buffer>& answers,
                      size_t& taken) override {
    const size_t overhead = quic::VarintSize(stream_->id() / 4) + 1;
    const size_t room = client_->session().connection().MaxDatagramPayload();
    const size_t mtu = room > overhead ? room - overhead : 0;
    payloads_.clear();
    for (taken = 0; taken < packets.size();) {
      const MutableBytes packet = packets[taken++];
      if (Status composed = ComposeDatagram(packet); !composed) {
        log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(),
                     composed.error());
        continue;
      }
      if (packet.size() <= mtu) {
        payloads_.push_back(packet);
        continue;
      }
      Result<Buffer> answer = TooBigAnswer(packet, mtu);
      if (!answer) {
        TRY(Send());
        return Fail(answer.error());
      }
      answers.push_back(*std::move(answer));
    }
    return Send();
  }

  void Close() override {
    if (!closing_.Close()) return;
    lifetime_->Cancel();
    client_->session().UnregisterDatagrams(stream_->id());
    stream_->Close();
  }

 private:
  // The packets gathered in payloads_, which it empties.
  Status Send() {
    if (payloads_.empty()) return {};
    constexpr uint8_t kWholePacket = 0;  // the context
    size_t queued = 0;
    // The stack's TCP backs off on loss: a full queue had better slow it down than drop.
    const Status sent = client_->session().SendDatagramsSync(
        lifetime_->context(), stream_->id(), ByteView(&kWholePacket, 1), payloads_, queued);
    payloads_.clear();
    if (!sent) return Fail(closing_.Or(sent.error()));
    return {};
  }

  // Leaves the packet that a datagram of context 0 carries, in place; false for any other.
  static bool Unwrap(Buffer& datagram) {
    ByteReader reader(datagram.view());
    const Result<uint64_t> context = quic::ReadVarint(reader);
    if (!context || *context != 0) return false;
    datagram.Advance(datagram.size() - reader.rest().size());
    if (Status fit = CheckIncoming(datagram.view()); !fit) {
      log::Debugln("dropping proxied packet: {}", fit.error());
      return false;
    }
    return true;
  }

  const std::shared_ptr<http3::Client> client_;
  const http3::MessageStreamPtr stream_;
  const std::shared_ptr<CancelSource> lifetime_;
  TaskGroup tasks_;
  Closing closing_;
  std::vector<ByteView> payloads_;  // the writer's, kept for its capacity
};

std::string AuthorityOf(const Url& url) {
  if (!url.Port().empty() || url.host.empty()) return url.host;
  return url.host + ":443";
}

}  // namespace

CapsuleReader::CapsuleReader(StreamPtr stream) : stream_(std::move(stream)), ahead_(kReadChunk) {}

Result<CapsuleReader::Capsule> CapsuleReader::Next() {
  uint64_t type = 0;
  uint64_t length = 0;
  for (;;) {
    ByteReader reader(ByteView(ahead_).subspan(begin_, end_ - begin_));
    const Result<uint64_t> read_type = quic::ReadVarint(reader);
    const Result<uint64_t> read_length = read_type ? quic::ReadVarint(reader) : read_type;
    if (read_length) {
      type = *read_type;
      length = *read_length;
      begin_ = end_ - reader.remaining();
      break;
    }
    TRY(ReadAhead());
  }
  if (length > http3::kMaxCapsuleLength) return Fail("connect-ip: malformed capsule");
  Capsule capsule{type, Buffer(static_cast<size_t>(length))};
  const size_t ready = std::min<size_t>(end_ - begin_, capsule.value.size());
  CopyBytes(capsule.value.span(), ByteView(ahead_).subspan(begin_, ready));
  begin_ += ready;
  if (Status rest = ReadFull(*stream_, capsule.value.span().subspan(ready)); !rest) {
    if (rest.error().Is(kErrEof) || rest.error().Is(kErrUnexpectedEof)) {
      return Fail("connect-ip: capsule cut short");
    }
    return Fail(rest.error());
  }
  return capsule;
}

std::optional<CapsuleReader::Capsule> CapsuleReader::NextReadAhead() {
  ByteReader reader(ByteView(ahead_).subspan(begin_, end_ - begin_));
  const Result<uint64_t> type = quic::ReadVarint(reader);
  const Result<uint64_t> length = type ? quic::ReadVarint(reader) : type;
  if (!length || *length > reader.remaining()) return std::nullopt;
  Capsule capsule{*type, Buffer::CopyOf(reader.rest().first(static_cast<size_t>(*length)))};
  begin_ = end_ - reader.remaining() + static_cast<size_t>(*length);
  return capsule;
}

Status CapsuleReader::ReadAhead() {
  std::copy(ahead_.begin() + begin_, ahead_.begin() + end_, ahead_.begin());
  end_ -= begin_;
  begin_ = 0;
  Result<size_t> read = stream_->Read(MutableBytes(ahead_).subspan(end_));
  if (!read) {
    if (read.error().Is(kErrEof) && end_ > 0) return Fail("connect-ip: capsule cut short");
    return Fail(read.error());
  }
  end_ += *read;
  return {};
}

Result<Url> ParseUriTemplate(std::string_view uri) {
  if (Contains(uri, '{')) return Fail("connect-ip: IP flow forwarding not supported");
  Result<Url> url = Url::Parse(uri);
  if (!url || url->host.empty()) {
    return Fail("connect-ip: failed to parse URI: {}",
                url ? std::string("no host") : fmt::format("{}", url.error()));
  }
  return url;
}

Status ComposeDatagram(MutableBytes packet) {
  if (packet.empty()) return {};
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < kIpv4Header) return Fail("connect-ip: IPv4 packet too short");
    if (packet[8] <= 1) return Fail("connect-ip: datagram TTL too small: {}", packet[8]);
    const size_t header = size_t{packet[0] & 0x0fu} * 4;
    // A header that claims more than the packet holds is not summed beyond it.
    if (header < kIpv4Header || header > packet.size()) {
      return Fail("connect-ip: invalid IPv4 header length: {}", header);
    }
    --packet[8];
    StoreBigEndian<uint16_t>(packet.subspan(10), 0);
    StoreBigEndian<uint16_t>(packet.subspan(10), ipstack::ChecksumFinish(ipstack::ChecksumAdd(
                                                     0, ByteView(packet).first(header))));
    return {};
  }
  if (version == 6) {
    if (packet.size() < kIpv6Header) return Fail("connect-ip: IPv6 packet too short");
    if (packet[7] <= 1) return Fail("connect-ip: datagram Hop Limit too small: {}", packet[7]);
    --packet[7];
    return {};
  }
  return Fail("connect-ip: unknown IP versions: {}", version);
}

Status CheckIncoming(ByteView packet) {
  if (packet.empty()) return Fail("connect-ip: empty packet");
  const int version = packet[0] >> 4;
  if ((version == 4 && packet.size() < kIpv4Header) ||
      (version == 6 && packet.size() < kIpv6Header)) {
    return Fail("connect-ip: malformed datagram: too short");
  }
  if (version != 4 && version != 6) return Fail("connect-ip: unknown IP versions: {}", version);
  return {};
}

Result<Buffer> TooBigAnswer(ByteView packet, size_t mtu) {
  const Result<ipstack::IpPacket> ip = ipstack::ParseIp(packet);
  if (!ip) return Fail(ip.error().Wrap("connect-ip: packet too big and unreadable"));
  std::array<uint8_t, 8> header{};
  if (ip->source.Is4()) {
    header[0] = 3;  // destination unreachable
    header[1] = 4;  // fragmentation needed
    StoreBigEndian<uint16_t>(MutableBytes(header).subspan(6), static_cast<uint16_t>(mtu));
    // The header and the first 8 bytes of what it carried.
    const size_t quoted = std::min(packet.size(), size_t{packet[0] & 0x0fu} * 4 + 8);
    const ByteView parts[] = {packet.first(quoted)};
    return ipstack::BuildPacket({ip->destination, ip->source, ipstack::kProtocolIcmp}, header, 2,
                                parts);
  }
  header[0] = 2;  // packet too big
  StoreBigEndian<uint32_t>(MutableBytes(header).subspan(4), static_cast<uint32_t>(mtu));
  // As much of the packet as keeps the answer within the smallest MTU of IPv6.
  const size_t quoted = std::min(packet.size(), size_t{1280 - kIpv6Header - header.size()});
  const ByteView parts[] = {packet.first(quoted)};
  return ipstack::BuildPacket({ip->destination, ip->source, ipstack::kProtocolIcmp6}, header, 2,
                              parts);
}

Result<Http3Tunnel> ConnectTunnel(const Context& ctx, quic::ConnectionPtr connection,
                                  std::string_view uri) {
  const Url url = TRY(ParseUriTemplate(uri));
  http3::Settings ours = http3::DefaultSettings();
  ours.h3_datagram = true;
  ours.extra = {{kServiceSetting, 1}};
  std::shared_ptr<http3::Client> client = TRY(http3::Client::New(connection, ours));
  const auto fail = [&](const Error& error) -> Failure {
    connection->CloseWithError(0, "");
    if (fmt::format("{}", error) == "CRYPTO_ERROR 0x131 (remote): tls: access denied") {
      return Fail(Error(std::string(kLoginFailed)));
    }
    return Fail("failed to dial connect-ip: {}", error);
  };
  const Result<http3::Settings> peer = client->session().PeerSettings(ctx);
  if (!peer) return fail(peer.error());
  if (!peer->h3_datagram) return fail(Error("connect-ip: server didn't enable datagrams"));

  http3::Request request;
  request.head.method = "CONNECT";
  request.head.scheme = "https";
  request.head.host = url.host;
  request.head.target = url.RequestUri();
  request.head.headers.Add("Capsule-Protocol", "?1");
  request.protocol = std::string(kConnectIpProtocol);
  request.require_extended_connect = false;
  Result<http3::MessageStreamPtr> sent = client->Send(ctx, request);
  if (!sent) return fail(sent.error().Wrap("connect-ip: failed to send request"));
  const http3::MessageStreamPtr stream = *sent;
  stream->SetReadDeadline(ctx.deadline());
  Result<http::ResponseHead> head = http3::Client::ReadResponse(*stream);
  stream->SetReadDeadline(kNoDeadline);
  if (!head) return fail(head.error().Wrap("connect-ip: failed to read response"));
  if (!IsSuccess(head->status)) {
    return fail(Error(fmt::format("connect-ip: server responded with {}", head->status)));
  }
  if (Status advertised = stream->Write(AllRoutes()); !advertised) {
    connection->CloseWithError(0, "");
    return Fail(advertised.error());
  }
  if (head->status != 200) {
    connection->CloseWithError(0, "");
    return Unexpected(*head);
  }
  return Http3Tunnel{client, std::make_shared<Http3IpConn>(client, stream)};
}

Result<IpConnPtr> ConnectTunnelH2(const Context& ctx, StreamPtr conn, std::string_view uri) {
  const Url url = TRY(ParseUriTemplate(uri));
  const http::Http2SessionPtr session =
      http::Http2Session::NewClient(std::move(conn), {.liveness = {.ping_patience = 30s}});
  http::RequestHead head;
  head.method = "CONNECT";
  head.host = AuthorityOf(url);
  head.target = head.host;
  head.headers.Add("cf-connect-proto", std::string(kConnectIpProtocol));
  head.headers.Add("pq-enabled", "false");
  const auto fail = [&](const Error& error) -> Failure {
    session->Close();
    if (Contains(fmt::format("{}", error), "tls: access denied"))
      return Fail(Error(std::string(kLoginFailed)));
    return Fail("failed to dial connect-ip over HTTP/2: {}", error);
  };
  Result<http::Http2StreamPtr> opened = session->OpenRequest(head, true);
  if (!opened) return fail(opened.error().Wrap("connect-ip: failed to send request"));
  const http::Http2StreamPtr stream = *opened;
  stream->SetReadDeadline(ctx.deadline());
  Result<http::ResponseHead> response = stream->ReadResponse();
  stream->SetReadDeadline(kNoDeadline);
  if (!response) return fail(response.error().Wrap("connect-ip: failed to send request"));
  if (!IsSuccess(response->status)) {
    stream->Reset();
    return fail(Error(fmt::format("connect-ip: server responded with {}", response->status)));
  }
  if (response->status != 200) {
    stream->Reset();
    session->Close();
    return Unexpected(*response);
  }
  return std::make_shared<Http2IpConn>(session, stream);
}

}  // namespace kestrune::masque
