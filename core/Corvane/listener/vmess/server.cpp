#include "core/Corvane/listener/vmess/server.h"

#include "base/json.h"
#include "core/Corvane/listener/frame/frame.h"

namespace kestrune::listener {
namespace {

Result<MultiAddrListenerPtr> Open(const VmessOption& option, const Site& site,
                                  std::string config = {}) {
  if (option.mekya_config.enable) return Fail("mekya is not supported");
  if (option.mkcp_config.enable) return Fail("mkcp is not supported");
  const auto service = std::make_shared<vmess::Service>(
      std::vector<vmess::User>(option.users.begin(), option.users.end()));
  const bridge::ListenerHandler handler(*site.tunnel, InboundType::kVmess, site.additions,
                                        option.mux_option);
  const auto decode = [=](StreamPtr conn) -> Result<Session> {
    const vmess::Request request = TRY(service->Accept(std::move(conn)));
    return [handler = handler.WithUser(request.user), request] { handler.NewRequest(request); };
  };
  return TRY(Frame::New(option, site.tunnel, decode, &option.tlsmirror_config))
      .Open(site, std::move(config));
}

}  // namespace

void VmessUser::Describe(FieldTable<VmessUser>& field) {
  field("username", &VmessUser::name);
  field("uuid", &VmessUser::uuid, kRequired | kSecret);
  field("alterId", &VmessUser::alter_id);
}

void VmessOption::Describe(FieldTable<VmessOption>& field) {
  field.Base<TransportOption>();
  field("users", &VmessOption::users, kRequired);
  field("tlsmirror-config", &VmessOption::tlsmirror_config);
  field("mekya-config", &VmessOption::mekya_config, kSecret);
  field("mkcp-config", &VmessOption::mkcp_config, kSecret);
}

Result<InboundListenerPtr> NewVmess(const VmessOption& option) {
  return NewInbound("Vmess", option, [option](const Site& site) { return Open(option, site); });
}

Result<MultiAddrListenerPtr> OpenVmess(const ServerLink& link, Tunnel& tunnel) {
  VmessOption option;
  option.users.push_back({{link.user, link.password, 1}});
  // The control interface shows this.
  const ValueMap user = {{"Username", link.user}, {"UUID", "***"}, {"AlterID", 1}};
  const ValueMap shown = {{"Enable", true}, {"Listen", link.listen}, {"Users", ValueList(1, user)}};
  return Open(option, link.SiteFor("DEFAULT-VMESS", tunnel), ToJson(shown));
}

}  // namespace kestrune::listener
