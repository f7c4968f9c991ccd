#include "core/Corvane/transport/jls/server.h"

#include "base/address.h"
#include "core/Corvane/common/net/relay.h"
#include "core/Corvane/component/ca/key_pair.h"
#include "core/Corvane/ntp/ntp.h"
#include "core/Corvane/transport/jls/rate_limit.h"
#include "core/runtime/offloaded_stream.h"
#include "core/wire/tls/hello.h"
#include "core/wire/tls/jls_proof.h"
#include "core/wire/tls/record_channel.h"

namespace kestrune::jls {
namespace {

constexpr Duration kDialTimeout = 10s;

// The TLS connection of a proved client, which names its user.
class AuthenticatedConn final : public StreamWrapper {
 public:
  AuthenticatedConn(StreamPtr conn, std::string user)
      : StreamWrapper(std::move(conn)), user_(std::move(user)) {}
  const std::string& user() const { return user_; }
  void Abort() override { inner_->Abort(); }

 private:
  const std::string user_;
};

// None while the hello is incomplete; an error for bytes that are no hello.
Result<tls::ClientHello> PeekHello(BufferedConn& conn) {
  while (true) {
    std::optional<tls::ClientHello> hello = TRY(tls::FindClientHello(conn.PeekBuffered()));
    if (hello) return std::move(*hello);
    TRY(conn.Peek(conn.Buffered() + 1));
  }
}

const User* Prover(const ServerConfig& config, const tls::ClientHello& hello) {
  const Bytes message = hello.Marshal();
  for (const User& user : config.users) {
    if (tls::jls::ProvesMessage({user.username, user.password}, message,
                                tls::MessageType::kClientHello)) {
      return &user;
    }
  }
  return nullptr;
}

// Relays until both sides are done; everything the stranger sent is still buffered in `client`.
Status RelayFallback(const Context& ctx, const BufferedConnPtr& client,
                     const ServerConfig& config) {
  CancelSource visit;
  const CancelHook hook(ctx, [&] { visit.Cancel(); });
  const StreamPtr site = TRY(config.dial(visit.context().WithTimeout(kDialTimeout), config.dest));
  const StreamPtr limited = NewRateLimitedConn(site, config.rate_limit);
  TRY(RelayContext(visit.context(), *client, *limited));
  return Fail(kErrRelayed);
}

}  // namespace

Result<std::shared_ptr<const ServerConfig>> NewServerConfig(
    std::string server_name, std::string dest, std::vector<User> users, uint64_t rate_limit,
    DialFunc dial, std::optional<std::vector<std::string>> alpn) {
  if (dest.empty()) return Fail("jls: dest is required");
  const HostPort split = TRY(SplitHostPort(dest), "jls: invalid dest address");
  if (users.empty()) return Fail("jls: at least one user is required");
  for (const User& user : users) {
    if (user.username.empty()) return Fail("jls: username is required");
    if (user.password.empty()) return Fail("jls: password is required");
  }
  if (!dial) return Fail("jls: dial context is required");

  const ca::RandomKeyPair pair = ca::NewRandomTLSKeyPair("p256");
  const tls::KeyPair key_pair =
      TRY(tls::KeyPair::FromPem(pair.certificate, pair.private_key), "jls: parse TLS certificate");
  auto config = std::make_shared<ServerConfig>();
  config->tls = {.certificate = [key_pair]() -> Result<tls::KeyPair> { return key_pair; },
                 .alpn = alpn.value_or(std::vector<std::string>{"h2", "http/1.1"}),
                 .min_version = tls::kVersionTls13,
                 .now = &ntp::Now};
  config->users = std::move(users);
  config->server_name = server_name.empty() ? std::string(split.host) : std::move(server_name);
  config->dest = std::move(dest);
  config->rate_limit = rate_limit;
  config->dial = std::move(dial);
  return config;
}

Result<StreamPtr> Server(const Context& ctx, StreamPtr conn, const ServerConfig& config) {
  const BufferedConnPtr client = NewBufferedConn(std::move(conn));
  const Result<const User*> prover =
      SetupContextForConn(ctx, *client, [&]() -> Result<const User*> {
        const tls::ClientHello hello = TRY(PeekHello(*client));
        return Prover(config, hello);
      });
  // Nothing has been written yet: whatever the stranger sent, the site gets, also one that took
  // too long to say it. Only a closing server gives up on it.
  if (!prover || *prover == nullptr) {
    if (const Status check = ctx.Check(); !check && check.error().Is(kErrCanceled)) {
      return Fail(check.error());
    }
    return Fail(RelayFallback(ctx, client, config).error());
  }

  const User& user = **prover;
  const tls::jls::Credentials credentials{user.username, user.password};
  tls::ServerOverrides overrides;
  Status sealed;
  overrides.edit_hello = [&](tls::ServerHello& hello) {
    hello.random = {};
    Bytes message = hello.Marshal();
    sealed = tls::jls::SealMessage(credentials, message, tls::MessageType::kServerHello);
    std::copy_n(message.begin() + 6, hello.random.size(), hello.random.begin());
  };
  // The records cost about what the inner protocol's own encryption does, and the connection's
  // system calls as much again: a loop of their own takes each, beside the inner protocol's work.
  const BufferedConnPtr staged = NewBufferedConn(NewOffloadedStream(client));
  const tls::ConnPtr tls = TRY(SetupContextForConn(ctx, *staged, [&] {
    tls::RecordChannel channel(staged);
    return channel.Finish(tls::RunServerHandshake(channel, config.tls, overrides));
  }));
  TRY(sealed);
  return std::make_shared<AuthenticatedConn>(NewOffloadedStream(tls), user.username);
}

std::optional<std::string> UserFromConn(StreamBase& conn) {
  if (const auto* authenticated = FindUpstream<AuthenticatedConn>(conn))
    return authenticated->user();
  return std::nullopt;
}

}  // namespace kestrune::jls
