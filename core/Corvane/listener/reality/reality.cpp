#include "core/Corvane/listener/reality/reality.h"

#include "base/encoding.h"
#include "base/scope_exit.h"
#include "core/Corvane/listener/inner/inner.h"
#include "core/Corvane/listener/reality/fallback.h"
#include "core/Corvane/listener/reality/imitation.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/ntp/ntp.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::reality {
namespace {

constexpr Duration kHandshakeTimeout = 30s;

Result<tls::RealityShortId> ParseShortId(size_t index, const std::string& text) {
  tls::RealityShortId id{};
  if (text.size() / 2 > id.size()) return Fail("invalid short_id[{}]: {}", index, text);
  const Result<Bytes> bytes = HexDecode(text);
  if (!bytes) return Fail("decode short_id[{}] '{}': {}", index, text, bytes.error());
  CopyBytes(id, *bytes);
  return id;
}

// Reads the client's hello, which stays in its stream, and passes each byte on to the site as it
// comes. Gives none as soon as it is clear that no hello of ours is coming, or when the site
// speaks or hangs up first: from then on the client must see whatever the site does.
std::optional<tls::ClientHello> ForwardHello(BufferedConn& client, BufferedConn& site,
                                             TimePoint deadline) {
  client.SetReadDeadline(deadline);
  site.SetWriteDeadline(deadline);
  TaskGroup watcher;
  watcher.Spawn([&] {
    (void)site.Peek(1);
    client.SetReadDeadline(kExpired);
  });

  size_t forwarded = 0;
  Result<std::optional<tls::ClientHello>> found = std::nullopt;
  while (client.Peek(forwarded + 1)) {
    found = tls::FindClientHello(client.PeekBuffered());
    if (!found || *found || !site.Write(client.PeekBuffered().subspan(forwarded))) break;
    forwarded = client.Buffered();
  }
  // The last piece waits for this, or the site's answer to it would count as speaking first.
  site.SetReadDeadline(kExpired);
  watcher.Wait();
  const bool passed = site.Write(client.PeekBuffered().subspan(forwarded)).has_value();
  return passed && site.Buffered() == 0 ? found.value_or(std::nullopt) : std::nullopt;
}

}  // namespace

void LimitFallback::Describe(FieldTable<LimitFallback>& field) {
  field("after-bytes", &LimitFallback::after_bytes);
  field("bytes-per-sec", &LimitFallback::bytes_per_sec);
  field("burst-bytes-per-sec", &LimitFallback::burst_bytes_per_sec);
}

void Config::Describe(FieldTable<Config>& field) {
  field("dest", &Config::dest, kRequired);
  field("private-key", &Config::private_key, kRequired | kSecret);
  field("short-id", &Config::short_id, kRequired | kSecret);
  field("server-names", &Config::server_names, kRequired);
  field("max-time-difference", &Config::max_time_difference);
  field("proxy", &Config::proxy);
  field("limit-fallback-upload", &Config::limit_fallback_upload);
  field("limit-fallback-download", &Config::limit_fallback_download);
}

Result<std::shared_ptr<const Builder>> Builder::New(const Config& config, Dial dial) {
  auto builder = std::make_shared<Builder>();
  builder->private_key_ = crypto::TakeSecret(
      TRY(Base64Decode(config.private_key, Base64::kRawUrl), "decode private key"));
  if (builder->private_key_.size() != crypto::kCurve25519KeySize)
    return Fail("invalid private key");
  for (size_t i = 0; i < config.short_id.size(); ++i) {
    builder->short_ids_.insert(TRY(ParseShortId(i, config.short_id[i])));
  }
  builder->dial_ = std::move(dial);
  builder->server_names_ = {config.server_names.begin(), config.server_names.end()};
  builder->max_time_difference_ = std::chrono::microseconds(config.max_time_difference);
  builder->upload_limit_ = config.limit_fallback_upload;
  builder->download_limit_ = config.limit_fallback_download;
  return builder;
}

std::optional<tls::RealityAuth> Builder::Admit(const tls::ClientHello& hello) const {
  const auto stranger = [](std::string_view reason) {
    log::Debugln("[REALITY] relaying a stranger: {}", reason);
    return std::nullopt;
  };
  if (!hello.OffersTls13()) return stranger("no TLS 1.3");
  if (!server_names_.contains(hello.ServerName())) return stranger("unknown server name");
  auto auth = tls::RealityAuth::Agree(private_key_, tls::RealityAuth::ClientKey(hello), hello);
  const std::optional<tls::RealityToken> token = auth ? auth->Open(hello) : std::nullopt;
  if (!token) return stranger("no token for our key");

  const auto sent = std::chrono::system_clock::from_time_t(token->unix_time);
  const auto difference = std::chrono::duration_cast<std::chrono::microseconds>(ntp::Now() - sent);
  if (max_time_difference_.count() != 0 && std::chrono::abs(difference) > max_time_difference_) {
    return stranger("its clock is too far off");
  }
  // Every short id is compared, each in constant time, as the set's lookup would stop at the first
  // byte that differs and so tell a stranger, who may seal a token of his own, how much of one he
  // has right.
  bool known = false;
  for (const tls::RealityShortId& id : short_ids_) {
    known |= crypto::ConstantTimeEqual(id, token->short_id);
  }
  if (!known) return stranger("unknown short id");
  return std::move(*auth);
}

Result<StreamPtr> Builder::Handshake(const Context& ctx, StreamPtr stream) const {
  const BufferedConnPtr client = NewBufferedConn(std::move(stream));
  const BufferedConnPtr site = NewBufferedConn(TRY(dial_(), "REALITY: failed to dial dest"));
  const ScopeExit close_site([&] { site->Close(); });
  const Context handshake = ctx.WithTimeout(kHandshakeTimeout);

  const std::optional<tls::ClientHello> hello = [&] {
    const CancelHook hook(ctx, [&] { site->SetDeadline(kExpired); });
    return ForwardHello(*client, *site, handshake.deadline());
  }();
  if (const std::optional<tls::RealityAuth> auth = hello ? Admit(*hello) : std::nullopt) {
    const std::optional<SiteAnswer> answer =
        TRY(SetupContextForConn(handshake, *site, [&] { return MeasureAnswer(*site); }));
    if (answer) {
      return SetupContextForConn(handshake, *client,
                                 [&] { return Imitate(client, *auth, *answer); });
    }
  }

  client->Discard(client->Buffered());
  RelayStranger(ctx, client, site, upload_limit_, download_limit_);
  return Fail(kErrRelayed);
}

Result<std::shared_ptr<const Builder>> Build(const Config& config, Tunnel* tunnel) {
  return Builder::New(config, [tunnel, dest = config.dest, proxy = config.proxy] {
    return inner::HandleTcp(tunnel, dest, proxy);
  });
}

}  // namespace kestrune::reality
