#include "core/Corvane/dns/service.h"

#include "core/Corvane/component/resolver/hosts.h"
#include "core/Corvane/constant/contexts.h"

namespace kestrune::dns {
namespace {

constexpr uint32_t kHostsTtl = 10;

bool AsksForAddress(const Question& question) {
  return question.qclass == kClassINET && (question.type == kTypeA || question.type == kTypeAAAA);
}

class Handler final : public resolver::Service {
 public:
  Handler(resolver::ResolverPtr resolver, std::shared_ptr<ResolverEnhancer> enhancer)
      : resolver_(std::move(resolver)), enhancer_(std::move(enhancer)) {}

  Result<Message> ServeMsg(const Context& ctx, const Message& query) override {
    const std::optional<Question> question = query.question();
    if (!question) return Fail("at least one question is required");
    DNSContext dns_ctx(ctx);
    if (config().use_hosts && AsksForAddress(*question)) {
      const auto entry = resolver::DefaultHosts()->Search(question->Host(), /*as_domain=*/false);
      if (entry.value) return FromHosts(dns_ctx, query, *question, *entry.value);
    }
    return FromNetwork(dns_ctx, query, *question);
  }

 private:
  const EnhancerConfig& config() const { return enhancer_->config(); }

  Result<Message> FromHosts(DNSContext& ctx, const Message& query, const Question& question,
                            const resolver::HostValue& entry) {
    Message reply = query.Reply();
    if (entry.is_domain) {
      const Message onward = TRY(Message::Query(entry.domain, question.type));
      const Message found = TRY(FromNetwork(ctx, onward, onward.question().value()));
      reply = query.Reply(found.rcode());
      TRY(reply.AddAlias(entry.domain, kHostsTtl));
      reply.AddAnswersOf(found);
    }
    for (const IpAddr& ip : entry.ips) {
      if (ip.Is4() != (question.type == kTypeA)) continue;
      reply.AddAddress(ip, kHostsTtl);
      enhancer_->InsertHostByIP(ip, question.Host());
    }
    ctx.type = DNSContext::kHost;
    return reply;
  }

  Result<Message> FromNetwork(DNSContext& ctx, const Message& query, const Question& question) {
    if (question.type == kTypeAAAA && !config().ipv6) return query.Reply();
    const std::string host = question.Host();
    if (GetsFakeAnswer(question, host)) {
      ctx.type = DNSContext::kFakeIP;
      Message reply = query.Reply();
      const auto& pool = question.type == kTypeA ? config().fake_ip_pool : config().fake_ip_pool6;
      if (AsksForAddress(question) && pool != nullptr) {
        reply.AddAddress(pool->Lookup(host), std::max(config().fake_ip_ttl, 1));
      }
      return reply;
    }

    ctx.type = DNSContext::kRaw;
    Message reply = TRY(resolver_->ExchangeContext(ctx, query));
    for (const IpAddr& ip : reply.Addresses()) enhancer_->InsertHostByIP(ip, host);
    return reply;
  }

  // Service records carry real addresses as hints, so they are answered too, with nothing.
  bool GetsFakeAnswer(const Question& question, const std::string& host) const {
    const bool hints = question.type == kTypeHTTPS || question.type == kTypeSVCB;
    if (!enhancer_->FakeIPEnabled() || host.empty() || !(AsksForAddress(question) || hints)) {
      return false;
    }
    return !config().fake_ip_skipper || !config().fake_ip_skipper->ShouldSkipped(host);
  }

  const resolver::ResolverPtr resolver_;
  const std::shared_ptr<ResolverEnhancer> enhancer_;
};

}  // namespace

resolver::ServicePtr NewService(resolver::ResolverPtr resolver,
                                std::shared_ptr<ResolverEnhancer> enhancer) {
  return std::make_shared<Handler>(std::move(resolver), std::move(enhancer));
}

}  // namespace kestrune::dns
