#include "core/Corvane/component/tls/reality.h"

#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/component/tls/fingerprints.h"
#include "core/Corvane/component/tls/reality_auth.h"
#include "core/Corvane/ntp/ntp.h"
#include "core/wire/tls/key_share.h"

namespace kestrune::tls {
namespace {

Result<RealityAuth> SealHello(const RealityConfig& config, ClientHello& hello,
                              const std::vector<KeyShare>& shares) {
  const Bytes our_key = RealityAuth::ClientKey(hello);
  for (const KeyShare& share : shares) {
    if (our_key.empty() || !AsText(share.public_key()).ends_with(AsText(our_key))) continue;
    RealityAuth auth = TRY(RealityAuth::Agree(share.x25519_key(), config.public_key, hello));
    const auto now = std::chrono::system_clock::to_time_t(ntp::Now());
    auth.Seal({static_cast<uint32_t>(now), config.short_id}, hello);
    return auth;
  }
  return Fail("REALITY needs a fingerprint with an X25519 key share");
}

}  // namespace

Result<ConnPtr> GetRealityConn(const Context& ctx, StreamPtr stream, std::string_view server_name,
                               const RealityConfig& config, const Fingerprint& fingerprint) {
  std::optional<RealityAuth> auth;
  bool proved = false;

  ClientConfig client{.server_name = std::string(server_name), .accept_ed25519 = true};
  if (!config.support_x25519mlkem768) BuildRemovedX25519MLKEM768HandshakeState(client);
  client.seal_hello = [&](ClientHello& hello, const std::vector<KeyShare>& shares) -> Status {
    auth = TRY(SealHello(config, hello, shares));
    return {};
  };
  // The real site gets what a browser would give it: an alert for a bad chain, else a Finished.
  std::optional<Error> bad_chain;
  client.verify = [&](const Chain& chain, std::string_view name) -> Status {
    proved = auth->IsMarked(chain.front());
    const Status verdict = proved ? Status() : ca::GetCertPool().Verify(chain, name, ntp::Now());
    if (!verdict) bad_chain = verdict.error();
    return verdict;
  };

  const Result<ConnPtr> conn = UClient(ctx, std::move(stream), std::move(client), fingerprint);
  if (bad_chain) return Fail("{}: {}", Error(kErrRealityAuthentication), bad_chain->text());
  if (!conn || (proved && (*conn)->state().version == kVersionTls13)) return conn;
  (*conn)->Close();
  return Fail(kErrRealityAuthentication);
}

}  // namespace kestrune::tls
