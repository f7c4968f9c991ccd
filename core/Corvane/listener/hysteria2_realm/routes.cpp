#include "core/Corvane/listener/hysteria2_realm/routes.h"

#include <cctype>

#include "base/json.h"
#include "base/text.h"
#include "core/Corvane/log/log.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::realm {
namespace {

struct Route {
  enum Kind { kRealm, kEvents, kHeartbeat, kConnect, kConnectResponse } kind;
  std::string realm_id;
  std::string nonce;
};

// Null for a path that names no route.
std::optional<Route> Match(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with("/v1/")) return std::nullopt;
  const std::vector<std::string_view> parts = Split(path.substr(4), "/");
  if (parts.empty() || parts[0].empty()) return std::nullopt;
  const std::string id(parts[0]);
  if (parts.size() == 1) return Route{Route::kRealm, id, {}};
  if (parts.size() == 2 && parts[1] == "events") return Route{Route::kEvents, id, {}};
  if (parts.size() == 2 && parts[1] == "heartbeat") return Route{Route::kHeartbeat, id, {}};
  if (parts.size() == 2 && parts[1] == "connect") return Route{Route::kConnect, id, {}};
  if (parts.size() == 3 && parts[1] == "connects" && !parts[2].empty()) {
    return Route{Route::kConnectResponse, id, std::string(parts[2])};
  }
  return std::nullopt;
}

// Compact, with <, > and & escaped, and a line feed after.
std::string EncodeJson(const Value& value) {
  std::string text = ToJson(value);
  text = ReplaceAll(text, "<", "\\u003c");
  text = ReplaceAll(text, ">", "\\u003e");
  text = ReplaceAll(text, "&", "\\u0026");
  return text + "\n";
}

// As long as the server gives a request's head. A client who reads none of the answers, as a
// stranger who asks again and again, would hold the connection for good once they filled what the
// system keeps for him.
constexpr Duration kAnswerTimeout = 30s;

void Respond(http::Exchange& exchange, http::ResponseHead head, std::string_view body = {}) {
  (void)exchange.Respond(std::move(head), body, After(kAnswerTimeout));
}

void WriteJson(http::Exchange& exchange, int status, const Value& value) {
  http::ResponseHead head;
  head.status = status;
  head.headers.Set("Content-Type", "application/json");
  Respond(exchange, std::move(head), EncodeJson(value));
}

void WriteError(http::Exchange& exchange, int status, std::string_view code,
                std::string_view message) {
  WriteJson(exchange, status, ValueMap{{"error", code}, {"message", message}});
}

void WriteEmpty(http::Exchange& exchange) {
  http::ResponseHead head;
  head.status = 204;
  Respond(exchange, std::move(head));
}

std::string Bearer(const http::RequestHead& request) {
  const std::string_view value = request.headers.Get("Authorization");
  if (value.size() <= 6 || !value.starts_with("Bearer ")) return {};
  return std::string(value.substr(7));
}

std::string NormalIp(std::string_view text) {
  const Result<HostPort> split = SplitHostPort(text);
  std::string_view host = split ? std::string_view(split->host) : text;
  if (!split && host.starts_with('[') && host.ends_with(']'))
    host = host.substr(1, host.size() - 2);
  const Result<IpAddr> ip = IpAddr::Parse(host);
  return ip ? ip->Unmap().ToString() : std::string();
}

// A key without regard to case, or null.
const Value* Key(const Value& body, std::string_view key) {
  if (!body.IsMap()) return nullptr;
  for (const auto& [name, value] : body.AsMap()) {
    if (ToLower(name) == key) return &value;
  }
  return nullptr;
}

// What a body holds: nothing when it is no JSON object of the expected types.
struct Body {
  std::optional<std::vector<std::string>> addresses;
  std::string nonce;
  std::string obfs;
};

std::optional<Body> Decode(http::Exchange& exchange, bool may_be_empty) {
  const Result<Bytes> bytes = ReadAll(exchange, kMaxBody);
  if (!bytes) return std::nullopt;
  if (bytes->empty()) return may_be_empty ? std::optional<Body>(Body{}) : std::nullopt;
  const Result<Value> json = ParseJson(AsText(*bytes));
  if (!json || !json->IsMap()) return std::nullopt;
  Body body;
  if (const Value* addresses = Key(*json, "addresses"); addresses && !addresses->IsNull()) {
    if (!addresses->IsList()) return std::nullopt;
    std::vector<std::string> list;
    for (const Value& item : addresses->AsList()) {
      if (!item.IsString()) return std::nullopt;
      list.push_back(item.AsString());
    }
    body.addresses = std::move(list);
  }
  for (const auto& [key, field] :
       {std::pair{"nonce", &body.nonce}, std::pair{"obfs", &body.obfs}}) {
    const Value* value = Key(*json, key);
    if (!value || value->IsNull()) continue;
    if (!value->IsString()) return std::nullopt;
    *field = value->AsString();
  }
  return body;
}

std::optional<std::string> ValidateAddresses(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "at least one address required";
  if (addresses.size() > kMaxAddresses) {
    return fmt::format("too many addresses (max {})", kMaxAddresses);
  }
  for (const std::string& address : addresses) {
    if (!AddrPort::Parse(address)) return fmt::format("invalid address: {}", address);
  }
  return std::nullopt;
}

std::optional<std::string> ValidateHex(std::string_view name, std::string_view value,
                                       size_t length) {
  if (value.size() != length) return fmt::format("{} must be {} hex characters", name, length);
  for (const char c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return fmt::format("{} must be valid hex", name);
    }
  }
  return std::nullopt;
}

Value AddressList(const std::vector<std::string>& addresses) { return Value(addresses); }

class Handler {
 public:
  explicit Handler(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  void operator()(http::Exchange& exchange) const {
    const http::RequestHead& request = exchange.request();
    const std::optional<Route> route = Match(request.target);
    if (!route) return WriteError(exchange, 404, "not_found", "unknown path");
    static constexpr std::string_view kMethods[] = {"", "GET", "POST", "POST", "POST"};
    const bool realm_method = request.method == "POST" || request.method == "DELETE";
    if (route->kind == Route::kRealm ? !realm_method : request.method != kMethods[route->kind]) {
      return WriteError(exchange, 405, "bad_request", "method not allowed");
    }
    if (!store_->options().pattern.Search(route->realm_id)) {
      return WriteError(exchange, 400, "bad_request", "invalid realm name");
    }
    const std::string client = ClientIp(exchange);
    switch (route->kind) {
      case Route::kRealm:
        return request.method == "POST" ? Register(exchange, *route, client)
                                        : Deregister(exchange, *route, client);
      case Route::kEvents:
        return Events(exchange, *route, client);
      case Route::kHeartbeat:
        return Heartbeat(exchange, *route, client);
      case Route::kConnect:
        return Connect(exchange, *route, client);
      case Route::kConnectResponse:
        return ConnectResponse(exchange, *route, client);
    }
  }

 private:
  std::string ClientIp(http::Exchange& exchange) const {
    const std::string& header = store_->options().proxy_header;
    if (!header.empty()) {
      const std::string_view value = exchange.request().headers.Get(header);
      if (!value.empty()) {
        const std::string ip = NormalIp(Trim(value.substr(0, value.find(','))));
        if (!ip.empty()) return ip;
      }
    }
    const std::string remote = exchange.RemoteAddr().ToString();
    const std::string ip = NormalIp(remote);
    if (!ip.empty()) return ip;
    const Result<HostPort> split = SplitHostPort(remote);
    return split ? split->host : remote;
  }

  bool RealmTokenOk(http::Exchange& exchange) const {
    const std::string& token = store_->options().token;
    return !token.empty() &&
           crypto::ConstantTimeEqual(AsBytes(Bearer(exchange.request())), AsBytes(token));
  }

  SessionPtr Session(http::Exchange& exchange, const Route& route) const {
    const std::string token = Bearer(exchange.request());
    if (token.empty()) return nullptr;
    return store_->GetSessionByToken(token, route.realm_id);
  }

  void Register(http::Exchange& exchange, const Route& route, const std::string& client) const {
    if (!RealmTokenOk(exchange)) {
      log::Debugln("[RealmServer] register unauthorized realm={} remote={}", route.realm_id,
                   client);
      return WriteError(exchange, 401, "invalid_token", "invalid realm token");
    }
    std::optional<Body> body = Decode(exchange, false);
    if (!body || !body->addresses) return WriteError(exchange, 400, "bad_request", "invalid json");
    if (auto invalid = ValidateAddresses(*body->addresses)) {
      return WriteError(exchange, 400, "bad_request", *invalid);
    }
    const size_t count = body->addresses->size();
    const Store::Registered registered =
        store_->Register(route.realm_id, std::move(*body->addresses), client);
    switch (registered.refusal) {
      case Store::Refusal::kTaken:
        log::Debugln("[RealmServer] register conflict realm={} remote={}", route.realm_id, client);
        return WriteError(exchange, 409, "realm_taken", "realm already registered");
      case Store::Refusal::kGlobalLimit:
        log::Debugln("[RealmServer] register rejected (global limit) realm={} remote={}",
                     route.realm_id, client);
        return WriteError(exchange, 429, "realm_limit_reached", "global realm limit reached");
      case Store::Refusal::kIpLimit:
        log::Debugln("[RealmServer] register rejected (per-ip limit) realm={} remote={}",
                     route.realm_id, client);
        return WriteError(exchange, 429, "ip_limit_reached", "per-ip realm limit reached");
      case Store::Refusal::kNone:
        break;
    }
    log::Debugln("[RealmServer] registered realm={} remote={} addresses={}", route.realm_id, client,
                 count);
    WriteJson(exchange, 200, ValueMap{{"session_id", registered.token}, {"ttl", 60}});
  }

  void Deregister(http::Exchange& exchange, const Route& route, const std::string& client) const {
    const SessionPtr session = Session(exchange, route);
    if (!session) {
      log::Debugln("[RealmServer] deregister unauthorized realm={} remote={}", route.realm_id,
                   client);
      return WriteError(exchange, 401, "invalid_token", "invalid session token");
    }
    store_->RemoveSession(session);
    log::Debugln("[RealmServer] deregistered realm={} remote={}", route.realm_id, client);
    WriteEmpty(exchange);
  }

  void Heartbeat(http::Exchange& exchange, const Route& route, const std::string& client) const {
    const SessionPtr session = Session(exchange, route);
    if (!session) {
      log::Debugln("[RealmServer] heartbeat unauthorized realm={} remote={}", route.realm_id,
                   client);
      return WriteError(exchange, 401, "invalid_token", "invalid session token");
    }
    const std::optional<Body> body = Decode(exchange, true);
    if (!body) return WriteError(exchange, 400, "bad_request", "invalid json");
    if (body->addresses) {
      if (auto invalid = ValidateAddresses(*body->addresses)) {
        return WriteError(exchange, 400, "bad_request", *invalid);
      }
    }
    if (!store_->Heartbeat(session, body->addresses ? &*body->addresses : nullptr)) {
      log::Debugln("[RealmServer] heartbeat on a closed session realm={} remote={}", route.realm_id,
                   client);
      return WriteError(exchange, 401, "invalid_token", "invalid session token");
    }
    log::Debugln("[RealmServer] heartbeat realm={} remote={} replaced={}", route.realm_id, client,
                 body->addresses.has_value());
    if (!store_->SendEvent(session, {"heartbeat_ack", ValueMap{{"ttl", 60}}})) {
      log::Debugln("[RealmServer] heartbeat ack not queued realm={} remote={}", route.realm_id,
                   client);
    }
    WriteJson(exchange, 200, ValueMap{{"ttl", 60}});
  }

  void Events(http::Exchange& exchange, const Route& route, const std::string& client) const {
    const SessionPtr session = Session(exchange, route);
    if (!session) {
      log::Debugln("[RealmServer] events unauthorized realm={} remote={}", route.realm_id, client);
      return WriteError(exchange, 401, "invalid_token", "invalid session token");
    }
    // The owner's leaving shows only once its request has been read through, and a body, which
    // asks nothing here, left unread would have its stream wait for good once it had gone.
    if (!ReadAll(exchange, kMaxBody)) {
      return WriteError(exchange, 400, "bad_request", "invalid body");
    }
    http::ResponseHead head;
    head.headers.Set("Content-Type", "text/event-stream");
    head.headers.Set("Cache-Control", "no-cache");
    head.headers.Set("Connection", "keep-alive");
    if (!exchange.WriteResponse(std::move(head))) return;
    // An owner that has gone must not be left waiting here, where it would take the next event.
    exchange.EndWithClient();
    log::Debugln("[RealmServer] events opened realm={} remote={}", route.realm_id, client);
    // Either the request's end or the session's ends the wait.
    CancelSource waiting(exchange.context());
    const CancelHook on_done(session->done.context(), [&waiting] { waiting.Cancel(); });
    for (;;) {
      Result<SessionEvent> event = session->events.Receive(waiting.context());
      if (!event) {
        log::Debugln("[RealmServer] events ended realm={} remote={} session_closed={}",
                     route.realm_id, client, session->done.context().IsDone());
        return;
      }
      const std::string frame =
          fmt::format("event: {}\ndata: {}\n\n", event->kind, ToJson(event->data));
      if (!exchange.Write(AsBytes(frame))) return;
    }
  }

  void Connect(http::Exchange& exchange, const Route& route, const std::string& client) const {
    if (!RealmTokenOk(exchange)) {
      log::Debugln("[RealmServer] connect unauthorized realm={} remote={}", route.realm_id, client);
      return WriteError(exchange, 401, "invalid_token", "invalid realm token");
    }
    const std::optional<Body> body = Decode(exchange, false);
    if (!body || !body->addresses) return WriteError(exchange, 400, "bad_request", "invalid json");
    std::optional<std::string> invalid = ValidateAddresses(*body->addresses);
    if (!invalid) invalid = ValidateHex("nonce", body->nonce, 32);
    if (!invalid) invalid = ValidateHex("obfs", body->obfs, 64);
    if (invalid) return WriteError(exchange, 400, "bad_request", *invalid);
    const SessionPtr owner = store_->GetSessionByRealm(route.realm_id);
    if (!owner) {
      log::Debugln("[RealmServer] connect realm not found realm={} remote={}", route.realm_id,
                   client);
      return WriteError(exchange, 404, "realm_not_found", "realm not registered");
    }
    std::vector<std::string> addresses = store_->Addresses(owner);
    const std::shared_ptr<Answer> answer = store_->RegisterPending(owner, body->nonce);
    if (!answer) {
      log::Debugln("[RealmServer] connect over the pending limit realm={} remote={}",
                   route.realm_id, client);
      return WriteError(exchange, 503, "rate_limited", "too many in-flight connect attempts");
    }
    struct Withdraw {
      Store& store;
      const SessionPtr& owner;
      const std::string& nonce;
      ~Withdraw() { store.CancelPending(owner, nonce); }
    } withdraw{*store_, owner, body->nonce};
    const Value punch = ValueMap{
        {"addresses", AddressList(*body->addresses)}, {"nonce", body->nonce}, {"obfs", body->obfs}};
    if (!store_->SendEvent(owner, {"punch", punch})) {
      log::Debugln("[RealmServer] connect with a full event queue realm={} remote={}",
                   route.realm_id, client);
      return WriteError(exchange, 503, "rate_limited", "server event buffer full");
    }
    log::Debugln(
        "[RealmServer] connect passed on realm={} remote={} client_addresses={} "
        "owner_addresses={}",
        route.realm_id, client, body->addresses->size(), addresses.size());
    CancelSource waiting(exchange.context());
    const CancelHook on_done(owner->done.context(), [&waiting] { waiting.Cancel(); });
    const Result<std::vector<std::string>> fresh =
        answer->Receive(waiting.context().WithTimeout(kConnectWait));
    if (!fresh) {
      if (exchange.context().IsDone()) return;
      if (owner->done.context().IsDone() || fresh.error().Is(kErrChannelClosed)) {
        log::Debugln("[RealmServer] connect ended with the owner realm={} remote={}",
                     route.realm_id, client);
        return WriteError(exchange, 404, "realm_not_found", "realm not registered");
      }
      log::Debugln("[RealmServer] connect waited in vain realm={} remote={}", route.realm_id,
                   client);
    } else if (!fresh->empty()) {
      log::Debugln("[RealmServer] connect answered realm={} remote={} addresses={}", route.realm_id,
                   client, fresh->size());
      addresses = *fresh;
    }
    WriteJson(
        exchange, 200,
        ValueMap{
            {"addresses", AddressList(addresses)}, {"nonce", body->nonce}, {"obfs", body->obfs}});
  }

  void ConnectResponse(http::Exchange& exchange, const Route& route,
                       const std::string& client) const {
    if (auto invalid = ValidateHex("nonce", route.nonce, 32)) {
      return WriteError(exchange, 400, "bad_request", *invalid);
    }
    const SessionPtr session = Session(exchange, route);
    if (!session) {
      log::Debugln("[RealmServer] connect-response unauthorized realm={} remote={}", route.realm_id,
                   client);
      return WriteError(exchange, 401, "invalid_token", "invalid session token");
    }
    const std::optional<Body> body = Decode(exchange, false);
    if (!body || !body->addresses) return WriteError(exchange, 400, "bad_request", "invalid json");
    if (auto invalid = ValidateAddresses(*body->addresses)) {
      return WriteError(exchange, 400, "bad_request", *invalid);
    }
    const size_t count = body->addresses->size();
    if (!store_->DeliverPending(session, route.nonce, std::move(*body->addresses))) {
      log::Debugln(
          "[RealmServer] connect-response without an attempt realm={} remote={} "
          "nonce={}",
          route.realm_id, client, route.nonce);
      return WriteError(exchange, 404, "attempt_not_found", "no pending attempt for nonce");
    }
    log::Debugln("[RealmServer] connect-response delivered realm={} remote={} addresses={}",
                 route.realm_id, client, count);
    WriteEmpty(exchange);
  }

  const std::shared_ptr<Store> store_;
};

}  // namespace

http::Handler NewHandler(std::shared_ptr<Store> store) { return Handler(std::move(store)); }

}  // namespace kestrune::realm
