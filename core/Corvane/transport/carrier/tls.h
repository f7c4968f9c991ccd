// The one place where an outbound stream is wrapped in TLS, or in something that looks like it.
#pragma once

#include <optional>

#include "core/Corvane/component/ech/ech.h"
#include "core/Corvane/component/tls/reality.h"
#include "core/Corvane/transport/jls/client.h"
#include "core/Corvane/transport/restls/restls.h"
#include "core/Corvane/transport/shadowtls/client.h"
#include "core/Corvane/transport/tlsmirror/conn.h"

namespace kestrune::carrier {

struct TLSConfig {
  std::string host;  // sent, and what the certificate must be for
  bool skip_cert_verify = false;
  std::string name_cert_verify;  // checked in the place of `host`
  std::string fingerprint;       // a certificate pin
  std::string certificate;       // the client's key pair, each PEM text or a path
  std::string private_key;
  std::string client_fingerprint;  // the browser whose hello to send
  std::vector<std::string> next_protos;
  // A browser's hello then offers HTTP/1.1 alone, as the browser would.
  bool for_websocket = false;
  ech::Config ech;
  // Takes the place of certificates and of ECH.
  std::optional<tls::RealityConfig> reality;
  // The layers that only look like TLS to an onlooker. The first of them that is set takes the
  // place of everything above.
  std::optional<shadowtls::Config> shadow_tls;
  std::optional<restls::Config> restls;
  std::optional<jls::Config> jls;
  std::optional<tlsmirror::Config> tlsmirror;
  tlsmirror::EnrollmentDialer tlsmirror_dialer;

  Result<tls::ClientConfig> ToStdConfig() const;
};

// The context bounds the handshake. On failure the caller closes the connection.
Result<StreamPtr> StreamTLSConn(const Context& ctx, StreamPtr conn, const TLSConfig& config);

}  // namespace kestrune::carrier
