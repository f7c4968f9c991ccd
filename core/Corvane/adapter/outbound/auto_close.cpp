#include "core/Corvane/adapter/outbound/auto_close.h"

#include "base/value.h"
#include "core/Corvane/common/batch.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/sync.h"

namespace kestrune::outbound {
namespace {

class AutoClose final : public ProxyAdapter, public std::enable_shared_from_this<AutoClose> {
 public:
  explicit AutoClose(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

  const std::string& Name() const override { return adapter_->Name(); }
  AdapterType Type() const override { return adapter_->Type(); }
  std::string Addr() const override { return adapter_->Addr(); }
  kestrune::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  Value MarshalJSON() override { return adapter_->MarshalJSON(); }
  bool SupportUDP() override { return adapter_->SupportUDP(); }
  bool SupportUOT() override { return adapter_->SupportUOT(); }
  bool IsL3Protocol(const Metadata& metadata) override { return adapter_->IsL3Protocol(metadata); }
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override {
    return adapter_->Unwrap(metadata, touch);
  }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    return AddRef(TRY(adapter_->DialContext(ctx, metadata)));
  }
  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    return AddRef(TRY(adapter_->ListenPacketContext(ctx, metadata)));
  }

  void Close() override {
    const std::lock_guard lock(mutex_);
    if (std::exchange(closed_, true)) return;
    log::Debugln("Closing outdated proxy [{}]", Name());
    adapter_->Close();
  }

 private:
  // The same connection, by a pointer that also owns this.
  template <typename Connection>
  std::shared_ptr<Connection> AddRef(std::shared_ptr<Connection> conn) {
    using Owners = std::pair<std::shared_ptr<AutoClose>, std::shared_ptr<Connection>>;
    return {std::make_shared<Owners>(shared_from_this(), conn), conn.get()};
  }

  const ProxyAdapterPtr adapter_;
  Mutex mutex_;
  bool closed_ = false;
};

// A reload releases thousands of adapters at once, and a task for each would cost a stack for each.
void CloseAndDelete(AutoClose* adapter) {
  constexpr size_t kClosedAtOnce = 16;
  static auto* const closing = new Batch<bool>({}, kClosedAtOnce);
  closing->Go("", [adapter]() -> Result<bool> {
    adapter->Close();
    delete adapter;
    return true;
  });
}

}  // namespace

ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter) {
  return std::shared_ptr<AutoClose>(new AutoClose(std::move(adapter)), CloseAndDelete);
}

}  // namespace kestrune::outbound
