#include "core/wire/http/http2_tunnel.h"

namespace kestrune::http {
namespace {

class Tunnel final : public StreamLayerOver<Http2Stream> {
 public:
  Tunnel(Http2StreamPtr request, int highest_status)
      : StreamLayerOver(std::move(request)), highest_status_(highest_status) {}

  Result<size_t> Read(MutableBytes buffer) override {
    TRY(CheckResponse());
    return inner_->Read(buffer);
  }
  Status WaitReadable() override {
    TRY(CheckResponse());
    return inner_->WaitReadable();
  }
  Status Write(ByteView bytes) override { return inner_->Write(bytes); }
  // The request's reset tells the peer that the tunnel broke.
  void Abort() override { inner_->Abort(); }

 private:
  Status CheckResponse() {
    if (accepted_) return {};
    const ResponseHead response = TRY(inner_->ReadResponse());
    accepted_ = response.status <= highest_status_;
    return accepted_ ? Status() : Fail("unexpected status: {}", response.StatusLine());
  }

  const int highest_status_;
  bool accepted_ = false;
};

}  // namespace

StreamPtr AsTunnel(Http2StreamPtr request, int highest_status) {
  return std::make_shared<Tunnel>(std::move(request), highest_status);
}

}  // namespace kestrune::http
