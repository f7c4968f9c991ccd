/*
 * Puts DNS questions from the control interface to the engine's resolver, and empties its caches.
 * QueryDns builds a query from text parameters and gives the answer as JSON by way of
 * MessageRecord, while ServeDoh takes a ready-made DNS message over HTTP and has RelayDoh pass its
 * bytes on. Both answer 500 when there is no default resolver, and both limit the wait with the
 * same timeout.
 */
#include "base/encoding.h"
#include "core/Corvane/component/resolver/enhancer.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/component/resolver/service.h"
#include "core/Corvane/hub/route/routes.h"

namespace kestrune::route {
namespace {

constexpr std::string_view kDisabled = "DNS section is disabled";
constexpr std::string_view kDnsMessageType = "application/dns-message";
constexpr size_t kMaxQuerySize = 65535;
constexpr size_t kMaxAnswerSize = 2048;

Value MessageRecord(const dns::Message& message) {
  const dns::Flags flags = message.flags();
  ValueList questions;
  if (const auto asked = message.question()) {
    questions.push_back(
        ValueMap{{"Name", asked->name}, {"Qtype", asked->type}, {"Qclass", asked->qclass}});
  }
  Value record = ValueMap{{"AD", flags.authenticated_data}};
  for (const auto& [key, section] : {std::pair("Additional", dns::Section::kAdditional),
                                     std::pair("Answer", dns::Section::kAnswer),
                                     std::pair("Authority", dns::Section::kAuthority)}) {
    // The key is touched only inside this loop, so a section without records is left out of the
    // JSON. "Question" is set regardless, if need be as an empty list.
    for (const dns::Record& one : message.Records(section)) {
      record.Slot(key).Append(
          ValueMap{{"TTL", one.ttl}, {"data", one.data}, {"name", one.name}, {"type", one.type}});
    }
  }
  record.Set("CD", flags.checking_disabled);
  record.Set("Question", std::move(questions));
  record.Set("RA", flags.recursion_available);
  record.Set("RD", flags.recursion_desired);
  record.Set("Status", static_cast<int>(message.rcode()));
  record.Set("TC", flags.truncated);
  return record;
}

void QueryDns(Exchange& exchange) {
  const resolver::ResolverPtr resolver = resolver::DefaultResolver();
  if (!resolver) return exchange.Refuse(500, kDisabled);
  const std::string mnemonic = exchange.Parameter("type");
  // No type means an A query; a type name that is not recognised gives no value and is refused
  // with 400.
  const std::optional<uint16_t> type = mnemonic.empty() ? dns::kTypeA : dns::TypeFromName(mnemonic);
  if (!type) return exchange.Refuse(400, "invalid query type");
  std::string name = exchange.Parameter("name");
  // Makes the name fully qualified: "example.com" becomes "example.com.", and an empty name
  // becomes ".", the root.
  if (!name.ends_with('.')) name += '.';

  // The variable holds the query first and the answer afterwards, so a name that makes no valid
  // query and a failed exchange both end in the one 500 below.
  Result<dns::Message> message = dns::Message::Query(name, *type);
  if (message) {
    const Context ctx = exchange.context().WithTimeout(resolver::kDefaultDNSTimeout);
    message = resolver->ExchangeContext(ctx, *message);
  }
  if (!message) return exchange.Refuse(500, message.error().text());
  exchange.ReplyJson(MessageRecord(*message));
}

// This flush can fail and then answers 400, whereas ClearCache gives no outcome to report.
void FlushFakeIp(Exchange& exchange) { exchange.ReplyOutcome(resolver::FlushFakeIP(), 400); }

void FlushDnsCache(Exchange& exchange) {
  resolver::ClearCache();
  exchange.ReplyEmpty();
}

Result<Bytes> RelayDoh(Exchange& exchange) {
  Bytes query;
  // A GET carries the message in its "dns" parameter, as URL-safe Base64 without padding;
  // otherwise it is the raw body, whose content type must match exactly.
  if (exchange.head().method == "GET") {
    query = TRY(Base64Decode(exchange.Parameter("dns"), Base64::kRawUrl));
  } else if (exchange.head().headers.Get("Content-Type") == kDnsMessageType) {
    const std::string body = TRY(exchange.ReadBody(kMaxQuerySize));
    query = ToBytes(body);
  } else {
    return Fail("invalid content-type");
  }
  return resolver::RelayDnsPacket(exchange.context().WithTimeout(resolver::kDefaultDNSTimeout),
                                  query, kMaxAnswerSize);
}

}  // namespace

void ServeDoh(Exchange& exchange) {
  if (!resolver::DefaultResolver()) return exchange.ReplyText(500, kDisabled);
  const std::string& method = exchange.head().method;
  // RelayDoh treats whatever is not a GET as a POST, so other methods have to be turned away
  // before it is called.
  if (method != "GET" && method != "POST") return exchange.ReplyText(405, "method not allowed");
  const Result<Bytes> answer = RelayDoh(exchange);
  if (!answer) return exchange.ReplyText(500, answer.error().text());
  exchange.Reply(200, kDnsMessageType, AsText(*answer));
}

Routes DnsRoutes() {
  static constexpr Route kRoutes[] = {{"GET", "/dns/query", QueryDns},
                                      {"POST", "/cache/fakeip/flush", FlushFakeIp},
                                      {"POST", "/cache/dns/flush", FlushDnsCache}};
  return kRoutes;
}

}  // namespace kestrune::route
