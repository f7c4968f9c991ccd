#include "core/Corvane/transport/shadowquic/client.h"

#include "core/Corvane/transport/shadowquic/protocol.h"
#include "core/Corvane/transport/tuic/stream_conn.h"

namespace kestrune::shadowquic {

namespace {

constexpr Duration kNegotiationTimeout = std::chrono::seconds(10);

// Gives up quietly: the configuration's controller then stays.
void NegotiateBrutal(const ConnStatePtr& conn, const Bandwidth& bandwidth) {
  const Context ctx = conn->context().WithTimeout(kNegotiationTimeout);
  const Result<quic::StreamPtr> stream = conn->connection()->OpenStreamSync(ctx);
  if (!stream) return;
  (*stream)->SetDeadline(After(kNegotiationTimeout));
  const Result<BrutalFrame> answer = [&]() -> Result<BrutalFrame> {
    TRY(WriteBrutalNegotiationRequest(**stream, bandwidth.receive_bps));
    return ReadBrutalNegotiationFrame(**stream);
  }();
  (void)(*stream)->CloseWrite();
  if (!answer) return;
  ChooseAsClient(*conn->connection(), bandwidth, answer->rate, (answer->flag & 1) != 0);
}

}  // namespace

Result<ConnStatePtr> Client::GetConn(const Context& ctx) {
  TRY(mutex_.Lock(ctx));
  const std::lock_guard held(mutex_, std::adopt_lock);
  if (closed_) return Fail(kErrClosed);
  if (conn_ && !conn_->closed()) return conn_;
  if (!option_.dial) return Fail("shadowquic: dial function is nil");
  const quic::ConnectionPtr connection = TRY(option_.dial(ctx));
  SetCongestionController(*connection, option_.bandwidth);
  conn_ = ConnState::New(connection);
  if (option_.bandwidth.send_bps != 0 || option_.bandwidth.receive_bps != 0) {
    tasks_.Spawn(
        [conn = conn_, bandwidth = option_.bandwidth] { NegotiateBrutal(conn, bandwidth); });
  }
  return conn_;
}

Result<quic::StreamPtr> Client::OpenStream(const Context& ctx, const ConnStatePtr& conn) const {
  return conn->connection()->OpenStreamSync(ctx);
}

Result<StreamPtr> Client::DialContext(const Context& ctx, const Metadata& metadata) {
  const ConnStatePtr conn = TRY(GetConn(ctx));
  const NetAddr destination = TRY(MetadataAddr(metadata));
  quic::StreamPtr stream = TRY(OpenStream(ctx, conn));
  auto wrapped = std::make_shared<tuic::StreamConn>(
      std::move(stream), conn->connection()->LocalAddr(), conn->connection()->RemoteAddr());
  if (const Status written = WriteRequest(*wrapped, kCommandTcp, destination); !written) {
    wrapped->Close();
    return Fail(written.error());
  }
  // The caller's first bytes follow the request at once.
  return wrapped;
}

Result<PacketStreamPtr> Client::ListenPacket(const Context& ctx, const Metadata&) {
  const ConnStatePtr conn = TRY(GetConn(ctx));
  const quic::StreamPtr stream = TRY(OpenStream(ctx, conn));
  const uint8_t command = option_.udp_over_stream ? kCommandUdpStreams : kCommandUdpDatagrams;
  if (const Status written = WriteRequest(*stream, command, AddrPort{IpAddr::AnyV4(), 0});
      !written) {
    (void)stream->CloseWrite();
    return Fail(written.error());
  }
  return Association::New(conn, stream,
                          option_.udp_over_stream ? UdpMode::kStream : UdpMode::kDatagram);
}

Status Client::Close() {
  const std::lock_guard held(mutex_);
  closed_ = true;
  if (const ConnStatePtr conn = std::exchange(conn_, nullptr))
    conn->CloseWithError(0, "client closed");
  return {};
}

}  // namespace kestrune::shadowquic
