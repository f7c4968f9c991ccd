#include "core/Corvane/transport/vless/vision/vision.h"

#include <atomic>

#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/vless/encryption/record.h"
#include "core/Corvane/transport/vless/vision/tls_filter.h"
#include "core/runtime/buffered_conn.h"
#include "core/wire/tls/conn.h"
#include "platform/random.h"

namespace kestrune::vision {
namespace {

// A block: the user id (in each end's first only), a command, the lengths of content and padding,
// and then those. The command says what follows the block, and so names a direction's mode.
enum class Mode : uint8_t { kPadded = 0, kPlain = 1, kDirect = 2 };

constexpr size_t kIdSize = 16;
constexpr size_t kHeaderSize = 5;
constexpr size_t kBlockSize = 8192;
constexpr size_t kMaxContent = kBlockSize - kIdSize - kHeaderSize;
constexpr std::string_view kApplicationData = "\x17\x03\x03";

size_t PaddingFor(size_t content_size, bool long_padding) {
  constexpr size_t kLongEnough = 900;
  if (content_size >= kLongEnough) return 0;
  if (!long_padding) return platform::RandomBelow(256);
  return kLongEnough - content_size + platform::RandomBelow(500);
}

// Cuts before a data record where it can, since only a block that begins with one ends the padding.
size_t NextContentSize(ByteView bytes) {
  if (bytes.size() < kMaxContent) return bytes.size();
  const size_t record = AsText(bytes).rfind(kApplicationData);
  return record >= kIdSize + kHeaderSize && record <= kMaxContent ? record : kBlockSize / 2;
}

Mode ModeAfter(ByteView content, const Findings& findings) {
  if (findings.is_tls && content.size() > 6 && AsText(content).starts_with(kApplicationData)) {
    return findings.may_go_direct ? Mode::kDirect : Mode::kPlain;
  }
  return !findings.is_tls12_or_above && findings.packets_to_filter <= 1 ? Mode::kPlain
                                                                        : Mode::kPadded;
}

// The encrypting layer that a direction may leave: TLS, or VLESS encryption.
class Outer {
 public:
  virtual ~Outer() = default;
  virtual StreamBase* layer() = 0;
  virtual Stream& Beneath() = 0;
  virtual size_t Unread() const = 0;
};

template <typename Layer>
class OuterOf final : public Outer {
 public:
  explicit OuterOf(std::shared_ptr<Layer> layer) : layer_(std::move(layer)) {}
  StreamBase* layer() override { return layer_.get(); }
  Stream& Beneath() override { return layer_->Beneath(); }
  size_t Unread() const override { return layer_->Unread(); }

 private:
  const std::shared_ptr<Layer> layer_;
};

class Conn final : public StreamLayer {
 public:
  Conn(StreamPtr stream, std::unique_ptr<Outer> outer, const UUID& user)
      : StreamLayer(std::move(stream)), outer_(std::move(outer)), user_(user) {}

  bool HandshakePending() const override { return !id_sent_; }

  Status WaitReadable() override {
    if (!held_.empty()) return {};
    const Status reached = ReachContent();
    if (!reached) return reached.error().Is(kErrEof) ? Status() : reached;
    return Source().WaitReadable();
  }

  Result<size_t> Read(MutableBytes buffer) override {
    if (held_.empty()) {
      TRY(ReachContent());
      if (content_left_ == 0) return Source().Read(buffer);
      // The filter must see a hello whole, however little the caller asks for.
      Buffer content(std::min(content_left_, kBlockSize));
      content.Truncate(TRY(ReadInBlock(content)));
      content_left_ -= content.size();
      if (!content.empty()) filter_.Inspect(content);
      held_ = std::move(content);
    }
    return held_.MoveTo(buffer);
  }

  Status Write(ByteView bytes) override {
    if (write_mode_ != Mode::kPadded) return Sink().Write(bytes);
    if (bytes.empty()) return WriteBlock({}, Mode::kPadded, true);
    const Findings findings = filter_.Inspect(bytes);
    while (!bytes.empty() && write_mode_ == Mode::kPadded) {
      const ByteView content = bytes.first(NextContentSize(bytes));
      TRY(WriteBlock(content, ModeAfter(content, findings), findings.is_tls));
      bytes = bytes.subspan(content.size());
    }
    return bytes.empty() ? Status() : Sink().Write(bytes);
  }

  Status WriteParts(std::span<const ByteView> parts) override {
    return write_mode_ == Mode::kPadded ? Stream::WriteParts(parts) : Sink().WriteParts(parts);
  }

  Status CloseWrite() override { return Sink().CloseWrite(); }

  // An alert of the outer connection would now be taken for proxied bytes.
  void Close() override {
    if (write_mode_ == Mode::kDirect) outer_->Beneath().Close();
    inner_->Close();
  }
  // The blocks tell nothing of the end, which the connection beneath tells.
  void Abort() override {
    if (write_mode_ == Mode::kDirect) outer_->Beneath().Abort();
    inner_->Abort();
  }

 private:
  Stream& Source() { return reads_direct_ ? outer_->Beneath() : *inner_; }
  Stream& Sink() { return write_mode_ == Mode::kDirect ? outer_->Beneath() : *inner_; }

  // Passes over padding and headers, up to a block's content or to the end of the blocks.
  Status ReachContent() {
    while (content_left_ == 0) {
      if (padding_left_ > 0) {
        std::array<uint8_t, 1024> padding;
        padding_left_ -=
            TRY(ReadInBlock(MutableBytes(padding).first(std::min(padding_left_, padding.size()))));
      } else if (read_mode_ == Mode::kPadded) {
        TRY(ReadHeader());
      } else {
        if (read_mode_ == Mode::kDirect && !reads_direct_ && !HoldsDecryptedBytes()) {
          reads_direct_ = true;
          log::Debugln("XTLS Vision direct read start");
        }
        break;
      }
    }
    return {};
  }

  Result<size_t> ReadInBlock(MutableBytes buffer) {
    const Result<size_t> count = inner_->Read(buffer);
    return !count && count.error().Is(kErrEof) ? Fail(kErrUnexpectedEof) : count;
  }

  // A deadline may cut it short; the next call goes on from there.
  Status ReadHeader() {
    const MutableBytes header = MutableBytes(header_).subspan(id_received_ ? kIdSize : 0);
    while (header_filled_ < header.size()) {
      const MutableBytes missing = header.subspan(header_filled_);
      header_filled_ += TRY(header_filled_ == 0 ? inner_->Read(missing) : ReadInBlock(missing));
    }
    if (!id_received_) TRY(CheckId(header.first(kIdSize)));
    const ByteView fields = header.last(kHeaderSize);
    if (fields[0] > static_cast<uint8_t>(Mode::kDirect)) {
      log::Debugln("XTLS Vision read unknown command: {}", fields[0]);
      return Fail("XTLS Vision read unknown command: {}", fields[0]);
    }
    id_received_ = true;
    header_filled_ = 0;
    read_mode_ = Mode{fields[0]};
    content_left_ = LoadBigEndian<uint16_t>(fields.subspan(1));
    padding_left_ = LoadBigEndian<uint16_t>(fields.subspan(3));
    log::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}", fields[0],
                 content_left_, padding_left_);
    return {};
  }

  Status CheckId(ByteView received) const {
    if (crypto::ConstantTimeEqual(received, user_.bytes)) return {};
    UUID id;
    CopyBytes(id.bytes, received);
    log::Errorln("XTLS Vision server responded unknown UUID: {}", id);
    return Fail("XTLS Vision server responded unknown UUID: {}", id);
  }

  // Those come before whatever is beneath the outer connection.
  bool HoldsDecryptedBytes() const {
    for (StreamBase* layer = inner_.get(); layer != outer_->layer() && layer != nullptr;
         layer = layer->Upstream()) {
      const auto* buffered = dynamic_cast<const BufferedConn*>(layer);
      if (buffered != nullptr && buffered->Buffered() > 0) return true;
    }
    return outer_->Unread() > 0;
  }

  Status WriteBlock(ByteView content, Mode next, bool long_padding) {
    const size_t padding = PaddingFor(content.size(), long_padding);
    ByteWriter block;
    if (!id_sent_.exchange(true)) block.Put(user_.bytes);
    block.U8(static_cast<uint8_t>(next)).U16(uint16_t(content.size())).U16(uint16_t(padding));
    log::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}",
                 static_cast<int>(next), content.size(), padding);
    // Set first: from the moment that this block is out, Close must send no alert.
    write_mode_ = next;
    TRY(inner_->Write(block.Put(content).Zeros(padding).view()));
    if (next == Mode::kDirect) log::Debugln("XTLS Vision direct write start");
    return {};
  }

  const std::unique_ptr<Outer> outer_;
  const UUID user_;
  TlsFilter filter_;

  Mode read_mode_ = Mode::kPadded;  // once the current block is over
  bool reads_direct_ = false;
  bool id_received_ = false;
  std::array<uint8_t, kIdSize + kHeaderSize> header_;
  size_t header_filled_ = 0;
  size_t content_left_ = 0;
  size_t padding_left_ = 0;
  Buffer held_;

  std::atomic<Mode> write_mode_ = Mode::kPadded;
  std::atomic<bool> id_sent_ = false;
};

StreamBase* FindOuter(StreamBase* layer) {
  while (dynamic_cast<StreamWrapper*>(layer) != nullptr) layer = layer->Upstream();
  return layer;
}

}  // namespace

Result<StreamPtr> NewConn(StreamPtr stream, StreamPtr outer, const UUID& user) {
  StreamBase* layer = FindOuter(outer.get());
  if (auto* encrypted = dynamic_cast<vless::encryption::CommonConn*>(layer)) {
    return std::make_shared<Conn>(
        std::move(stream),
        std::make_unique<OuterOf<vless::encryption::CommonConn>>(
            std::shared_ptr<vless::encryption::CommonConn>(outer, encrypted)),
        user);
  }
  auto* found = dynamic_cast<tls::Conn*>(layer);
  if (found == nullptr) {
    log::Warnln("vision: not a valid supported TLS connection: {}",
                FindUpstream<tls::Conn>(*outer) ? "a transport over TLS" : "a plain stream");
    return Fail(R"(failed to use vision, maybe "tls" is not enable and "encryption" is empty)");
  }
  if (found->state().version != tls::kVersionTls13) {
    return Fail("XTLS Vision based on TLS 1.3 outer connection");
  }
  return std::make_shared<Conn>(
      std::move(stream), std::make_unique<OuterOf<tls::Conn>>(tls::ConnPtr(outer, found)), user);
}

}  // namespace kestrune::vision
