#include "core/Corvane/component/resolver/service.h"

#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/log/log.h"
#include "core/wire/dns/framing.h"

namespace kestrune::resolver {
namespace {

constexpr size_t kLargestQuery = 16384;

TypedValue<ServicePtr>& Installed() {
  static TypedValue<ServicePtr> service;
  return service;
}

Result<Bytes> Relay(const Context& ctx, ByteView query, size_t max_size, bool datagram) {
  const dns::Message parsed = TRY(ParseQuery(query));
  if (datagram) max_size = std::min(max_size > 0 ? max_size : SIZE_MAX, parsed.MaxUdpSize());
  return Answer(ctx, Installed().Load(), parsed).Pack(max_size);
}

}  // namespace

ServicePtr DefaultService() { return Installed().Load(); }

void SetDefaultService(ServicePtr service) { Installed().Store(std::move(service)); }

Result<dns::Message> ParseQuery(ByteView wire) {
  dns::Message query = TRY(dns::Message::Parse(wire));
  if (query.flags().response) return Fail("not a query");
  return query;
}

dns::Message Answer(const Context& ctx, const ServicePtr& service, const dns::Message& query) {
  if (!query.IsQuery()) return query.Reply(dns::Rcode::kNotImplemented);
  const std::optional<dns::Question> question = query.question();
  if (!question) return query.Reply(dns::Rcode::kFormatError);
  if (service == nullptr) return query.Reply(dns::Rcode::kServerFailure);

  Result<dns::Message> reply = service->ServeMsg(ctx.WithTimeout(kDefaultDNSTimeout), query);
  if (reply) return std::move(*reply);
  log::Debugln("[DNS Server] Exchange {} failed: {}", question->name, reply.error());
  return query.Reply(dns::Rcode::kServerFailure);
}

Result<Bytes> RelayDnsPacket(const Context& ctx, ByteView query, size_t max_size) {
  return Relay(ctx, query, max_size, /*datagram=*/false);
}

Result<Bytes> RelayDnsDatagram(const Context& ctx, ByteView query, size_t max_size) {
  return Relay(ctx, query, max_size, /*datagram=*/true);
}

Status RelayDnsConn(const Context& ctx, Stream& conn, Duration read_timeout) {
  while (true) {
    if (read_timeout > 0s) conn.SetReadDeadline(After(read_timeout));
    const Result<Bytes> query = dns::ReadFramed(conn, kLargestQuery);
    if (!query) return {};
    const Bytes reply = TRY(RelayDnsPacket(ctx, *query, 0xffff));
    if (read_timeout > 0s) conn.SetWriteDeadline(After(read_timeout));
    TRY(dns::WriteFramed(conn, reply));
  }
}

}  // namespace kestrune::resolver
