// The base of the HTTP and SOCKS5 adapters: a server that is reached in the clear or over plain
// TLS.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"
#include "core/Corvane/adapter/outbound/tls_options.h"

namespace kestrune::outbound {

struct ClassicProxyOption : ServerOption, CertificateOptions {
  std::string username;
  std::string password;
  bool tls = false;
  std::string sni;  // the TLS server name; the server's when empty

  static void Describe(FieldTable<ClassicProxyOption>& field);
};

class ClassicProxy : public Base {
 protected:
  ClassicProxy(AdapterType type, const ServerOption& option, std::optional<tls::ClientConfig> tls)
      : Base(type, option), tls_(std::move(tls)) {}

  Result<StreamPtr> ConnectToServer(const Context& ctx) const;

 private:
  const std::optional<tls::ClientConfig> tls_;
};

// None unless the option asks for TLS.
Result<std::optional<tls::ClientConfig>> TLSConfigOf(const ClassicProxyOption& option,
                                                     const std::string& server_name);

}  // namespace kestrune::outbound
