#include "core/Corvane/transport/ssr/random_head.h"

#include "core/Corvane/transport/ssr/tools.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/sync.h"
#include "platform/random.h"

namespace kestrune::ssr {
namespace {

// The server's answer is thrown away unread beyond this.
constexpr size_t kMaxAnswer = 32768;

uint32_t Checksum(ByteView bytes) { return ~Crc32(bytes); }

class RandomHeadConn final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;

  Result<size_t> Read(MutableBytes buffer) override {
    if (raw_recv_) return inner_->Read(buffer);
    Bytes answer(kMaxAnswer);
    TRY(inner_->Read(answer));
    raw_recv_ = true;
    TRY(Write({}));
    return 0;
  }

  Status Write(ByteView bytes) override {
    std::lock_guard lock(mutex_);
    // The write of nothing that the first read makes may come after the end of this side.
    if (raw_sent_) return bytes.empty() ? Status() : inner_->Write(bytes);
    Append(held_, bytes);
    if (!sent_header_) {
      sent_header_ = true;
      Bytes head = platform::RandomBytes(platform::RandomBelow(96) + 4);
      const uint32_t sum = Checksum(head);
      for (int i = 0; i < 4; ++i) head.push_back(static_cast<uint8_t>(sum >> (8 * i)));
      return inner_->Write(head);
    }
    if (!raw_recv_) return {};
    return Release();
  }

  // While the data is held back for the server's answer, the end waits behind it.
  Status CloseWrite() override {
    std::lock_guard lock(mutex_);
    if (!sent_header_ || raw_sent_) return inner_->CloseWrite();
    close_write_ = true;
    return raw_recv_ ? Release() : Status();
  }

  // Joined, through Write.
  Status WriteParts(std::span<const ByteView> parts) override { return Stream::WriteParts(parts); }
  void Abort() override { inner_->Abort(); }

 private:
  // Sends what was held back, and then the end where it was asked for. Under mutex_.
  Status Release() {
    TRY(inner_->Write(held_));
    held_ = {};
    raw_sent_ = true;
    return close_write_ ? inner_->CloseWrite() : Status();
  }

  Mutex mutex_;
  bool sent_header_ = false;
  bool raw_sent_ = false;
  bool close_write_ = false;  // asked for while the data was held back
  std::atomic<bool> raw_recv_ = false;
  Bytes held_;  // until the server has answered
};

class RandomHead final : public Obfs {
 public:
  StreamPtr StreamConn(StreamPtr conn) const override {
    return std::make_shared<RandomHeadConn>(std::move(conn));
  }
  int Overhead() const override { return 0; }
};

}  // namespace

ObfsPtr NewRandomHead() { return std::make_shared<RandomHead>(); }

bool IsRandomHead(ByteView head) {
  if (head.size() < 8) return false;
  const ByteView body = head.first(head.size() - 4);
  const uint32_t sum = Checksum(body);
  for (size_t i = 0; i < 4; ++i) {
    if (head[body.size() + i] != static_cast<uint8_t>(sum >> (8 * i))) return false;
  }
  return true;
}

}  // namespace kestrune::ssr
