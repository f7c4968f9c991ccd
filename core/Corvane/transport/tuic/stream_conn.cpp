#include "core/Corvane/transport/tuic/stream_conn.h"

namespace kestrune::tuic {

StreamConn::StreamConn(quic::StreamPtr stream, NetAddr local, NetAddr remote,
                       std::function<void()> close_action)
    : StreamLayerOver(std::move(stream)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      close_action_(std::move(close_action)) {}

StreamConn::~StreamConn() { RunCloseAction(); }

Status StreamConn::Write(ByteView bytes) {
  const ByteView parts[] = {bytes};
  return WriteParts(parts);
}

Status StreamConn::WriteParts(std::span<const ByteView> parts) {
  writing_ = true;
  std::lock_guard turn(lock_);
  Status written = closed_ ? Status(Fail(kErrClosed)) : inner_->WriteParts(parts);
  writing_ = false;
  return written;
}

void StreamConn::End(bool aborted) {
  if (closed_.exchange(true)) return;
  if (writing_) inner_->SetWriteDeadline(kExpired);
  {
    std::lock_guard turn(lock_);
    aborted ? inner_->Abort() : inner_->Close();
  }
  RunCloseAction();
}

void StreamConn::RunCloseAction() {
  std::call_once(action_once_, [this] {
    if (close_action_) std::exchange(close_action_, nullptr)();
  });
}

}  // namespace kestrune::tuic
