#include "tests/support/quic/fake_connection.h"

#include "core/wire/quic/errors.h"

namespace kestrune::test {

std::vector<Bytes> FakeQuicConnection::Datagrams() const {
  const std::lock_guard lock(mutex_);
  return datagrams_;
}

std::optional<std::pair<uint64_t, std::string>> FakeQuicConnection::Closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

void FakeQuicConnection::Arrive(quic::StreamPtr stream) {
  const std::lock_guard lock(mutex_);
  arrived_.push_back(std::move(stream));
  takes_streams_ = true;
}

void FakeQuicConnection::Answer(quic::StreamPtr stream) {
  const std::lock_guard lock(mutex_);
  answers_.push_back(std::move(stream));
  takes_streams_ = true;
}

Result<quic::StreamPtr> FakeQuicConnection::OpenStream() {
  const std::lock_guard lock(mutex_);
  if (answers_.empty() || closed_) return Fail(quic::kErrStreamLimit);
  quic::StreamPtr stream = std::move(answers_.front());
  answers_.pop_front();
  return stream;
}

Result<quic::StreamPtr> FakeQuicConnection::OpenUniStream() {
  const std::lock_guard lock(mutex_);
  if (!takes_streams_) return Fail(quic::kErrStreamLimit);
  const quic::StreamId id = std::exchange(next_uni_stream_, next_uni_stream_ + 4);
  return std::make_shared<ScriptedQuicStream>(id, ByteView());
}

Result<quic::StreamPtr> FakeQuicConnection::AcceptStream(const Context& ctx) {
  {
    const std::lock_guard lock(mutex_);
    if (!arrived_.empty() && !closed_) {
      quic::StreamPtr stream = std::move(arrived_.front());
      arrived_.pop_front();
      return stream;
    }
  }
  ctx.Wait();  // the loops of a protocol pass the connection's own context
  return Fail(quic::kErrApplicationClose);
}

Result<quic::StreamPtr> FakeQuicConnection::AcceptUniStream(const Context& ctx) {
  {
    const std::lock_guard lock(mutex_);
    if (!arrived_uni_.empty() && !closed_) {
      quic::StreamPtr stream = std::move(arrived_uni_.front());
      arrived_uni_.pop_front();
      return stream;
    }
  }
  ctx.Wait();
  return Fail(quic::kErrApplicationClose);
}

Status FakeQuicConnection::SendDatagram(ByteView payload) {
  if (const size_t shrunk = shrink_to_.exchange(0); shrunk != 0) max_datagram_payload_ = shrunk;
  if (payload.size() > max_datagram_payload_) {
    return Fail(Error(quic::kErrDatagramTooLarge,
                      fmt::format("{}: at most {} fit", quic::kErrDatagramTooLarge.text,
                                  max_datagram_payload_.load())));
  }
  const std::lock_guard lock(mutex_);
  datagrams_.push_back(ToBytes(payload));
  return {};
}

Result<Buffer> FakeQuicConnection::ReceiveDatagram(const Context& ctx) {
  // The loops of a protocol pass the connection's own context.
  if (Result<Buffer> datagram = incoming_.Receive(ctx)) return datagram;
  return Fail(quic::kErrApplicationClose);
}

void FakeQuicConnection::CloseWithError(uint64_t code, std::string_view reason) {
  {
    const std::lock_guard lock(mutex_);
    if (!closed_) closed_.emplace(code, std::string(reason));
  }
  source_.Cancel();
}

std::optional<quic::CloseReason> FakeQuicConnection::Reason() const {
  const std::lock_guard lock(mutex_);
  if (!closed_) return std::nullopt;
  return quic::CloseReason{.code = closed_->first, .reason = closed_->second};
}

}  // namespace kestrune::test
