#include "core/Corvane/adapter/outbound/classic_proxy.h"

#include "core/Corvane/component/ca/config.h"
#include "core/wire/tls/client.h"

namespace kestrune::outbound {

void ClassicProxyOption::Describe(FieldTable<ClassicProxyOption>& field) {
  field.Base<ServerOption>();
  field.Base<CertificateOptions>();
  field("username", &ClassicProxyOption::username);
  field("password", &ClassicProxyOption::password, kSecret);
  field("tls", &ClassicProxyOption::tls);
  field("sni", &ClassicProxyOption::sni);
}

Result<StreamPtr> ClassicProxy::ConnectToServer(const Context& ctx) const {
  const Result<StreamPtr> conn = dialer()->DialContext(ctx, "tcp", server());
  if (!conn) return ConnectError(conn.error());
  if (!tls_) return conn;
  const Result<tls::ConnPtr> secured = tls::Client(ctx, *conn, *tls_);
  if (!secured) return ConnectError(secured.error());
  return *secured;
}

Result<std::optional<tls::ClientConfig>> TLSConfigOf(const ClassicProxyOption& option,
                                                     const std::string& server_name) {
  if (!option.tls) return std::nullopt;
  return TRY(ca::GetTLSConfig({
      .tls_config = {.server_name = server_name, .insecure_skip_verify = option.skip_cert_verify},
      .fingerprint = option.fingerprint,
      .name_cert_verify = option.name_cert_verify,
      .certificate = option.certificate,
      .private_key = option.private_key,
  }));
}

}  // namespace kestrune::outbound
