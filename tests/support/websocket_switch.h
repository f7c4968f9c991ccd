// The server's half of a WebSocket opening handshake, for a client whose key is drawn at random.
#pragma once

#include <utility>

#include "base/text.h"
#include "core/runtime/stream_layer.h"
#include "core/wire/websocket/upgrade.h"

namespace kestrune::test {

// The switch that a server that speaks WebSocket answers with, `{}` standing for its accept value.
inline constexpr char kWebSocketSwitch[] =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Accept: {}\r\n\r\n";

// Answers the upgrade that is first written to it with `head`, whose `{}` is given the accept
// value of the request's key, and then gives what `wire` gives.
class WebSocketAnswer final : public StreamLayer {
 public:
  WebSocketAnswer(StreamPtr wire, std::string head = kWebSocketSwitch)
      : StreamLayer(std::move(wire)), head_(std::move(head)) {}

  Result<size_t> Read(MutableBytes buffer) override {
    if (answer_.empty()) return inner_->Read(buffer);
    const size_t size = CopyBytes(buffer, AsBytes(answer_));
    answer_.erase(0, size);
    return size;
  }
  Status WaitReadable() override { return answer_.empty() ? inner_->WaitReadable() : Status(); }
  void Abort() override { inner_->Abort(); }
  Status Write(ByteView bytes) override {
    if (!std::exchange(answered_, true)) {
      const std::string_view key =
          Cut(Cut(AsText(bytes), "Sec-Websocket-Key: ").after, "\r").before;
      answer_ = fmt::format(fmt::runtime(head_), websocket::GetWebSocketSecAccept(key));
    }
    return inner_->Write(bytes);
  }

 private:
  const std::string head_;
  bool answered_ = false;
  std::string answer_;
};

}  // namespace kestrune::test
