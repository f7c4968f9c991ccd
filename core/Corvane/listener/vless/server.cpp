#include "core/Corvane/listener/vless/server.h"

#include "core/Corvane/listener/frame/frame.h"

namespace kestrune::listener {
namespace {

Result<MultiAddrListenerPtr> Open(const VlessOption& option, const Site& site) {
  if (!option.decryption.empty() && option.decryption != "none") {
    return Fail("VLESS encryption is not supported");
  }
  for (const std::string_view key : {"path", "host", "mode"}) {
    if (option.xhttp_config.Has(key)) return Fail("xhttp is not supported");
  }
  const vless::Service service(std::vector<vless::User>(option.users.begin(), option.users.end()));
  const bridge::ListenerHandler handler(*site.tunnel, InboundType::kVless, site.additions,
                                        option.mux_option);
  const auto decode = [=](StreamPtr conn) -> Result<Session> {
    const vless::Request request = TRY(service.Accept(std::move(conn)));
    return [handler = handler.WithUser(request.user), request] { handler.NewRequest(request); };
  };
  const Frame frame = TRY(Frame::New(option, site.tunnel, decode));
  if (!frame.IsEncrypted() && !option.allow_insecure) {
    return Fail(
        "disallow using Vless without any "
        "certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config");
  }
  return frame.Open(site);
}

}  // namespace

void VlessUser::Describe(FieldTable<VlessUser>& field) {
  field("username", &VlessUser::name);
  field("uuid", &VlessUser::uuid, kRequired | kSecret);
  field("flow", &VlessUser::flow);
}

void VlessOption::Describe(FieldTable<VlessOption>& field) {
  field.Base<TransportOption>();
  field("users", &VlessOption::users, kRequired);
  field("allow-insecure", &VlessOption::allow_insecure);
  field("decryption", &VlessOption::decryption, kSecret);
  field("xhttp-config", &VlessOption::xhttp_config);
}

Result<InboundListenerPtr> NewVless(const VlessOption& option) {
  return NewInbound("Vless", option, [option](const Site& site) { return Open(option, site); });
}

}  // namespace kestrune::listener
