// One upstream, whatever its transport. Any number of tasks may ask it at once.
#pragma once

#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/constant/dialer.h"
#include "core/Corvane/dns/name_server.h"

namespace kestrune::dns {

class Client {
 public:
  virtual ~Client() = default;

  // For log lines; it holds no credentials.
  virtual std::string Address() const = 0;
  // The reply has the query's id and question.
  virtual Result<Message> ExchangeContext(const Context& ctx, const Message& query) = 0;
  // Drops the connections that it keeps for reuse.
  virtual void ResetConnection() {}
  // Whether a refusal from it is the intended answer, not a reason to wait for another upstream.
  virtual bool AnswersByDecree() const { return false; }
};
using ClientPtr = std::shared_ptr<Client>;
using Clients = std::vector<ClientPtr>;

// Makes the way to an upstream: `resolver` is for the upstream's own name.
using DialerFactory = DialerPtr (*)(resolver::ResolverPtr resolver, ProxyAdapterPtr adapter,
                                    std::string proxy_name);
void SetDialerFactory(DialerFactory factory);

// Upstreams that an adapter serves under its name, which "tailscale://NAME" reaches. Gives the
// function that takes the registration back. The registry holds the client until then.
std::function<void()> RegisterAdapterUpstream(std::string name, ClientPtr client);
// Asks the upstream registered under the name when a query comes.
ClientPtr NewAdapterUpstreamClient(std::string name);

// An upstream that can't be used gives a client whose every exchange fails with the reason.
ClientPtr NewClient(const NameServer& server, const resolver::ResolverPtr& bootstrap);

// Asks all at once, and gives the first reply that is not a server's failure or refusal.
Result<Message> BatchExchange(const Context& ctx, const Clients& clients, const Message& query);

}  // namespace kestrune::dns
