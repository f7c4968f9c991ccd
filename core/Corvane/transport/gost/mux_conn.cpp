#include "core/Corvane/transport/gost/mux_conn.h"

#include "core/runtime/stream_layer.h"

namespace kestrune::gost {
namespace {

class MuxConn final : public StreamWrapper {
 public:
  MuxConn(StreamPtr stream, mux::SessionPtr session)
      : StreamWrapper(std::move(stream)), session_(std::move(session)) {}
  void Close() override {
    inner_->Close();
    session_->Close();
  }

 private:
  const mux::SessionPtr session_;
};

}  // namespace

mux::SmuxConfig SmuxSettings() {
  return {.version = 1,
          .keep_alive_interval = {},
          .keep_alive_timeout = 30s,
          .max_frame_size = 32768,
          .receive_buffer = 4 << 20,
          .stream_buffer = 65536};
}

Result<StreamPtr> NewMuxConn(StreamPtr conn) {
  const mux::SessionPtr session = mux::NewSmuxClient(std::move(conn), SmuxSettings());
  Result<StreamPtr> stream = session->OpenStream();
  if (!stream) {
    session->Close();
    return Fail(stream.error());
  }
  return std::make_shared<MuxConn>(std::move(*stream), session);
}

}  // namespace kestrune::gost
