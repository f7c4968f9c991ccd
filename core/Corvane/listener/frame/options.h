// The options that protocol servers share: what stands in front of the protocol, and what carries
// it.
#pragma once

#include "core/Corvane/listener/base/named.h"
#include "core/Corvane/listener/bridge/handler.h"
#include "core/Corvane/listener/reality/reality.h"

namespace kestrune::listener {

// The options of a layer that the engine lacks. A server that asks for one does not start.
struct MissingLayer {
  bool enable = false;
  ValueMap settings;

  // For layers that are switched on by a setting rather than by `enable`.
  bool Has(std::string_view key) const { return !settings[key].AsString().empty(); }
  static void Describe(FieldTable<MissingLayer>& field);
};

struct FrontOption : BaseOption {
  bridge::MuxOption mux_option;
  MissingLayer shadow_tls;
  MissingLayer res_tls;
  MissingLayer jls_config;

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
