// Bases for connections that wrap another: they pass on whatever a layer has no part in.
#pragma once

#include "core/runtime/stream.h"

namespace kestrune {

// `Interface` is Stream, PacketStream or something derived from one; `Inner` is what it wraps. A
// datagram protocol carried by a stream is a LayerOver<PacketStream, Stream>.
template <typename Interface, typename Inner>
class LayerOver : public Interface {
 public:
  explicit LayerOver(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  void Close() override { inner_->Close(); }
  void SetReadDeadline(TimePoint deadline) override { inner_->SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint deadline) override { inner_->SetWriteDeadline(deadline); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  StreamBase* Upstream() override { return inner_.get(); }

 protected:
  const std::shared_ptr<Inner> inner_;
};

// A protocol layer, which frames or encrypts. It writes Read and Write itself, and WaitReadable:
// usually `return HasPendingInput() ? Status() : inner_->WaitReadable();`.
template <typename Inner>
class StreamLayerOver : public LayerOver<Stream, Inner> {
 public:
  using LayerOver<Stream, Inner>::LayerOver;

  Status WaitReadable() override = 0;
  Status CloseWrite() override { return this->inner_->CloseWrite(); }
  NetAddr RemoteAddr() const override { return this->inner_->RemoteAddr(); }
};
using StreamLayer = StreamLayerOver<Stream>;

// Leaves the bytes as they are. Whoever overrides Write overrides WriteParts too.
class StreamWrapper : public StreamLayer {
 public:
  using StreamLayer::StreamLayer;

  Result<size_t> Read(MutableBytes buffer) override { return inner_->Read(buffer); }
  Status Write(ByteView bytes) override { return inner_->Write(bytes); }
  Status WriteParts(std::span<const ByteView> parts) override { return inner_->WriteParts(parts); }
  Status WaitReadable() override { return inner_->WaitReadable(); }
};

class PacketStreamWrapper : public LayerOver<PacketStream, PacketStream> {
 public:
  using LayerOver::LayerOver;

  Result<Packet> ReadPacket() override { return inner_->ReadPacket(); }
  Status WriteTo(ByteView payload, const NetAddr& to) override {
    return inner_->WriteTo(payload, to);
  }
};

}  // namespace kestrune
