#include "core/Corvane/transport/masque/l4_client.h"

#include "core/runtime/stream_layer.h"

namespace kestrune::masque {
namespace {

// Keeps the shared connection's session alive for as long as the stream is in use.
class L4Stream final : public StreamWrapper {
 public:
  L4Stream(http3::MessageStreamPtr stream, std::shared_ptr<http3::Client> client)
      : StreamWrapper(std::move(stream)), client_(std::move(client)) {}

  void Close() override {
    (void)inner_->CloseWrite();
    inner_->Close();
  }
  // Resets the stream with H3_CONNECT_ERROR, as a broken TCP connection is told.
  void Abort() override { inner_->Abort(); }

 private:
  const std::shared_ptr<http3::Client> client_;
};

}  // namespace

Result<std::shared_ptr<http3::Client>> L4Client::DialConn(const Context& ctx) {
  TRY(lock_.Lock(ctx));
  const std::lock_guard lock(lock_, std::adopt_lock);
  // One that has ended, closed by the service or gone idle, would fail the stream: it is dialled
  // anew instead.
  if (client_ && !client_->session().connection().Reason()) return client_;
  client_ = nullptr;
  TRY(run_.Check());
  CancelSource dialing(ctx);
  const CancelHook stop(run_, [&] { dialing.Cancel(); });
  const quic::ConnectionPtr connection = TRY(dial_(dialing.context()));
  Result<std::unique_ptr<http3::Client>> client = http3::Client::New(connection);
  if (!client) {
    connection->CloseWithError(0, "client closed");
    return Fail(client.error());
  }
  client_ = std::move(*client);
  return client_;
}

Result<StreamPtr> L4Client::DialContext(const Context& ctx, std::string_view destination) {
  const std::shared_ptr<http3::Client> client = TRY(DialConn(ctx));
  http3::Request request;
  request.head.method = "CONNECT";
  request.head.target = std::string(destination);
  request.head.host = std::string(destination);
  Result<http3::MessageStreamPtr> sent = client->Send(ctx, request);
  if (!sent) {
    CloseConn(client.get());
    return Fail(sent.error());
  }
  const http3::MessageStreamPtr stream = *sent;
  stream->SetReadDeadline(ctx.deadline());
  const Result<http::ResponseHead> head = http3::Client::ReadResponse(*stream);
  stream->SetReadDeadline(kNoDeadline);
  if (!head) {
    stream->Close();
    return Fail(head.error());
  }
  if (head->status < 200 || head->status > 299) {
    stream->Close();
    return Fail("CONNECT rejected with status {}", head->status);
  }
  return std::make_shared<L4Stream>(stream, client);
}

void L4Client::CloseConn(const http3::Client* which) {
  std::shared_ptr<http3::Client> dropped;
  {
    lock_.lock();
    const std::lock_guard lock(lock_, std::adopt_lock);
    if (which == nullptr || which == client_.get()) dropped = std::exchange(client_, nullptr);
  }
  if (dropped) dropped->session().connection().CloseWithError(0, "client closed");
}

}  // namespace kestrune::masque
