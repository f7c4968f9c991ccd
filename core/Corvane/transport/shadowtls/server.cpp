#include "core/Corvane/transport/shadowtls/server.h"

#include "base/encoding.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/common/net/relay.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/shadowtls/record.h"
#include "core/runtime/buffered_conn.h"
#include "core/runtime/channel.h"
#include "core/runtime/pipe.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::shadowtls {
namespace {

constexpr size_t kSumSize = 8;
constexpr int kStrikes = 2;
constexpr Duration kDialTimeout = 10s;

class AuthenticatedConn final : public StreamWrapper {
 public:
  AuthenticatedConn(StreamPtr conn, std::string user)
      : StreamWrapper(std::move(conn)), user_(std::move(user)) {}
  const std::string& user() const { return user_; }
  void Abort() override { inner_->Abort(); }

 private:
  const std::string user_;
};

struct Outcome {
  StreamPtr conn;
  std::string user;
};

// Two copies that report, in the order they end, which of them ended and how.
class Copies {
 public:
  enum Direction { kFromClient, kFromSite };
  struct Result {
    Direction direction;
    Status status;
    Bytes payload;
  };

  void Start(Direction direction, std::function<kestrune::Result<Bytes>()> copy) {
    const bool spawned = tasks_.Spawn([this, direction, copy = std::move(copy)] {
      kestrune::Result<Bytes> outcome = copy();
      (void)results_.TrySend(outcome ? Result{direction, {}, std::move(*outcome)}
                                     : Result{direction, Fail(outcome.error()), {}});
    });
    if (!spawned)
      (void)results_.TrySend(Result{direction, Fail("shadow-tls: no task for a copy"), {}});
  }
  Result Next() { return results_.Receive().value(); }
  void Wait() { tasks_.Wait(); }

 private:
  Channel<Result> results_{2};
  TaskGroup tasks_;
};

bool IsQuietEnd(const Error& error) {
  return error.Is(kErrEof) || error.Is(kErrClosed) || error.Is(kErrClosedPipe) ||
         error.Is(kErrDeadlineExceeded) || error.IsTimeout() ||
         error.text().find("use of closed network connection") != std::string::npos;
}

// What is left of the errors of a relay once those that only say that a side closed are dropped.
std::optional<Error> JoinCopyErrors(std::initializer_list<Status> statuses) {
  std::vector<std::string> texts;
  for (const Status& status : statuses) {
    if (!status && !IsQuietEnd(status.error())) texts.push_back(status.error().text());
  }
  if (texts.empty()) return std::nullopt;
  return Error(Join(texts, "\n"));
}

void FinishCopyDirection(Stream& destination, Stream& source, const Status& status) {
  if (!status) {
    destination.Close();
    source.Close();
  } else if (!destination.CloseWrite()) {
    destination.Close();
  }
}

Status CopyStreams(Stream& to, Stream& from) {
  const Result<uint64_t> copied = Copy(to, from);
  if (!copied) return Fail(copied.error());
  return {};
}

// Relays a client that failed to the site: `first` goes ahead of what the client sends on.
Result<Outcome> RelayFallback(const Context& ctx, const BufferedConnPtr& client, ByteView first,
                              const HandshakeConfig& site) {
  CancelSource visit;
  const CancelHook hook(ctx, [&] { visit.Cancel(); });
  client->SetDeadline(kNoDeadline);
  const StreamPtr fallback =
      TRY(site.Dial(visit.context().WithTimeout(kDialTimeout)), "shadow-tls: dial fallback server");
  if (!first.empty()) TRY(fallback->Write(first));
  TRY(RelayContext(visit.context(), *client, *fallback));
  return Fail(kErrRelayed);
}

// Whether the client's first byte opens a handshake record. Any other is no TLS client's, and the
// site answers such a stranger at once: it goes there as it is, rather than being held until as
// many bytes have come as its first ones would give a record.
Result<bool> OpensHandshake(BufferedConn& client) {
  const MutableBytes head = TRY(client.Peek(1), "shadow-tls: read client handshake");
  return head[0] == kHandshake;
}

HandshakeConfig ChooseV2(const ServerConfig& config, ByteView first) {
  const Result<std::string> name = ExtractServerName(first);
  if (name) {
    if (auto found = config.handshake_for_server_name.find(*name);
        found != config.handshake_for_server_name.end()) {
      return found->second;
    }
  }
  return config.handshake;
}

HandshakeConfig ChooseV3(const ServerConfig& config, const std::string& name, bool authenticated) {
  if (auto found = config.handshake_for_server_name.find(name);
      found != config.handshake_for_server_name.end()) {
    return found->second;
  }
  if (config.wildcard_sni == WildcardSNI::kAll ||
      (config.wildcard_sni == WildcardSNI::kAuthed && authenticated)) {
    return {JoinHostPort(name, 443), config.handshake.dial};
  }
  return config.handshake;
}

// Version 1: each direction ends with the first handshake record after a change of cipher spec.
Result<Bytes> CopyUntilHandshakeFinished(Stream& to, Stream& from) {
  bool changed = false;
  while (true) {
    const Bytes record = TRY(ReadFrame(from));
    TRY(to.Write(record));
    if (record[0] == kHandshake) {
      if (changed) return Bytes();
    } else if (record[0] == kChangeCipherSpec) {
      if (std::exchange(changed, true)) return Bytes();
    } else {
      return Fail("shadow-tls: unexpected TLS record type: {}", record[0]);
    }
  }
}

Result<Outcome> ServeV1(const Context& ctx, const BufferedConnPtr& client,
                        const ServerConfig& config) {
  const StreamPtr site = TRY(config.handshake.Dial(ctx), "shadow-tls: dial handshake server");
  const ScopeExit close_site([&] { site->Close(); });
  Copies copies;
  copies.Start(Copies::kFromClient, [&] { return CopyUntilHandshakeFinished(*site, *client); });
  copies.Start(Copies::kFromSite, [&] { return CopyUntilHandshakeFinished(*client, *site); });
  const Copies::Result first = copies.Next();
  if (!first.status) {
    client->SetDeadline(kExpired);
    site->Close();
  }
  const Copies::Result second = copies.Next();
  copies.Wait();
  TRY(first.status ? second.status : first.status, "shadow-tls: relay handshake");
  log::Debugln("[ShadowTLS] handshake finished");
  return Outcome{client, {}};
}

// Version 2: what the site writes to the client, hashed until the client's first data record.
class HashWriteConn {
 public:
  HashWriteConn(Stream& client, std::string_view password)
      : client_(client), hmac_(NewHmac(password)) {}

  Status Write(ByteView bytes) {
    const std::lock_guard lock(mutex_);
    TRY(client_.Write(bytes));
    if (hmac_ && !bytes.empty()) {
      if (has_content_) last_sum_ = HmacPrefix(*hmac_, kSumSize);
      hmac_->Update(bytes);
      has_content_ = true;
    }
    return {};
  }

  struct Sums {
    Bytes current;
    Bytes last;
    bool has_content = false;
  };
  Sums sums() {
    const std::lock_guard lock(mutex_);
    return {hmac_ ? HmacPrefix(*hmac_, kSumSize) : Bytes(), last_sum_, has_content_};
  }
  void Fallback() {
    const std::lock_guard lock(mutex_);
    hmac_.reset();
  }

 private:
  Stream& client_;
  Mutex mutex_;
  std::optional<Hmac> hmac_;
  bool has_content_ = false;
  Bytes last_sum_;
};

// The site's bytes as a stream of writes, so that the hash sees them as the client reads them. The
// site's end is a clean end of the copy, which half-closes the client in a relayed stranger's case.
Status CopyFromSite(HashWriteConn& to, Stream& site) {
  Bytes buffer(32 * 1024);
  while (true) {
    const Result<size_t> read = site.Read(buffer);
    if (!read && read.error().Is(kErrEof)) return {};
    TRY(to.Write(ByteView(buffer).first(TRY(read))));
  }
}

inline constexpr ErrorCode kErrStrikes{"shadow-tls: three strikes"};

// Gives the first payload of a client that proved it saw the site's handshake.
Result<Bytes> CopyUntilHandshakeFinishedV2(Stream& site, Stream& client, Bytes first,
                                           HashWriteConn& hashed) {
  int strikes = 0;
  for (Bytes record = std::move(first);; record = TRY(ReadFrame(client))) {
    if (record[0] == kApplicationData) {
      const HashWriteConn::Sums sums = hashed.sums();
      const ByteView body = ByteView(record).subspan(kHeaderSize);
      if (sums.has_content && body.size() >= kSumSize) {
        const ByteView prefix = body.first(kSumSize);
        if (crypto::ConstantTimeEqual(prefix, sums.current)) {
          log::Debugln("[ShadowTLS] match current hashcode");
          return Bytes(body.begin() + kSumSize, body.end());
        }
        if (crypto::ConstantTimeEqual(prefix, sums.last)) {
          log::Debugln("[ShadowTLS] match last hashcode");
          return Bytes(body.begin() + kSumSize, body.end());
        }
        log::Debugln("[ShadowTLS] hashcode mismatch");
      }
      ++strikes;
    }
    TRY(site.Write(record));
    if (strikes > kStrikes) return Fail(kErrStrikes);
  }
}

Result<Outcome> ServeV2(const Context& ctx, const BufferedConnPtr& client,
                        const ServerConfig& config) {
  if (!TRY(OpensHandshake(*client))) return RelayFallback(ctx, client, {}, config.handshake);
  Bytes first = TRY(ReadFrame(*client), "shadow-tls: read client handshake");
  const StreamPtr site =
      TRY(ChooseV2(config, first).Dial(ctx), "shadow-tls: dial handshake server");
  const ScopeExit close_site([&] { site->Close(); });
  // Before the hook, which a cancel that has come already runs at once.
  site->SetDeadline(ctx.deadline());
  const CancelHook hook(ctx, [&] { site->SetDeadline(kExpired); });

  HashWriteConn hashed(*client, config.password);
  Copies copies;
  copies.Start(Copies::kFromSite, [&]() -> Result<Bytes> {
    TRY(CopyFromSite(hashed, *site));
    return Bytes();
  });
  const Result<Bytes> payload =
      CopyUntilHandshakeFinishedV2(*site, *client, std::move(first), hashed);
  if (payload) {
    log::Debugln("[ShadowTLS] handshake finished");
    site->Close();
    copies.Wait();
    return Outcome{std::make_shared<BufferedConn>(NewShadowConn(client), *payload), {}};
  }
  if (!payload.error().Is(kErrStrikes)) {
    site->Close();
    copies.Wait();
    return Fail(payload.error());
  }

  log::Warnln("[ShadowTLS] fallback connection");
  hashed.Fallback();
  client->SetDeadline(kNoDeadline);
  site->SetDeadline(kNoDeadline);
  // A cancel whose hook ran before this setting was undone by it; a later one runs its hook after
  // this look.
  if (const Status live = ctx.Check(); !live && live.error().Is(kErrCanceled)) {
    site->SetDeadline(kExpired);
  }
  copies.Start(Copies::kFromClient, [&]() -> Result<Bytes> {
    TRY(CopyStreams(*site, *client));
    return Bytes();
  });
  Status from_client;
  Status from_site;
  for (int ended = 0; ended < 2; ++ended) {
    const Copies::Result result = copies.Next();
    const bool client_side = result.direction == Copies::kFromClient;
    (client_side ? from_client : from_site) = result.status;
    if (ended == 0) {
      if (client_side) {
        FinishCopyDirection(*site, *client, result.status);
      } else {
        FinishCopyDirection(*client, *site, result.status);
      }
    }
  }
  copies.Wait();
  if (const std::optional<Error> error = JoinCopyErrors({from_client, from_site}))
    return Fail(*error);
  return Fail(kErrRelayed);
}

Result<size_t> VerifyClientHello(ByteView record, const std::vector<User>& users) {
  if (record.size() < 76) return Fail(kErrUnexpectedEof);
  if (record[0] != kHandshake || record[5] != 1)
    return Fail("shadow-tls: unexpected ClientHello record");
  if (record[43] != 32) return Fail("shadow-tls: unexpected session ID length");
  for (size_t i = 0; i < users.size(); ++i) {
    Hmac hmac = NewHmac(users[i].password);
    hmac.Update(record.subspan(5, 67));
    hmac.Update(Bytes(4, 0));
    hmac.Update(record.subspan(76));
    const Bytes tag = HmacPrefix(hmac, kTagSize);
    if (crypto::ConstantTimeEqual(tag, record.subspan(72, kTagSize))) return i;
  }
  return Fail("shadow-tls: ClientHello HMAC mismatch");
}

// The client's records go to the site until the first that carries our chained tag.
Result<Bytes> CopyByFrameUntilHmacMatches(Stream& site, Stream& client, const Hmac& fresh_c,
                                          Hmac& verify) {
  while (true) {
    const Bytes record = TRY(ReadFrame(client), "shadow-tls: read client record");
    if (record[0] == kApplicationData && record.size() > kHeaderSize + kTagSize) {
      const ByteView body = ByteView(record).subspan(kHeaderSize + kTagSize);
      Hmac hmac = fresh_c;
      hmac.Update(body);
      const Bytes tag = HmacPrefix(hmac, kTagSize);
      if (crypto::ConstantTimeEqual(tag, ByteView(record).subspan(kHeaderSize, kTagSize))) {
        verify = fresh_c;
        verify.Update(body);
        verify.Update(tag);
        return Bytes(body.begin(), body.end());
      }
    }
    TRY(site.Write(record), "shadow-tls: write client record");
  }
}

// The site's encrypted records go to the client masked and tagged, so that it can tell them apart.
Status CopyByFrameWithModification(Stream& client, Stream& site, std::string_view password,
                                   ByteView server_random, Hmac& tagger) {
  const std::array<uint8_t, 32> mask = Kdf(password, server_random);
  while (true) {
    Bytes record = TRY(ReadFrame(site), "shadow-tls: read server record");
    if (record[0] != kApplicationData) {
      TRY(client.Write(record), "shadow-tls: write server record");
      continue;
    }
    const MutableBytes body = MutableBytes(record).subspan(kHeaderSize);
    for (size_t i = 0; i < body.size(); ++i) body[i] ^= mask[i % mask.size()];
    tagger.Update(body);
    const size_t length = body.size() + kTagSize;
    record[3] = static_cast<uint8_t>(length >> 8);
    record[4] = static_cast<uint8_t>(length);
    TRY(WriteParts(client,
                   {ByteView(record).first(kHeaderSize), HmacPrefix(tagger, kTagSize), body}),
        "shadow-tls: write modified server record");
  }
}

Result<Outcome> ServeV3(const Context& ctx, const BufferedConnPtr& client,
                        const ServerConfig& config) {
  if (!TRY(OpensHandshake(*client))) return RelayFallback(ctx, client, {}, config.handshake);
  const Bytes first = TRY(ReadFrame(*client), "shadow-tls: read client handshake");
  const Result<std::string> name = ExtractServerName(first);
  if (!name) {
    // Nobody we know, but a client that the site would answer all the same, as a browser that
    // was given an address rather than a name.
    log::Warnln("[ShadowTLS] extract server name failed: {}", name.error());
    return RelayFallback(ctx, client, first, config.handshake);
  }
  const Result<size_t> user = VerifyClientHello(first, config.users);
  const HandshakeConfig chosen = ChooseV3(config, *name, user.has_value());
  if (!user) {
    log::Warnln("[ShadowTLS] client hello verify failed: {}", user.error());
    return RelayFallback(ctx, client, first, chosen);
  }
  log::Debugln("[ShadowTLS] client hello verify success");
  const StreamPtr site = TRY(chosen.Dial(ctx), "shadow-tls: dial handshake server");
  const ScopeExit close_site([&] { site->Close(); });
  const BufferedConnPtr site_in = NewBufferedConn(site);
  const Bytes answer = TRY(SetupContextForConn(ctx, *site, [&]() -> Result<Bytes> {
    TRY(site->Write(first), "shadow-tls: write client handshake");
    Bytes record = TRY(ReadFrame(*site_in), "shadow-tls: read server handshake");
    TRY(client->Write(record), "shadow-tls: write server handshake");
    return record;
  }));

  const auto relay_as_is = [&]() -> Result<Outcome> {
    client->SetDeadline(kNoDeadline);
    CancelSource visit;
    const CancelHook hook(ctx, [&] { visit.Cancel(); });
    TRY(RelayContext(visit.context(), *client, *site_in));
    return Fail(kErrRelayed);
  };
  if (answer.size() < 43 || answer[0] != kHandshake || answer[5] != 2) {
    log::Warnln("[ShadowTLS] server random extract failed, will copy bidirectional");
    return relay_as_is();
  }
  const ByteView server_random = ByteView(answer).subspan(11, 32);
  if (config.strict_mode && !IsServerHelloSupportTLS13(answer)) {
    log::Warnln("[ShadowTLS] TLS 1.3 is not supported, will copy bidirectional");
    return relay_as_is();
  }
  if (log::Enabled(log::LogLevel::kDebug)) {
    log::Debugln("[ShadowTLS] client authenticated, server random extracted: {}",
                 HexEncode(server_random));
  }

  const std::string& password = config.users[*user].password;
  const auto seeded = [&](std::optional<char> direction) {
    Hmac hmac = NewHmac(password);
    hmac.Update(server_random);
    if (direction) hmac.Update(AsBytes(std::string_view(&*direction, 1)));
    return hmac;
  };
  Hmac tagger = seeded(std::nullopt);
  Hmac add = seeded('S');
  const Hmac fresh_c = seeded('C');
  Hmac verify = fresh_c;

  site->SetDeadline(ctx.deadline());
  const CancelHook hook(ctx, [&] {
    site->SetDeadline(kExpired);
    client->SetDeadline(kExpired);
  });
  Copies copies;
  copies.Start(Copies::kFromClient,
               [&] { return CopyByFrameUntilHmacMatches(*site, *client, fresh_c, verify); });
  copies.Start(Copies::kFromSite, [&]() -> Result<Bytes> {
    TRY(CopyByFrameWithModification(*client, *site_in, password, server_random, tagger));
    return Bytes();
  });
  const Copies::Result decided = copies.Next();
  site->Close();
  if (decided.direction != Copies::kFromClient || !decided.status) client->SetDeadline(kExpired);
  const Copies::Result other = copies.Next();
  copies.Wait();
  if (decided.direction != Copies::kFromClient || !decided.status) {
    const Status failed = !decided.status ? decided.status : other.status;
    return Fail(Error(failed ? Error("shadow-tls: handshake relay ended") : failed.error())
                    .Wrap("shadow-tls: relay handshake"));
  }
  log::Debugln("[ShadowTLS] handshake relay finished");
  client->SetDeadline(kNoDeadline);
  const StreamPtr data = std::make_shared<BufferedConn>(
      NewVerifiedConn(client, {std::move(add), std::move(verify), std::nullopt}), decided.payload);
  return Outcome{data, config.users[*user].name};
}

}  // namespace

Result<StreamPtr> HandshakeConfig::Dial(const Context& ctx) const {
  if (!complete()) return Fail("shadow-tls: missing handshake information");
  return dial(ctx, server);
}

Result<std::shared_ptr<const ServerConfig>> NewServerConfig(
    int version, std::string password, std::vector<User> users, HandshakeConfig handshake,
    std::map<std::string, HandshakeConfig> handshake_for_server_name, bool strict_mode,
    int wildcard_sni) {
  TRY(CheckVersion(version));
  if (version == 3 && users.empty()) return Fail("shadow-tls: at least one user is required");
  if (wildcard_sni < 0 || wildcard_sni > 2) return Fail("shadow-tls: invalid wildcard SNI mode");
  if (!handshake.complete() && !(wildcard_sni != 0 && version == 3)) {
    return Fail("shadow-tls: missing default handshake information");
  }
  for (const auto& [name, entry] : handshake_for_server_name) {
    if (name.empty() || !entry.complete()) {
      return Fail("shadow-tls: invalid handshake for server name {}", Quote(name));
    }
  }
  auto config = std::make_shared<ServerConfig>();
  config->version = version;
  config->password = std::move(password);
  config->users = std::move(users);
  config->handshake = std::move(handshake);
  config->handshake_for_server_name = std::move(handshake_for_server_name);
  config->strict_mode = strict_mode;
  config->wildcard_sni = static_cast<WildcardSNI>(wildcard_sni);
  return config;
}

Result<StreamPtr> Server(const Context& ctx, StreamPtr conn, const ServerConfig* config) {
  if (!conn || config == nullptr) return Fail("shadow-tls: nil connection or server config");
  const BufferedConnPtr client = NewBufferedConn(std::move(conn));
  client->SetDeadline(ctx.deadline());
  const Result<Outcome> outcome = [&] {
    if (config->version == 1) return ServeV1(ctx, client, *config);
    if (config->version == 2) return ServeV2(ctx, client, *config);
    return ServeV3(ctx, client, *config);
  }();
  if (!outcome) return Fail(outcome.error());
  outcome->conn->SetDeadline(kNoDeadline);
  if (outcome->user.empty()) return outcome->conn;
  return std::make_shared<AuthenticatedConn>(outcome->conn, outcome->user);
}

std::optional<std::string> UserFromConn(StreamBase& conn) {
  if (const auto* found = FindUpstream<AuthenticatedConn>(conn)) return found->user();
  return std::nullopt;
}

Result<std::string> ExtractServerName(ByteView record) {
  if (record.size() < 9 || record[0] != kHandshake || record[5] != 1) {
    return Fail("shadow-tls: invalid ClientHello");
  }
  const size_t length = size_t{record[6]} << 16 | size_t{record[7]} << 8 | record[8];
  if (length > record.size() - 9 || length < 35) return Fail(kErrUnexpectedEof);
  const ByteView body = record.subspan(9, length);
  const size_t s = body[34];
  if (length < s + 37) return Fail(kErrUnexpectedEof);
  const size_t c = LoadBigEndian<uint16_t>(body.subspan(s + 35));
  if (length < s + c + 38) return Fail(kErrUnexpectedEof);
  const size_t m = body[s + c + 37];
  const size_t p = s + c + m + 38;
  if (p == length) return Fail("shadow-tls: ClientHello has no SNI");
  if (p + 2 > length) return Fail(kErrUnexpectedEof);
  const size_t e = LoadBigEndian<uint16_t>(body.subspan(p));
  if (p + 2 + e > length) return Fail(kErrUnexpectedEof);
  ByteView rest = body.subspan(p + 2, e);
  while (rest.size() >= 4) {
    const uint16_t type = LoadBigEndian<uint16_t>(rest);
    const size_t size = LoadBigEndian<uint16_t>(rest.subspan(2));
    if (size > rest.size() - 4) return Fail(kErrUnexpectedEof);
    if (type == 0) {
      ByteView names = rest.subspan(4, size);
      if (names.size() < 2) return Fail(kErrUnexpectedEof);
      const size_t list = LoadBigEndian<uint16_t>(names);
      if (list > names.size() - 2) return Fail(kErrUnexpectedEof);
      names = names.subspan(2, list);
      while (names.size() >= 3) {
        const uint8_t name_type = names[0];
        const size_t d = LoadBigEndian<uint16_t>(names.subspan(1));
        if (d > names.size() - 3) return Fail(kErrUnexpectedEof);
        if (name_type == 0 && d > 0) return std::string(AsText(names.subspan(3, d)));
        names = names.subspan(3 + d);
      }
      return Fail("shadow-tls: ClientHello has no host name");
    }
    rest = rest.subspan(4 + size);
  }
  return Fail("shadow-tls: ClientHello has no SNI");
}

}  // namespace kestrune::shadowtls
