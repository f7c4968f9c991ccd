/*
 * Builds DNS clients from the configured upstreams and asks several of them at once. NewClient
 * picks a transport by the upstream's kind and, where parameters are set, wraps it in a client
 * that adjusts queries and replies. BatchExchange then races the clients through AskOne, which
 * turns unhelpful replies into failures so that they can't win. SetDialerFactory has to come
 * first, since most kinds can't be built without a dialer.
 */
#include "core/Corvane/dns/client.h"

#include <set>

#include "base/text.h"
#include "core/Corvane/common/picker.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/dns/dhcp.h"
#include "core/Corvane/dns/transports.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"
#include "platform/network.h"

namespace kestrune::dns {
namespace {

constexpr std::pair<std::string_view, Rcode> kRcodeNames[] = {
    {"success", Rcode::kSuccess},
    {"format_error", Rcode::kFormatError},
    {"server_failure", Rcode::kServerFailure},
    {"name_error", Rcode::kNameError},
    {"not_implemented", Rcode::kNotImplemented},
    {"refused", Rcode::kRefused},
};

// Read when a client is built, so a new factory does not change the dialers of clients that exist
// already.
constinit std::atomic<DialerFactory> dialer_factory = nullptr;

// A missing parameter reads as the empty text, the same as one set to nothing. The view points
// into `server` and must not outlive it.
std::string_view Param(const NameServer& server, std::string_view name) {
  const auto found = server.params.find(name);
  return found != server.params.end() ? std::string_view(found->second) : "";
}

bool IsOn(const NameServer& server, std::string_view name) { return Param(server, name) == "true"; }

// Gives every query the same outcome.
class FixedClient final : public Client {
 public:
  // The outcome is either a code to reply with or an error. NewClient uses the second form for an
  // upstream that could not be built.
  FixedClient(std::string address, Result<Rcode> outcome)
      : address_(std::move(address)), outcome_(std::move(outcome)) {}

  std::string Address() const override { return address_; }
  Result<Message> ExchangeContext(const Context&, const Message& query) override {
    const Rcode rcode = TRY(outcome_);
    return query.Reply(rcode);
  }
  // True only for a configured code. AskOne then accepts even a refusal as the answer, while a
  // stored error stays a failure.
  bool AnswersByDecree() const override { return outcome_.has_value(); }

 private:
  const std::string address_;
  const Result<Rcode> outcome_;
};

// Applies the parameters that change what is asked and answered.
class AdjustedClient final : public Client {
 public:
  AdjustedClient(ClientPtr inner, const NameServer& server)
      : inner_(std::move(inner)),
        subnet_(ParseSubnet(Param(server, "ecs"))),
        override_subnet_(IsOn(server, "ecs-override")) {
    if (IsOn(server, "disable-ipv4")) disabled_.insert(kTypeA);
    if (IsOn(server, "disable-ipv6")) disabled_.insert(kTypeAAAA);
    for (const auto& [name, value] : server.params) {
      // "disable-qtype-65" set to "true" is cut into nothing before and "65" behind, so type 65 is
      // disabled. Text in front, a number beyond 16 bits or another value leaves the parameter
      // without effect.
      const auto [before, number, found] = Cut(name, "disable-qtype-");
      const Result<uint16_t> type = ParseInt<uint16_t>(number);
      if (found && before.empty() && type && value == "true") disabled_.insert(*type);
    }
  }

  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  bool AnswersByDecree() const override { return inner_->AnswersByDecree(); }

  Result<Message> ExchangeContext(const Context& ctx, const Message& query) override {
    // A disabled type gets an empty reply at once and the upstream is never asked. The query must
    // carry a question.
    if (disabled_.contains(query.question().value().type)) return query.Reply();
    Message sent = query;
    // A subnet that the query brings along is kept unless the override is on. The change goes into
    // a copy, as other clients may be sending the same query.
    if (subnet_.IsValid() && (override_subnet_ || query.ClientSubnet().empty())) {
      sent.SetClientSubnet(subnet_);
    }
    Message reply = TRY(inner_->ExchangeContext(ctx, sent));
    // A reply can hold records of types other than the one asked for, so the disabled ones are
    // taken out here too.
    reply.RemoveRecords([&](uint16_t type) { return disabled_.contains(type); });
    return reply;
  }

 private:
  static IpPrefix ParseSubnet(std::string_view text) {
    const IpAddr single = IpAddr::ParseOrNone(text);
    const IpPrefix subnet = IpPrefix::Parse(text).value_or(IpPrefix(single, single.BitLen()));
    if (!text.empty() && !subnet.IsValid()) log::Warnln("[DNS] ignoring invalid ecs {}", text);
    return subnet;
  }

  const ClientPtr inner_;
  const IpPrefix subnet_;
  const bool override_subnet_;
  // Filled in the constructor only, so concurrent queries can read it without a lock.
  std::set<uint16_t> disabled_;
};

Result<tls::ClientConfig> TlsSettings(const NameServer& server) {
  return ca::GetTLSConfig({.tls_config = {.insecure_skip_verify = IsOn(server, "skip-cert-verify")},
                           .name_cert_verify = std::string(Param(server, "name-cert-verify"))});
}

// Kinds that need no dialer come first and work before a factory is set. What is left at the end
// is UDP (the empty kind), TCP and TLS, which share the address parsing.
Result<ClientPtr> NewTransport(const NameServer& server, const resolver::ResolverPtr& bootstrap) {
  const std::string& net = server.net;
  if (net == "rcode") {
    for (const auto& [name, rcode] : kRcodeNames) {
      if (name == server.addr)
        return std::make_shared<FixedClient>("rcode://" + server.addr, rcode);
    }
    return Fail("unsupported RCode type: {}", server.addr);
  }

  if (net == "tailscale") return NewAdapterUpstreamClient(server.addr);

  // Loaded once, so the pointer that is tested is also the one that is called.
  const DialerFactory new_dialer = dialer_factory;
  if (new_dialer == nullptr) return Fail("DNS has no dialer");
  if (net == "dhcp") {
    // The address is an interface, with the upstream's parameters still behind it.
    const std::string interface(Cut(server.addr, "#").before);
    // Without a proxy name, the interface's own name is handed to the dialer factory in its place.
    return NewDiscoveringClient(
        "dhcp://" + interface,
        [interface](const Context& ctx) { return ResolveDNSFromDHCP(ctx, interface); }, 1h,
        new_dialer(bootstrap, server.proxy_adapter,
                   server.proxy_name.empty() ? interface : server.proxy_name));
  }

  const DialerPtr dialer = new_dialer(bootstrap, server.proxy_adapter, server.proxy_name);
  const bool reuse = !IsOn(server, "disable-reuse");
  if (net == "system") {
    const auto read_settings = [](const Context&) {
      return RunBlocking(platform::SystemNameServers);
    };
    return NewDiscoveringClient("system", read_settings, 30s, dialer);
  }
  if (net == "https") {
    tls::ClientConfig tls = TRY(TlsSettings(server));
    // HTTP/3 alone when the upstream asks for it; first, with the others behind it, when preferred.
    if (IsOn(server, "h3")) return NewHttp3Client(server.addr, dialer, bootstrap, std::move(tls));
    // The settings are copied here because the HTTP/3 client below may still need them.
    ClientPtr https = TRY(NewHttpsClient(server.addr, dialer, tls, reuse));
    if (!server.prefer_h3) return https;
    return NewFallbackClient(TRY(NewHttp3Client(server.addr, dialer, bootstrap, std::move(tls))),
                             std::move(https));
  }
  if (net == "quic") {
    tls::ClientConfig tls = TRY(TlsSettings(server));
    return NewQuicClient(TRY(NetAddr::Parse(server.addr)), dialer, bootstrap, std::move(tls));
  }
  // Tested before the address is parsed, so an unknown kind is reported as such and not as a bad
  // address.
  if (!net.empty() && net != "tcp" && net != "tls") {
    return Fail("DNS upstreams of the kind {} are not supported yet", Quote(net));
  }

  const NetAddr address = TRY(NetAddr::Parse(server.addr));
  if (net.empty()) return NewUdpClient(address, dialer);
  if (net == "tcp") return NewStreamClient(address, dialer, std::nullopt, reuse);
  tls::ClientConfig tls = TRY(TlsSettings(server));
  tls.server_name = address.Host();
  return NewStreamClient(address, dialer, std::move(tls), reuse);
}

// Success and a missing name both count as answers. Any other code becomes an error, unless the
// client was configured to give it, so another upstream can still win the race.
Result<Message> AskOne(const Context& ctx, Client& client, const Message& query) {
  Message reply = TRY(client.ExchangeContext(ctx, query));
  const Rcode rcode = reply.rcode();
  if (rcode != Rcode::kSuccess && rcode != Rcode::kNameError && !client.AnswersByDecree()) {
    return Fail("server failure: rcode {} from {}", static_cast<int>(rcode), client.Address());
  }
  if (log::Enabled(log::LogLevel::kDebug)) {
    const Question question = query.question().value();
    log::Debugln("[DNS] {} --> [{}] {} from {}", question.Host(),
                 fmt::format("{}", fmt::join(reply.Addresses(), " ")), TypeName(question.type),
                 client.Address());
  }
  return reply;
}

}  // namespace

void SetDialerFactory(DialerFactory factory) { dialer_factory = factory; }

// Never fails: an upstream that can't be built is logged and replaced by a client that returns the
// same error for every query. The other upstreams go on working.
ClientPtr NewClient(const NameServer& server, const resolver::ResolverPtr& bootstrap) {
  Result<ClientPtr> client = NewTransport(server, bootstrap);
  if (!client) {
    log::Errorln("[DNS] {}", client.error());
    return std::make_shared<FixedClient>(server.net, Fail(client.error()));
  }
  // Without parameters there is nothing to adjust, so the wrapper and its copy of each query are
  // spared.
  if (server.params.empty()) return *client;
  return std::make_shared<AdjustedClient>(std::move(*client), server);
}

Result<Message> BatchExchange(const Context& ctx, const Clients& clients, const Message& query) {
  // With no client there would be no first error for the last line to read.
  if (clients.empty()) return Fail("no DNS upstream");
  Picker<Message> race(ctx, resolver::kDefaultDNSTimeout);
  for (const ClientPtr& client : clients) {
    // The tasks refer to the caller's list and query without copying them, so both must stay alive
    // while the race runs.
    race.Go([&] { return AskOne(race.context(), *client, query); });
  }
  if (std::optional<Message> reply = race.Wait()) return std::move(*reply);
  return Fail("all DNS requests failed, first error: {}", *race.error());
}

}  // namespace kestrune::dns
