#include "core/Corvane/adapter/outbound/anytls.h"

#include "base/text.h"
#include "core/Corvane/transport/anytls/client.h"
#include "core/Corvane/transport/uot/uot.h"

namespace kestrune::outbound {
namespace {

class AnyTLS final : public Base {
 public:
  AnyTLS(const AnyTLSOption& option, carrier::TLSConfig tls)
      : Base(AdapterType::kAnyTLS, option),
        tls_(std::move(tls)),
        client_(option.password, [this](const Context& ctx) { return DialTLS(ctx); },
                {.idle_session_check_interval = FromSeconds(option.idle_session_check_interval),
                 .idle_session_timeout = FromSeconds(option.idle_session_timeout),
                 .min_idle_session = option.min_idle_session,
                 .disable_reuse = option.disable_reuse}) {}

  bool SupportUOT() override { return true; }

  void Close() override { client_.Close(); }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    return NewConn(TRY(client_.CreateProxy(ctx, metadata.Destination())));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(ResolveUDP(ctx, metadata));
    const StreamPtr stream = TRY(client_.CreateProxy(ctx, uot::RequestDestination(2)));
    return NewPacketConn(TRY(uot::Dial(stream, metadata.AddrPort())));
  }

 private:
  Result<StreamPtr> DialTLS(const Context& ctx) const {
    StreamPtr conn = TRY(dialer()->DialContext(ctx, "tcp", server()));
    Result<StreamPtr> secured = carrier::StreamTLSConn(ctx, conn, tls_);
    if (!secured) conn->Close();
    return secured;
  }

  const carrier::TLSConfig tls_;
  anytls::Client client_;
};

}  // namespace

void AnyTLSOption::Describe(FieldTable<AnyTLSOption>& field) {
  field.Base<ServerOption>();
  field("password", &AnyTLSOption::password, kRequired | kSecret);
  field("alpn", &AnyTLSOption::alpn);
  field("sni", &AnyTLSOption::sni);
  field.Embed(&AnyTLSOption::certificates);
  field("client-fingerprint", &AnyTLSOption::client_fingerprint);
  field("ech-opts", &AnyTLSOption::ech_opts);
  field("shadow-tls-opts", &AnyTLSOption::shadow_tls_opts);
  field("restls-opts", &AnyTLSOption::restls_opts);
  field("jls-opts", &AnyTLSOption::jls_opts);
  field("idle-session-check-interval", &AnyTLSOption::idle_session_check_interval);
  field("idle-session-timeout", &AnyTLSOption::idle_session_timeout);
  field("min-idle-session", &AnyTLSOption::min_idle_session);
  field("disable-reuse", &AnyTLSOption::disable_reuse);
}

Result<BasePtr> NewAnyTLS(AnyTLSOption option) {
  carrier::TLSConfig tls =
      option.certificates.ToTLSConfig(option.sni.empty() ? option.server : option.sni);
  tls.client_fingerprint = option.client_fingerprint;
  tls.next_protos = option.alpn;
  tls.ech = TRY(option.ech_opts.Parse());
  tls.shadow_tls = TRY(option.shadow_tls_opts.Parse());
  tls.restls = TRY(option.restls_opts.Parse(tls.host, option.client_fingerprint));
  tls.jls = TRY(option.jls_opts.Parse());
  std::vector<std::string_view> modes;
  if (tls.shadow_tls) modes.push_back("ShadowTLS");
  if (tls.restls) modes.push_back("Restls");
  if (tls.jls) modes.push_back("JLS");
  if (modes.size() > 1) return Fail("security modes are mutually exclusive: {}", Join(modes, ", "));
  return std::make_shared<AnyTLS>(option, std::move(tls));
}

}  // namespace kestrune::outbound
