// The engine as a DNS server, for whoever has a query in hand: the local server, the DNS adapter,
// the control interface. Any task may call.
#pragma once

#include "core/runtime/stream.h"
#include "core/wire/dns/message.h"

namespace kestrune::resolver {

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<dns::Message> ServeMsg(const Context& ctx, const dns::Message& query) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// Null while DNS is off.
ServicePtr DefaultService();
void SetDefaultService(ServicePtr service);

// The query in `wire`. A reply is none: answering replies would let a forger, or two servers aimed
// at each other, keep a pair of them at it for good.
Result<dns::Message> ParseQuery(ByteView wire);

// What the service answers, or a server failure when it can't or is null.
dns::Message Answer(const Context& ctx, const ServicePtr& service, const dns::Message& query);

// The installed service's packed reply, cut to `max_size` unless that is 0. Only what ParseQuery
// refuses is a failure.
Result<Bytes> RelayDnsPacket(const Context& ctx, ByteView query, size_t max_size);
// The same for a reply that goes back in a datagram, which is cut to what the asker takes over UDP
// too: 512 bytes, or what its EDNS says.
Result<Bytes> RelayDnsDatagram(const Context& ctx, ByteView query, size_t max_size);

// Answers framed queries until the stream ends, or stays silent or takes no answer for
// `read_timeout` (0 is for ever).
Status RelayDnsConn(const Context& ctx, Stream& conn, Duration read_timeout);

}  // namespace kestrune::resolver
