#include "core/wire/http3/exchange.h"

#include <cctype>

namespace kestrune::http3 {
namespace {

class Exchange final : public http::Exchange {
 public:
  explicit Exchange(ServerRequest& served)
      : served_(served),
        stream_(*served.stream),
        lifetime_(stream_.session().connection().context()) {
    if (auto length = ContentLength(served.request.head.headers); length && *length)
      stream_.ExpectContentLength(**length);
  }
  const http::RequestHead& request() const override { return served_.request.head; }
  const Context& context() const override { return lifetime_.context(); }

  Status WriteResponse(http::ResponseHead response) override {
    if (responded_) return Fail("http3: the response was already sent");
    responded_ = true;
    return http3::Respond(stream_, response);
  }
  Status WriteTrailers(http::Headers trailers) override {
    if (!trailers.empty()) {
      std::vector<Field> fields;
      for (const auto& [name, value] : trailers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        fields.push_back({std::move(lower), value});
      }
      TRY(stream_.WriteHeaders(fields));
    }
    return stream_.CloseWrite();
  }

  Result<size_t> Read(MutableBytes buffer) override { return stream_.Read(buffer); }
  Status WaitReadable() override { return stream_.WaitReadable(); }
  Status Write(ByteView bytes) override {
    if (!responded_) TRY(WriteResponse({.status = 200}));
    return stream_.Write(bytes);
  }
  Status CloseWrite() override {
    if (!responded_) TRY(WriteResponse({.status = 200}));
    return stream_.CloseWrite();
  }
  void Close() override { stream_.Close(); }
  // Resets the request both ways, so that the client takes the response for no whole.
  void Abort() override { stream_.Abort(); }
  void SetReadDeadline(TimePoint deadline) override { stream_.SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint deadline) override { stream_.SetWriteDeadline(deadline); }
  NetAddr LocalAddr() const override { return stream_.LocalAddr(); }
  NetAddr RemoteAddr() const override { return stream_.RemoteAddr(); }

  // A handler that returns without an answer has answered 500; one that answered has ended it.
  void Finish() {
    if (!responded_) {
      (void)RespondText(500, "Internal Server Error");
    } else {
      (void)stream_.CloseWrite();
    }
    lifetime_.Cancel();
  }

 private:
  ServerRequest& served_;
  MessageStream& stream_;
  CancelSource lifetime_;
  bool responded_ = false;
};

}  // namespace

Handler FromHttpHandler(http::Handler handler) {
  return [handler = std::move(handler)](ServerRequest& served) {
    Exchange exchange(served);
    handler(exchange);
    exchange.Finish();
  };
}

}  // namespace kestrune::http3
