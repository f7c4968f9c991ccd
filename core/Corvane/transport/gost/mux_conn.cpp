#include "core/Corvane/transport/gost/mux_conn.h"

#include "core/runtime/stream_layer.h"

namespace kestrune::gost {
namespace {

class MuxConn final : public StreamWrapper {
 public:
  MuxConn(StreamPtr stream, mux::SessionPtr session, StreamPtr carrier)
      : StreamWrapper(std::move(stream)),
        session_(std::move(session)),
        carrier_(std::move(carrier)) {}
  void Close() override {
    inner_->Close();
    session_->Close();
  }
  // smux has no reset of a stream: the carrier's tells the server, before the stream's end could.
  void Abort() override {
    carrier_->Abort();
    inner_->Abort();
    session_->Close();
  }

 private:
  const mux::SessionPtr session_;
  const StreamPtr carrier_;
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
  const mux::SessionPtr session = mux::NewSmuxClient(conn, SmuxSettings());
  Result<StreamPtr> stream = session->OpenStream();
  if (!stream) {
    session->Close();
    return Fail(stream.error());
  }
  return std::make_shared<MuxConn>(std::move(*stream), session, std::move(conn));
}

}  // namespace kestrune::gost
