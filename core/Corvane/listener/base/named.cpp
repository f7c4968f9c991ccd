#include "core/Corvane/listener/base/named.h"

#include "base/text.h"
#include "core/Corvane/common/ranges.h"
#include "core/Corvane/log/log.h"

namespace kestrune::listener {
namespace {

class NamedInbound final : public InboundListener {
 public:
  NamedInbound(std::string label, InboundConfig config, Site site, Opener open)
      : label_(std::move(label)),
        config_(std::move(config)),
        site_(std::move(site)),
        open_(std::move(open)) {}

  const std::string& Name() const override { return site_.additions.in_name; }
  const InboundConfig& Config() const override { return config_; }
  std::string RawAddress() const override { return site_.listen; }

  std::string Address() const override {
    if (server_ == nullptr) return {};
    std::vector<std::string> texts;
    for (const NetAddr& address : server_->AddrList()) texts.push_back(address.ToString());
    return Join(texts, ",");
  }

  Status Listen(Tunnel& tunnel, std::function<void()> ended) override {
    site_.tunnel = &tunnel;
    site_.ended = std::move(ended);
    server_ = TRY(open_(site_));
    log::Infoln("{} listening at: {}", label_, Address());
    return {};
  }

  void Close() override {
    if (server_ != nullptr) std::exchange(server_, nullptr)->Close();
  }

  std::shared_ptr<void> HoldFilters() override {
    return server_ != nullptr ? server_->HoldFilters() : nullptr;
  }

 private:
  const std::string label_;
  const InboundConfig config_;
  Site site_;
  const Opener open_;
  MultiAddrListenerPtr server_;
};

Result<std::string> ExpandAddresses(std::string_view listen, std::string_view port_ranges) {
  const IpAddr ip = TRY(IpAddr::Parse(listen));
  const auto ports = TRY(NewUnsignedRanges<uint16_t>(port_ranges));
  if (ports.empty()) return AddrPort{ip, 0}.ToString();
  std::vector<std::string> addresses;
  ports.Range([&](uint16_t port) {
    addresses.push_back(AddrPort{ip, port}.ToString());
    return true;
  });
  return Join(addresses, ",");
}

}  // namespace

Status CheckUserSecret(std::string_view name, size_t index, std::string_view secret,
                       std::string_view what) {
  if (!secret.empty()) return {};
  if (name.empty()) return Fail("users[{}] has no {}", index, what);
  return Fail("user {} has no {}", Quote(name), what);
}

void BaseOption::Describe(FieldTable<BaseOption>& field) {
  field("name", &BaseOption::name, kRequired);
  field("listen", &BaseOption::listen);
  field("port", &BaseOption::port);
  field("rule", &BaseOption::special_rules);
  field("proxy", &BaseOption::special_proxy);
  field("routing-mark", &BaseOption::routing_mark);
}

Result<InboundListenerPtr> internal::NewInbound(std::string_view title, const BaseOption& base,
                                                Value options, Opener open, std::string_view note,
                                                std::string_view role) {
  const std::string listen = base.listen.empty() ? "0.0.0.0" : base.listen;
  options.Set("listen", listen);
  Site site{.listen_config = inbound::ListenConfig(base.routing_mark),
            .additions = {base.name, base.special_rules, base.special_proxy}};
  site.listen = TRY(ExpandAddresses(listen, base.port));
  std::string label = note.empty() ? fmt::format("{}[{}] {}", title, base.name, role)
                                   : fmt::format("{}[{}]({}){}", title, base.name, note, role);
  return std::make_shared<NamedInbound>(std::move(label),
                                        InboundConfig{std::string(title), options.ToString()},
                                        std::move(site), std::move(open));
}

}  // namespace kestrune::listener
