#include "core/Corvane/listener/vmess/server.h"

#include "base/json.h"
#include "base/text.h"
#include "core/Corvane/listener/frame/frame.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/tlsmirror/enrollment.h"

namespace kestrune::listener {
namespace {

// Answers the TLS mirror's enrolment control connections, which its clients send to a name of its
// primary key, and routes every other connection as it would be.
class EnrollmentTunnel final : public Tunnel {
 public:
  EnrollmentTunnel(Tunnel& inner, std::string primary_key, std::string host)
      : inner_(inner), primary_key_(std::move(primary_key)), host_(std::move(host)) {}

  void HandleTCPConn(StreamPtr conn, MetadataPtr metadata) override {
    if (metadata->network != NetWork::kTcp || metadata->dst_port != 80 ||
        !EqualsIgnoreCase(metadata->host, host_)) {
      return inner_.HandleTCPConn(std::move(conn), std::move(metadata));
    }
    const Status served = tlsmirror::ServeEnrollmentControlConnection({}, conn, primary_key_);
    if (!served) {
      log::Warnln("tlsmirror enrollment control connection failed: {}", served.error());
      conn->Close();
    }
  }
  void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) override {
    inner_.HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  kestrune::NatTable* NatTable() override { return inner_.NatTable(); }
  std::shared_ptr<Proxy> FindProxy(std::string_view name) override {
    return inner_.FindProxy(name);
  }

 private:
  Tunnel& inner_;
  const std::string primary_key_;
  const std::string host_;
};

// The tunnel itself, unless the mirror enrols its connections and its key gives a control host.
std::shared_ptr<Tunnel> WrapTunnel(const TLSMirrorFront& mirror, Tunnel& tunnel) {
  if (!mirror.IsEnabled() || !mirror.connection_enrolment) return nullptr;
  const Result<tlsmirror::PrimaryKey> key = tlsmirror::DecodePrimaryKey(mirror.primary_key);
  if (!key) return nullptr;
  return std::make_shared<EnrollmentTunnel>(tunnel, mirror.primary_key,
                                            tlsmirror::ServerIdentifierHost(*key));
}

Result<MultiAddrListenerPtr> Open(const VmessOption& option, const Site& site,
                                  std::string config = {}) {
  if (option.mekya_config.enable) {
    if (option.mkcp_config.enable) return Fail("mkcp-config is unavailable in mekya");
    if (!option.ws_path.empty() || !option.grpc_service_name.empty())
      return Fail("ws and grpc are unavailable in mekya");
    TRY(option.mekya_config.kcp.Check());
  }
  if (option.mkcp_config.enable) {
    for (const auto& [on, name] :
         {std::pair(option.shadow_tls.enable, "ShadowTLS"),
          std::pair(option.res_tls.enable, "Restls"), std::pair(option.jls_config.enable, "JLS")}) {
      if (on) return Fail("{} only supports TCP transports", name);
    }
    TRY(option.mkcp_config.Check());
  }
  for (size_t i = 0; i < option.users.size(); ++i) {
    TRY(CheckUserSecret(option.users[i].name, i, option.users[i].uuid, "uuid"));
  }
  const auto service = std::make_shared<vmess::Service>(
      std::vector<vmess::User>(option.users.begin(), option.users.end()));
  const std::shared_ptr<Tunnel> enrollment = WrapTunnel(option.tlsmirror_config, *site.tunnel);
  // The enrolment's tunnel ends with the listener, before the tasks of its last connections may.
  const bridge::ListenerHandler handler =
      enrollment ? bridge::ListenerHandler(enrollment, InboundType::kVmess, site.additions,
                                           option.mux_option)
                 : bridge::ListenerHandler(*site.tunnel, InboundType::kVmess, site.additions,
                                           option.mux_option);
  const auto decode = [=](StreamPtr conn) -> Result<Session> {
    const vmess::Request request = TRY(service->Accept(std::move(conn)));
    return [handler = handler.WithUser(request.user), request] { handler.NewRequest(request); };
  };
  Frame frame = TRY(Frame::New(option, site.tunnel, decode, &option.tlsmirror_config));
  frame.OnClose([handler] { handler.Close(); });
  if (option.mkcp_config.enable) frame.OverMkcp(option.mkcp_config);
  if (option.mekya_config.enable) frame.OverMekya(option.mekya_config);
  return frame.Open(site, std::move(config));
}

}  // namespace

void VmessUser::Describe(FieldTable<VmessUser>& field) {
  field("username", &VmessUser::name);
  field("uuid", &VmessUser::uuid, kRequired | kSecret);
  field("alterId", &VmessUser::alter_id);
}

void MkcpServerOption::Describe(FieldTable<MkcpServerOption>& field) {
  field("enable", &MkcpServerOption::enable);
  field.Base<mkcp::Config>();
}

void MekyaServerOption::Describe(FieldTable<MekyaServerOption>& field) {
  field("enable", &MekyaServerOption::enable);
  field.Base<mekya::Config>();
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
