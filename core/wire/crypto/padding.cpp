#include "core/wire/crypto/padding.h"

#include <sodium.h>

#include "core/wire/crypto/openssl.h"
#include "platform/random.h"

namespace kestrune::crypto {
namespace {

// Hands out the stream a block at a time. The first bytes of each block key the next one and are
// never handed out, so that what an observer sees tells nothing of the padding to come.
class PaddingStream {
 public:
  PaddingStream() {
    // Lets libsodium choose the ChaCha20 for this processor, once for the process.
    static const bool ready = sodium_init() >= 0;
    Must(ready);
  }

  void Fill(MutableBytes out) {
    while (!out.empty()) {
      if (next_ == stream_.size()) Refill();
      const size_t count = CopyBytes(out, ByteView(stream_).subspan(next_));
      next_ += count;
      out = out.subspan(count);
    }
  }

 private:
  static constexpr size_t kKeySize = randombytes_SEEDBYTES;
  static constexpr size_t kBlockSize = 4096;

  void Refill() {
    randombytes_buf_deterministic(stream_.data(), stream_.size(), key_.data());
    CopyBytes(key_, ByteView(stream_).first(kKeySize));
    next_ = kKeySize;
  }

  std::array<uint8_t, kKeySize> key_ = platform::RandomArray<kKeySize>();
  std::array<uint8_t, kKeySize + kBlockSize> stream_{};
  size_t next_ = stream_.size();
};

}  // namespace

void FillPadding(MutableBytes padding) {
  thread_local PaddingStream stream;
  stream.Fill(padding);
}

}  // namespace kestrune::crypto
