// One bidirectional QUIC stream as a connection of its own. Closing it ends both directions, wakes
// a write that is blocked, and then runs the owner's close action, once; a stream dropped without
// Close runs the action too. Aborting it does the same with a reset of the stream.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "core/runtime/stream_layer.h"
#include "core/runtime/sync.h"
#include "core/wire/quic/connection.h"

namespace kestrune::tuic {

class StreamConn final : public StreamLayerOver<quic::Stream> {
 public:
  StreamConn(quic::StreamPtr stream, NetAddr local, NetAddr remote,
             std::function<void()> close_action = {});
  ~StreamConn() override;

  Result<size_t> Read(MutableBytes buffer) override { return inner_->Read(buffer); }
  Status Write(ByteView bytes) override;
  Status WriteParts(std::span<const ByteView> parts) override;
  Status WaitReadable() override { return inner_->WaitReadable(); }
  void Close() override { End(/*aborted=*/false); }
  void Abort() override { End(/*aborted=*/true); }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }

 private:
  void End(bool aborted);
  void RunCloseAction();

  const NetAddr local_;
  const NetAddr remote_;
  Mutex lock_;  // orders a write against the end of the stream
  std::atomic<bool> writing_ = false;
  std::atomic<bool> closed_ = false;
  std::once_flag action_once_;
  std::function<void()> close_action_;
};

}  // namespace kestrune::tuic
