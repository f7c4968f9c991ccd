// The REALITY front of a listener. A client that holds our public key gets a TLS connection whose
// handshake has the shape of a real site's; anybody else is connected to that site.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/record.h"
#include "core/Corvane/component/tls/reality_auth.h"

namespace kestrune {
class Tunnel;
}

namespace kestrune::reality {

// For one direction of a stranger's connection. No rate is no limit.
struct LimitFallback {
  uint64_t after_bytes = 0;
  uint64_t bytes_per_sec = 0;
  uint64_t burst_bytes_per_sec = 0;

  static void Describe(FieldTable<LimitFallback>& field);
};

// The `reality-config` of a listener.
struct Config {
  std::string dest;
  std::string private_key;
  std::vector<std::string> short_id;
  std::vector<std::string> server_names;
  int64_t max_time_difference = 0;  // microseconds; 0 allows any
  std::string proxy;
  LimitFallback limit_fallback_upload;
  LimitFallback limit_fallback_download;

  bool IsEnabled() const { return !private_key.empty(); }
  static void Describe(FieldTable<Config>& field);
};

inline constexpr ErrorCode kErrRelayed{"REALITY: connection relayed to the real site"};

// Immutable; serves all of a listener's connections at once.
class Builder {
 public:
  using Dial = std::function<Result<StreamPtr>()>;

  // `dial` reaches the real site.
  static Result<std::shared_ptr<const Builder>> New(const Config& config, Dial dial);

  // For a stranger this lasts as long as the visit to the real site, and then fails with
  // kErrRelayed. The context's deadline bounds a handshake; only its cancellation ends a visit.
  Result<StreamPtr> Handshake(const Context& ctx, StreamPtr stream) const;

 private:
  std::optional<tls::RealityAuth> Admit(const tls::ClientHello& hello) const;

  Dial dial_;
  crypto::Secret private_key_;
  std::set<tls::RealityShortId> short_ids_;
  std::set<std::string> server_names_;
  std::chrono::microseconds max_time_difference_{};
  LimitFallback upload_limit_;
  LimitFallback download_limit_;
};

// One that reaches `dest` through the dispatcher, by the rules or by the configured proxy.
Result<std::shared_ptr<const Builder>> Build(const Config& config, Tunnel* tunnel);

}  // namespace kestrune::reality
