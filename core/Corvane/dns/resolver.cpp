/*
 * Turns name look-ups into DNS exchanges with upstream servers and keeps the replies. An address
 * look-up becomes a query; the exchange tries the cache, then joins or starts the flight for its
 * key, and the flight picks a list of clients by policy, fallback filter or default and stores a
 * good reply. The upstream lists are settled at construction, while the cache and the flights
 * change with use. Resolvers must be held by shared pointers, since a flight keeps its resolver
 * alive. The system resolver is the same class, with the operating system as its one upstream.
 */
#include "core/Corvane/dns/resolver.h"

#include "core/Corvane/common/singleflight.h"
#include "core/Corvane/component/trie/domain_trie.h"
#include "core/Corvane/dns/cache.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/task_group.h"
#include "platform/network.h"

namespace kestrune::dns {
namespace {

using resolver::Addresses;

// The operating system does not say how long its answers hold.
constexpr uint32_t kSystemAnswerTtl = 10;

// Gives an upstream that several lists name one client, and so one set of connections.
class ClientSet {
 public:
  explicit ClientSet(resolver::ResolverPtr bootstrap) : bootstrap_(std::move(bootstrap)) {}

  Clients For(const std::vector<NameServer>& servers) {
    Clients clients;
    for (const NameServer& server : servers) {
      // Servers are compared by equality, so one that is named in both the main list and a policy
      // gets the client made the first time.
      auto known = std::find_if(made_.begin(), made_.end(),
                                [&](const auto& made) { return made.first == server; });
      if (known == made_.end())
        known = made_.insert(known, {server, NewClient(server, bootstrap_)});
      clients.push_back(known->second);
    }
    return clients;
  }

 private:
  const resolver::ResolverPtr bootstrap_;
  std::vector<std::pair<NameServer, ClientPtr>> made_;
};

class Policies {
 public:
  Policies() = default;
  Policies(const std::vector<Policy>& policies, ClientSet& set) {
    for (const Policy& policy : policies) {
      // Steps and tries hold indexes, since pointers into lists_ would dangle when it grows.
      const size_t list = lists_.size();
      lists_.push_back(set.For(policy.name_servers));
      // A matcher takes a step of its own, and a pattern joins the last step unless that has a
      // matcher. With +.corp.test, vpn.corp.test, a matcher and late.ads.test, the first two share
      // a step, and the last gets a third one behind the matcher, which keeps the configured
      // order.
      if (policy.matcher != nullptr || steps_.empty() || steps_.back().matcher != nullptr) {
        steps_.push_back({policy.matcher, list});
      }
      if (policy.matcher == nullptr && !steps_.back().patterns.Insert(policy.domain, list)) {
        log::Warnln("[DNS] ignoring the policy for the invalid domain {}", policy.domain);
      }
    }
  }

  // Returns at the first step that matches, so an earlier matcher beats a later, more specific
  // pattern. Null means that no policy applies.
  const Clients* Match(std::string_view host) const {
    for (const auto& [matcher, list, patterns] : steps_) {
      if (matcher != nullptr && matcher->MatchDomain(host)) return &lists_[list];
      if (const size_t* found = patterns.Search(host)) return &lists_[*found];
    }
    return nullptr;
  }

  const std::vector<Clients>& lists() const { return lists_; }

 private:
  // A matcher with its list, or a run of patterns with theirs.
  struct Step {
    DomainMatcherPtr matcher;
    // Counts only beside a matcher; in a run of patterns, the trie gives the list.
    size_t list;
    trie::DomainTrie<size_t> patterns;
  };

  std::vector<Step> steps_;
  std::vector<Clients> lists_;
};

struct Upstreams {
  Clients main;
  Clients fallback;
  Policies policies;
  resolver::ResolverPtr bootstrap;
};

class CachingResolver final : public resolver::Resolver,
                              public std::enable_shared_from_this<CachingResolver> {
 public:
  CachingResolver(Upstreams upstreams, const Config& config)
      : upstreams_(std::move(upstreams)),
        ipv6_(config.ipv6),
        ipv6_timeout_(config.ipv6_timeout > 0 ? config.ipv6_timeout : 100),
        ip_filters_(config.fallback_ip_filter),
        domain_filters_(config.fallback_domain_filter),
        lazy_fallback_(config.fallback_lazy_query),
        cache_(config.cache_algorithm, config.cache_max_size) {}

  Result<Addresses> LookupIPv4(const Context& ctx, std::string_view host) override {
    return Lookup(ctx, host, kTypeA);
  }

  Result<Addresses> LookupIPv6(const Context& ctx, std::string_view host) override {
    return Lookup(ctx, host, kTypeAAAA);
  }

  // The IPv4 addresses come first in the result. Either family's success hides the other's
  // failure, and when both fail, the IPv4 error is returned.
  Result<Addresses> LookupIP(const Context& ctx, std::string_view host) override {
    if (!ipv6_) return LookupIPv4(ctx, host);
    Result<Addresses> v6 = Fail(resolver::kErrIPNotFound);
    Event v6_done;
    TaskGroup alongside(ctx);
    const bool asked = alongside.Spawn([&] {
      v6 = LookupIPv6(alongside.context(), host);
      v6_done.Set();
    });
    Result<Addresses> v4 = LookupIPv4(ctx, host);
    // With IPv4 addresses in hand, the wait is cut to ipv6_timeout_; without them, IPv6 gets all
    // the time the caller has. A task that was not spawned would never set the event, so there is
    // no wait for it.
    if (asked) (void)v6_done.Wait(v4 ? ctx.WithTimeout(ipv6_timeout_) : ctx);
    // The task writes v6, so the group is closed before v6 is read.
    alongside.Close();

    if (!v4 || !v6) return v6 ? v6 : v4;
    v4->insert(v4->end(), v6->begin(), v6->end());
    return v4;
  }

  Result<Message> ExchangeContext(const Context& ctx, const Message& query) override {
    const std::optional<Question> question = query.question();
    if (!question) return Fail("should have one question at least");
    // Everything that can change the answer.
    const Flags flags = query.flags();
    // A query that wants recursion and one that does not differ in the first digit, so a referral
    // given to one is not served to the other.
    const std::string key =
        fmt::format("{} {:d}{:d}{:d} {}", question->Key(), flags.recursion_desired,
                    query.WantsDnssec(), flags.checking_disabled, AsText(query.ClientSubnet()));
    std::optional<Message> reply = cache_.Get(key);
    // Only the wait is bound to the caller's time: one that gives up leaves the flight running for
    // the rest.
    if (!reply) reply = TRY(StartExchange(ctx, key, query)->Wait(ctx));
    // The reply may stem from another asker's query, so it takes on this one's id and spelling:
    // after a.test was cached, a query for A.Test gets A.Test back.
    reply->AddressTo(query);
    return std::move(*reply);
  }

  void ClearCache() override {
    cache_.Clear();
    if (upstreams_.bootstrap != nullptr) upstreams_.bootstrap->ClearCache();
  }

  void ResetConnection() override {
    std::vector<Clients> lists = upstreams_.policies.lists();
    lists.insert(lists.end(), {upstreams_.main, upstreams_.fallback});
    // A client that stands in several lists is reset once for each.
    for (const Clients& list : lists) {
      for (const ClientPtr& client : list) client->ResetConnection();
    }
    if (upstreams_.bootstrap != nullptr) upstreams_.bootstrap->ResetConnection();
  }

 private:
  Result<Addresses> Lookup(const Context& ctx, std::string_view host, uint16_t type) {
    const Message query = TRY(Message::Query(host, type));
    Addresses addresses = TRY(ExchangeContext(ctx, query)).Addresses();
    // For A, all but IPv4 addresses go; for AAAA, the IPv4 ones do. A good reply that is left with
    // none counts as not found.
    std::erase_if(addresses, [&](const IpAddr& addr) { return addr.Is4() != (type == kTypeA); });
    if (addresses.empty()) return Fail(resolver::kErrIPNotFound);
    return addresses;
  }

  // The exchange has a time limit of its own, since others may come to wait for it.
  std::shared_ptr<Flight<Message>> StartExchange(const Context& ctx, const std::string& key,
                                                 const Message& query) {
    // The task may outlast the caller that started it, so it owns copies of the key and query and
    // a reference to the resolver.
    return in_flight_.DoChan(key,
                             [self = shared_from_this(), ctx = ctx.WithoutCancel(), key, query] {
                               Result<Message> reply = self->Ask(ctx, query);
                               // A failure reaches those who wait but is not stored, so the next
                               // query asks again.
                               if (reply) self->cache_.Put(key, *reply);
                               return reply;
                             });
  }

  // A policy comes before the fallback, whose domain filters matter only when it has upstreams.
  Result<Message> Ask(const Context& ctx, const Message& query) const {
    const std::string host = query.question().value().Host();
    if (const Clients* chosen = upstreams_.policies.Match(host)) {
      return BatchExchange(ctx, *chosen, query);
    }
    if (upstreams_.fallback.empty()) return BatchExchange(ctx, upstreams_.main, query);
    for (const DomainMatcherPtr& filter : domain_filters_) {
      if (filter->MatchDomain(host)) return BatchExchange(ctx, upstreams_.fallback, query);
    }
    return AskWithFallback(ctx, query);
  }

  Result<Message> AskWithFallback(const Context& ctx, const Message& query) const {
    std::optional<Result<Message>> fallback;
    TaskGroup alongside(ctx);
    const auto ask_fallback = [&] {
      fallback = BatchExchange(alongside.context(), upstreams_.fallback, query);
    };
    if (!lazy_fallback_) alongside.Spawn(ask_fallback);

    Result<Message> main = BatchExchange(ctx, upstreams_.main, query);
    if (main && !HasFilteredAddress(*main)) {
      alongside.Close();
      return main;
    }
    alongside.Wait();
    // Covers the lazy case and a task that was not spawned. From here the fallback's result
    // stands, even if it is an error.
    if (!fallback) ask_fallback();
    return std::move(*fallback);
  }

  // One matching address condemns the whole reply; a reply without addresses passes.
  bool HasFilteredAddress(const Message& reply) const {
    for (const IpAddr& addr : reply.Addresses()) {
      for (const IpMatcherPtr& filter : ip_filters_) {
        if (filter->MatchIp(addr)) return true;
      }
    }
    return false;
  }

  const Upstreams upstreams_;
  const bool ipv6_;
  const std::chrono::milliseconds ipv6_timeout_;
  const std::vector<IpMatcherPtr> ip_filters_;
  const std::vector<DomainMatcherPtr> domain_filters_;
  const bool lazy_fallback_;
  Cache cache_;
  Group<Message> in_flight_;
};

// Addresses come from the operating system, which also knows local names and search domains. Other
// questions go to its DNS servers.
class OperatingSystemClient final : public Client {
 public:
  std::string Address() const override { return "system"; }
  void ResetConnection() override { servers_->ResetConnection(); }

  Result<Message> ExchangeContext(const Context& ctx, const Message& query) override {
    // Relies on the caller having checked that there is a question, as CachingResolver does.
    const Question question = query.question().value();
    if (question.type != kTypeA && question.type != kTypeAAAA) {
      return servers_->ExchangeContext(ctx, query);
    }
    const Addresses addresses = TRY(RunBlocking(ctx, [question] {
      return platform::LookUpHost(question.Host(), question.type != kTypeA);
    }));
    Message reply = query.Reply();
    for (const IpAddr& addr : addresses) reply.AddAddress(addr, kSystemAnswerTtl);
    return reply;
  }

 private:
  const ClientPtr servers_ = NewClient({.net = "system"}, nullptr);
};

}  // namespace

resolver::Resolvers NewResolver(const Config& config) {
  const auto make = [&](Upstreams upstreams) {
    return std::make_shared<CachingResolver>(std::move(upstreams), config);
  };
  resolver::ResolverPtr bootstrap;
  if (!config.default_servers.empty()) {
    // The bootstrap's own clients are made without a bootstrap, which ends the chain.
    bootstrap = make({.main = ClientSet(nullptr).For(config.default_servers)});
  }

  // One set serves the resolvers below, so a reset through one also touches clients that the
  // others share.
  ClientSet set(bootstrap);
  resolver::Resolvers made;
  // Only the main resolver holds the bootstrap, so clearing or resetting it goes through this one.
  made.main =
      make({set.For(config.main), set.For(config.fallback), {config.policy, set}, bootstrap});
  if (!config.proxy_server.empty()) {
    made.proxy_server =
        make({.main = set.For(config.proxy_server), .policies = {config.proxy_server_policy, set}});
  }
  // If the direct resolver follows the policies, corp.test goes to the policy's upstream;
  // otherwise every name goes to direct_server.
  if (!config.direct_server.empty()) {
    made.direct =
        make({.main = set.For(config.direct_server),
              .policies = config.direct_follow_policy ? Policies(config.policy, set) : Policies()});
  }
  return made;
}

void Initialize(DialerFactory new_dialer) {
  SetDialerFactory(new_dialer);
  // With IPv6 on, LookupIP asks the system for both families; there are no policies and no
  // fallback.
  resolver::SetSystemResolver(std::make_shared<CachingResolver>(
      Upstreams{.main = {std::make_shared<OperatingSystemClient>()}}, Config{.ipv6 = true}));
}

}  // namespace kestrune::dns
