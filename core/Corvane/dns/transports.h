// The kinds of upstream. NewClient chooses among them.
#pragma once

#include "core/Corvane/dns/client.h"
#include "core/wire/tls/config.h"

namespace kestrune::dns {

// Asks again over TCP when the reply is truncated.
ClientPtr NewUdpClient(NetAddr server, DialerPtr dialer);
// Over TLS when there are settings for it.
ClientPtr NewStreamClient(NetAddr server, DialerPtr dialer, std::optional<tls::ClientConfig> tls,
                          bool reuse);
Result<ClientPtr> NewHttpsClient(std::string_view url, DialerPtr dialer, tls::ClientConfig tls,
                                 bool reuse);

// Over QUIC, at "host:port"; and over HTTP/3 at an https URL. `bootstrap` resolves the server's
// name.
Result<ClientPtr> NewQuicClient(const NetAddr& server, DialerPtr dialer,
                                resolver::ResolverPtr bootstrap, tls::ClientConfig tls);
Result<ClientPtr> NewHttp3Client(std::string_view url, DialerPtr dialer,
                                 resolver::ResolverPtr bootstrap, tls::ClientConfig tls);
// Asks `first`, and `second` when that fails.
ClientPtr NewFallbackClient(ClientPtr first, ClientPtr second);

// Asks the servers that `discover` finds, over UDP, and looks for them again after `lifetime`.
using Discover = std::function<Result<std::vector<IpAddr>>(const Context&)>;
ClientPtr NewDiscoveringClient(std::string address, Discover discover, Duration lifetime,
                               DialerPtr dialer);

// The reply in these bytes, if it is the one to `query`.
Result<Message> ParseReply(ByteView wire, const Message& query);

}  // namespace kestrune::dns
