// The application's handles on a connection and its streams. A connection's handle closes it when
// the last one goes; a stream's handle keeps its connection's.
#pragma once

#include "core/wire/quic/core.h"

namespace kestrune::quic {

class ConnectionHandle final : public Connection,
                               public std::enable_shared_from_this<ConnectionHandle> {
 public:
  explicit ConnectionHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~ConnectionHandle() override { core_->CloseWithError(0, ""); }

  Result<StreamPtr> OpenStream() override { return Wrap(core_->OpenStream(true, nullptr)); }
  Result<StreamPtr> OpenUniStream() override { return Wrap(core_->OpenStream(false, nullptr)); }
  Result<StreamPtr> OpenStreamSync(const Context& ctx) override {
    return Wrap(core_->OpenStream(true, &ctx));
  }
  Result<StreamPtr> OpenUniStreamSync(const Context& ctx) override {
    return Wrap(core_->OpenStream(false, &ctx));
  }
  Result<StreamPtr> AcceptStream(const Context& ctx) override {
    return Wrap(core_->AcceptStream(true, ctx));
  }
  Result<StreamPtr> AcceptUniStream(const Context& ctx) override {
    return Wrap(core_->AcceptStream(false, ctx));
  }
  Status SendDatagram(ByteView payload) override { return core_->SendDatagram(payload); }
  Status SendDatagramSync(const Context& ctx, std::span<const ByteView> parts) override {
    return core_->SendDatagram(parts, &ctx);
  }
  Status SendDatagramsSync(const Context& ctx, ByteView prefix, std::span<const ByteView> payloads,
                           size_t& queued) override {
    return core_->SendDatagrams(prefix, payloads, ctx, queued);
  }
  Result<Buffer> ReceiveDatagram(const Context& ctx) override {
    return core_->ReceiveDatagram(ctx);
  }
  Result<size_t> ReceiveDatagrams(const Context& ctx, std::span<Buffer> datagrams) override {
    return core_->ReceiveDatagrams(ctx, datagrams);
  }
  size_t MaxDatagramPayload() const override { return core_->MaxDatagramPayload(); }
  void CloseWithError(uint64_t code, std::string_view reason) override {
    core_->CloseWithError(code, reason);
  }
  std::optional<CloseReason> Reason() const override { return core_->Reason(); }
  const Context& context() const override { return core_->context(); }
  Status WaitHandshake(const Context& ctx) override { return core_->WaitHandshake(ctx); }
  ConnectionState State() const override { return core_->State(); }
  Result<crypto::Secret> ExportKeyingMaterial(std::string_view label, ByteView context,
                                              size_t size) const override {
    return core_->ExportKeyingMaterial(label, context, size);
  }
  void SetCongestionController(std::unique_ptr<CongestionController> controller) override {
    core_->SetCongestionController(std::move(controller));
  }
  Stats GetStats() const override { return core_->GetStats(); }
  const Config& config() const override { return core_->config(); }
  NetAddr LocalAddr() const override { return core_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return core_->RemoteAddr(); }
  void Ping() override { core_->Ping(); }

  Core& core() { return *core_; }

 private:
  Result<StreamPtr> Wrap(Result<StreamId> id);

  std::shared_ptr<Core> core_;
};

}  // namespace kestrune::quic
