// The options that protocol servers share: what stands in front of the protocol, and what carries
// it.
#pragma once

#include "core/Corvane/listener/base/named.h"
#include "core/Corvane/listener/bridge/handler.h"
#include "core/Corvane/listener/reality/reality.h"
#include "core/Corvane/transport/tlsmirror/config.h"

namespace kestrune::listener {

// The options of a layer that the engine lacks. A server that asks for one does not start.
struct MissingLayer {
  bool enable = false;
  ValueMap settings;

  // For layers that are switched on by a setting rather than by `enable`.
  bool Has(std::string_view key) const { return !settings[key].AsString().empty(); }
  static void Describe(FieldTable<MissingLayer>& field);
};

// Where a front reaches the real site: an address, by the rules or by a named proxy.
struct ShadowTLSHandshakeOptions {
  std::string dest;
  std::string proxy;

  static void Describe(FieldTable<ShadowTLSHandshakeOptions>& field);
};

struct ShadowTLSUser {
  std::string name;
  std::string password;

  static void Describe(FieldTable<ShadowTLSUser>& field);
};

struct ShadowTLSFront {
  bool enable = false;
  int version = 0;
  std::string password;
  std::vector<ShadowTLSUser> users;
  ShadowTLSHandshakeOptions handshake;
  std::map<std::string, ShadowTLSHandshakeOptions> handshake_for_server_name;
  bool strict_mode = false;
  std::string wildcard_sni;  // "authed" or "all"; anything else is off

  static void Describe(FieldTable<ShadowTLSFront>& field);
};

struct JLSUser {
  std::string username;
  std::string password;

  static void Describe(FieldTable<JLSUser>& field);
};

struct JLSFront {
  bool enable = false;
  std::vector<JLSUser> users;
  std::string sni;
  std::string dest;
  std::vector<std::string> alpn;
  std::string proxy;
  uint64_t rate_limit = 0;

  static void Describe(FieldTable<JLSFront>& field);
};

struct ResTLSFront {
  bool enable = false;
  std::string dest;  // the site, which is also the name that the server answers to
  std::string password;
  std::string restls_script;
  int64_t min_record_len = 0;
  std::string proxy;

  static void Describe(FieldTable<ResTLSFront>& field);
};

// The `tlsmirror-config` of a VMess server. On when the key is given.
struct TLSMirrorFront {
  std::string primary_key;
  std::string dest;
  std::string proxy;
  std::vector<uint16_t> explicit_nonce_ciphersuites;
  tlsmirror::TimeSpec defer_instance_derived_write_time;
  tlsmirror::TransportLayerPadding transport_layer_padding;
  std::optional<tlsmirror::ConnectionEnrolment> connection_enrolment;
  bool sequence_watermarking_enabled = false;

  bool IsEnabled() const { return !primary_key.empty(); }
  static void Describe(FieldTable<TLSMirrorFront>& field);
};

struct FrontOption : BaseOption {
  bridge::MuxOption mux_option;
  ShadowTLSFront shadow_tls;
  ResTLSFront res_tls;
  JLSFront jls_config;

  static void Describe(FieldTable<FrontOption>& field);
};

struct TransportOption : FrontOption {
  std::string ws_path;
  std::string grpc_service_name;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  reality::Config reality_config;

  static void Describe(FieldTable<TransportOption>& field);
};

// A server of the general section, which is written as "scheme://user:password@address".
struct ServerLink {
  std::string listen;
  std::string user;
  std::string password;

  // None for an empty text and for one that is no URL.
  static std::optional<ServerLink> Parse(std::string_view text);
  Site SiteFor(std::string in_name, Tunnel& tunnel) const;
};

}  // namespace kestrune::listener
