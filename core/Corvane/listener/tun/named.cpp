/*
 * Makes an inbound of a `tun` entry: NewTun hands NewInbound a function that opens the TUN
 * listener for a site and wraps it as a listener of many addresses.
 */
#include "core/Corvane/listener/tun/named.h"

#include "core/Corvane/listener/tun/tun.h"

namespace kestrune::listener {
namespace {

class RunningTun final : public MultiAddrListener {
 public:
  explicit RunningTun(std::unique_ptr<tun::Listener> tun) : tun_(std::move(tun)) {}
  std::vector<NetAddr> AddrList() const override { return {NetAddr::Opaque(tun_->Address())}; }
  void Close() override { (void)tun_->Close(); }
  std::shared_ptr<void> HoldFilters() override { return tun_->HoldFilters(); }

 private:
  const std::unique_ptr<tun::Listener> tun_;
};

}  // namespace

void TunOption::Describe(FieldTable<TunOption>& field) {
  field.Base<BaseOption>();
  field.Embed(&TunOption::tun);
}

Result<InboundListenerPtr> NewTun(const TunOption& option) {
  Tun config = option.tun;
  // Set whatever the entry says. The lambda keeps its own copy of the config, so it does not
  // depend on how long option lives.
  config.enable = true;
  return NewInbound("Tun", option, [config](const Site& site) -> Result<MultiAddrListenerPtr> {
    std::unique_ptr<tun::Listener> tun =
        TRY(tun::Listener::New(config, *site.tunnel, site.additions, site.ended));
    return std::make_shared<RunningTun>(std::move(tun));
  });
}

}  // namespace kestrune::listener
