/*
 * Applies one key stream to what is read and another to what is written, leaving sizes and the
 * stream's end as they are.
 */
#include "core/wire/framing/key_stream_layer.h"

#include "core/runtime/stream_layer.h"

namespace kestrune {
namespace {

class KeyStreamLayer final : public StreamLayer {
 public:
  KeyStreamLayer(StreamPtr inner, std::shared_ptr<KeyStreams> keys)
      : StreamLayer(std::move(inner)), keys_(std::move(keys)) {}

  Result<size_t> Read(MutableBytes buffer) override {
    const size_t count = TRY(inner_->Read(buffer));
    // The key is touched only after the read, and only when bytes came: that same read may be what
    // sets `in`, and one that gives nothing may leave it unset.
    if (count > 0) keys_->in->Apply(buffer.first(count));
    return count;
  }

  Status WaitReadable() override { return inner_->WaitReadable(); }
  // The key streams tell nothing of the end, which the stream beneath tells.
  void Abort() override { inner_->Abort(); }

  Status Write(ByteView bytes) override {
    Buffer encrypted(bytes.size());
    keys_->out->Apply(encrypted, bytes);
    return inner_->Write(encrypted);
  }

 private:
  const std::shared_ptr<KeyStreams> keys_;
};

}  // namespace

StreamPtr WithKeyStreams(StreamPtr stream, std::shared_ptr<KeyStreams> keys) {
  return std::make_shared<KeyStreamLayer>(std::move(stream), std::move(keys));
}

}  // namespace kestrune
