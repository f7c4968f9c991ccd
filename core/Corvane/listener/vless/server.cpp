#include "core/Corvane/listener/vless/server.h"

#include "core/Corvane/listener/frame/frame.h"
#include "core/Corvane/transport/vless/encryption/instance.h"

namespace kestrune::listener {
namespace {

Result<MultiAddrListenerPtr> Open(const VlessOption& option, const Site& site) {
  // Shared by the connections, and closed with the last of them and the listener.
  const vless::encryption::ServerInstancePtr decryption =
      TRY(vless::encryption::NewServer(option.decryption));
  const xhttp::Config& xhttp = option.xhttp_config;
  if (!xhttp.mode.empty() && xhttp.mode != "auto" && xhttp.mode != "stream-one" &&
      xhttp.mode != "stream-up" && xhttp.mode != "packet-up")
    return Fail("unsupported xhttp mode");
  TRY(xhttp::RefuseMissingSettings(option.xhttp_config.rest));
  for (size_t i = 0; i < option.users.size(); ++i) {
    TRY(CheckUserSecret(option.users[i].name, i, option.users[i].uuid, "uuid"));
  }
  const vless::Service service(std::vector<vless::User>(option.users.begin(), option.users.end()));
  const bridge::ListenerHandler handler(*site.tunnel, InboundType::kVless, site.additions,
                                        option.mux_option);
  const auto decode = [=](StreamPtr conn) -> Result<Session> {
    if (decryption) conn = TRY(decryption->Handshake(std::move(conn)));
    const vless::Request request = TRY(service.Accept(std::move(conn)));
    return [handler = handler.WithUser(request.user), request] { handler.NewRequest(request); };
  };
  Frame frame = TRY(Frame::New(option, site.tunnel, decode));
  frame.OnClose([handler] { handler.Close(); });
  if (!xhttp.path.empty() || !xhttp.host.empty() || !xhttp.mode.empty()) TRY(frame.AddXhttp(xhttp));
  if (!frame.IsEncrypted() && !decryption && !option.allow_insecure) {
    return Fail(
        "disallow using Vless without any "
        "certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config");
  }
  return frame.Open(site);
}

}  // namespace

void XhttpServerOption::Describe(FieldTable<XhttpServerOption>& field) {
  using C = xhttp::Config;
  field.Remain(&XhttpServerOption::rest);
  field("path", &C::path);
  field("host", &C::host);
  field("mode", &C::mode);
  xhttp::DescribeRequestLayout(field);
  field("no-sse-header", &C::no_sse_header);
  field("sc-stream-up-server-secs", &C::sc_stream_up_server_secs);
  field("sc-max-buffered-posts", &C::sc_max_buffered_posts);
  field("sc-max-each-post-bytes", &C::sc_max_each_post_bytes);
}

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
