#include "core/Corvane/transport/jls/client.h"

#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/component/tls/fingerprints.h"
#include "core/Corvane/ntp/ntp.h"
#include "core/runtime/offloaded_stream.h"
#include "core/wire/http/client.h"
#include "core/wire/tls/fingerprint.h"
#include "core/wire/tls/jls_proof.h"
#include "platform/random.h"

namespace kestrune::jls {
namespace {

const std::vector<std::string> kDefaultAlpn = {"h2", "http/1.1"};

Status CheckCredentials(std::string_view server_name, const User& user) {
  if (server_name.empty()) return Fail("jls: server name is required");
  if (user.username.empty()) return Fail("jls: username is required");
  if (user.password.empty()) return Fail("jls: password is required");
  return {};
}

// Puts the caller's list where the browser's was; ALPS goes with it unless HTTP/2 stays offered.
void OverrideFingerprintAlpn(tls::ClientHello& hello, const std::vector<std::string>& alpn) {
  const bool keeps_alps = std::ranges::find(alpn, "h2") != alpn.end();
  std::vector<tls::Extension> kept;
  bool placed = false;
  for (tls::Extension& entry : hello.extensions.list) {
    if (entry.type == tls::extension::kAlpn) {
      if (alpn.empty()) continue;
      entry.body = tls::EncodeAlpn(alpn);
      placed = true;
    } else if ((entry.type == tls::extension::kAlps || entry.type == tls::extension::kAlpsOld) &&
               !keeps_alps) {
      continue;
    }
    kept.push_back(std::move(entry));
  }
  hello.extensions.list = std::move(kept);
  if (!placed && !alpn.empty()) hello.extensions.Set(tls::extension::kAlpn, tls::EncodeAlpn(alpn));
}

// What a browser would do at a site it reached: ask for its page. Every failure is ignored.
void BrowseFallback(const Context& ctx, const tls::ConnPtr& conn, const ClientConfig& config,
                    const tls::Fingerprint& fingerprint) {
  const bool h2 = conn->state().alpn == "h2";
  http::Client client(
      {.dial_tls = [conn](const Context&, const NetAddr&) -> Result<StreamPtr> { return conn; },
       .http2 = h2,
       .max_idle_connections = 0});
  http::RequestHead request{.host = config.server_name,
                            .version = h2 ? http::Version::kHttp2 : http::Version::kHttp11};
  request.headers.Add("User-Agent", std::string(fingerprint.name));
  const size_t padding = 30 + platform::RandomBelow(32);
  request.headers.Add("Cookie", "padding=" + std::string(padding, '0'));
  if (const Result<http::Response> response = client.Do(ctx, std::move(request))) {
    response->body->Close();
  }
  client.CloseIdleConnections();
}

}  // namespace

Result<ClientConfig> NewClientConfig(std::string server_name, std::string username,
                                     std::string password,
                                     std::optional<std::vector<std::string>> alpn) {
  ClientConfig config{.config = {{std::move(username), std::move(password)}},
                      .server_name = std::move(server_name),
                      .alpn = std::move(alpn)};
  TRY(CheckCredentials(config.server_name, config.config.user));
  return config;
}

Result<StreamPtr> NewClient(const Context& ctx, StreamPtr conn, const ClientConfig& config) {
  const User& user = config.config.user;
  TRY(CheckCredentials(config.server_name, user));
  const tls::jls::Credentials credentials{user.username, user.password};
  const tls::Fingerprint* fingerprint = tls::GetFingerprint(config.client_fingerprint);

  tls::ClientConfig client{.server_name = config.server_name,
                           .alpn = config.alpn.value_or(kDefaultAlpn),
                           .now = &ntp::Now,
                           .fingerprint = fingerprint};
  if (fingerprint != nullptr) {
    if (!tls::ShapeHello(*fingerprint, config.server_name).OffersTls13()) {
      return Fail("jls: fingerprint {} does not support TLS 1.3", fingerprint->name);
    }
    if (config.alpn) {
      client.hello_edits.push_back(
          [alpn = *config.alpn](tls::ClientHello& hello) { OverrideFingerprintAlpn(hello, alpn); });
    }
  }
  client.seal_hello = [&](tls::ClientHello& hello, const auto&) -> Status {
    const Bytes auth_data =
        TRY(tls::jls::AuthData(hello.Marshal(), tls::MessageType::kClientHello));
    hello.random = TRY(tls::jls::SealRandom(credentials, auth_data,
                                            ByteView(hello.random).first(tls::jls::kSeedSize)));
    return {};
  };
  // Only the answer to our first hello can carry the proof: a request to retry changes the hello.
  bool retried = false;
  bool authenticated = false;
  client.observe_server_hello = [&](ByteView message) {
    if (message.size() >= 38 &&
        std::equal(tls::ServerHello::kRetryRandom.begin(), tls::ServerHello::kRetryRandom.end(),
                   message.begin() + 6)) {
      retried = true;
      return;
    }
    authenticated =
        !retried && tls::jls::ProvesMessage(credentials, message, tls::MessageType::kServerHello);
  };
  client.verify = [&](const tls::Chain& chain, std::string_view) -> Status {
    if (authenticated) return {};
    if (chain.empty()) return Fail("jls: fallback server sent no certificates");
    return ca::GetCertPool().Verify(chain, config.server_name, ntp::Now());
  };

  const tls::ConnPtr tls = TRY(tls::Client(ctx, std::move(conn), client));
  // The records cost about what the inner protocol's own encryption does: another loop takes
  // them, beside it.
  if (authenticated && tls->state().version == tls::kVersionTls13) return NewOffloadedStream(tls);
  if (!authenticated && fingerprint != nullptr) BrowseFallback(ctx, tls, config, *fingerprint);
  tls->Close();
  return Fail(kErrAuthenticationFailed);
}

}  // namespace kestrune::jls
