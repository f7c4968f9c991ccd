// The HTTP/3 transport of XHTTP: every request is a stream of one QUIC connection.
#include <mutex>

#include "core/Corvane/transport/xhttp/client.h"
#include "core/runtime/sync.h"
#include "core/wire/http/calls.h"
#include "core/wire/http3/client.h"
#include "core/wire/http3/errors.h"

namespace kestrune::xhttp {
namespace {

// One QUIC connection with HTTP/3 on it, closed when neither the transport nor a request holds it.
struct Carrier {
  explicit Carrier(std::unique_ptr<http3::Client> client) : client(std::move(client)) {}
  ~Carrier() { client->session().connection().CloseWithError(0, ""); }

  bool Usable() {
    http3::Session& session = client->session();
    return !session.connection().Reason() && !session.GoawayId();
  }

  const std::unique_ptr<http3::Client> client;
};

class Http3Call final : public http::Call {
 public:
  Http3Call(std::shared_ptr<Carrier> carrier, http3::MessageStreamPtr stream)
      : carrier_(std::move(carrier)), stream_(std::move(stream)) {}
  ~Http3Call() override { stream_->Close(); }

  Result<http::ResponseHead> ReadResponse() override {
    return http3::Client::ReadResponse(*stream_);
  }
  http::Headers Trailers() const override { return {}; }

  Result<size_t> Read(MutableBytes buffer) override { return stream_->Read(buffer); }
  Status WaitReadable() override { return stream_->WaitReadable(); }
  Status Write(ByteView bytes) override { return stream_->Write(bytes); }
  Status CloseWrite() override { return stream_->CloseWrite(); }
  void Close() override { stream_->Close(); }
  // Resets the request, whose body and answer then read as broken rather than ended.
  void Abort() override { stream_->Abort(); }
  void SetReadDeadline(TimePoint deadline) override { stream_->SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint deadline) override { stream_->SetWriteDeadline(deadline); }
  NetAddr LocalAddr() const override { return stream_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return stream_->RemoteAddr(); }
  // When a packet last carried some of the body, which the QUIC stream beneath tells of.
  TimePoint LastSent() override { return stream_->LastSent(); }

 private:
  const std::shared_ptr<Carrier> carrier_;
  const http3::MessageStreamPtr stream_;
};

class Http3Transport final : public Transport {
 public:
  explicit Http3Transport(QuicDial dial) : dial_(std::move(dial)) {}

  Result<http::CallPtr> Open(const Context& ctx, const http::RequestHead& request,
                             bool has_body) override {
    (void)has_body;  // HTTP/3 frames the body whatever its length
    for (int attempt = 0;; ++attempt) {
      const std::shared_ptr<Carrier> carrier = TRY(Connection(ctx));
      Result<http3::MessageStreamPtr> stream = carrier->client->Send(ctx, {.head = request});
      if (stream) return http::CallPtr(std::make_shared<Http3Call>(carrier, *std::move(stream)));
      Drop(carrier.get());
      // A connection that ended or went away while we chose it is no fault of the request.
      if (attempt > 0 || carrier->Usable()) return Fail(stream.error());
    }
  }

  // The response's body is read under the context too, as the other versions' are.
  Result<http::Response> Do(const Context& ctx, http::RequestHead request, ByteView body,
                            const http::CallSeen& seen) override {
    const http::CallPtr call = http::BindCall(ctx, TRY(Open(ctx, request, true)));
    if (seen) seen(call);
    TRY(call->Write(body));
    TRY(call->CloseWrite());
    http::Response response;
    static_cast<http::ResponseHead&>(response) = TRY(call->ReadResponse());
    response.body = call;
    return response;
  }

  void CloseIdleConnections() override {
    const std::lock_guard lock(mutex_);
    carrier_ = nullptr;
  }

 private:
  Result<std::shared_ptr<Carrier>> Connection(const Context& ctx) {
    TRY(connecting_.Lock(ctx));
    const std::lock_guard connecting(connecting_, std::adopt_lock);
    {
      const std::lock_guard lock(mutex_);
      if (carrier_ && carrier_->Usable()) return carrier_;
    }
    const quic::ConnectionPtr connection = TRY(dial_(ctx));
    Result<std::unique_ptr<http3::Client>> client = http3::Client::New(connection);
    if (!client) {
      connection->CloseWithError(0, "");
      return Fail(client.error());
    }
    auto carrier = std::make_shared<Carrier>(*std::move(client));
    const std::lock_guard lock(mutex_);
    carrier_ = carrier;
    return carrier;
  }

  void Drop(const Carrier* which) {
    const std::lock_guard lock(mutex_);
    if (carrier_.get() == which) carrier_ = nullptr;
  }

  const QuicDial dial_;
  Mutex connecting_;
  std::mutex mutex_;
  std::shared_ptr<Carrier> carrier_;
};

}  // namespace

TransportPtr NewHttp3Transport(QuicDial dial) {
  return std::make_shared<Http3Transport>(std::move(dial));
}

}  // namespace kestrune::xhttp
