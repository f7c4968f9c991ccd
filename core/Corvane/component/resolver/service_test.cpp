#include "core/Corvane/component/resolver/service.h"

#include "core/runtime/pipe.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "core/wire/dns/framing.h"
#include "tests/support/held_dns.h"
#include "tests/support/result_matchers.h"

namespace kestrune::resolver {
namespace {

// A client that asks and then reads no answer, as one that has hung, holds the stream no longer
// than one that stays silent.
TEST(DnsRelay, AStreamWhoseClientReadsNoAnswerEndsAfterTheTimeOut) {
  test::HeldDns dns;
  dns.Release();
  const auto [client, served] = Pipe();
  Spawn([client] { (void)dns::WriteFramed(*client, test::HeldDns::kQuery); });
  Event ended;
  Status relayed;
  Spawn([&, served] {
    relayed = RelayDnsConn({}, *served, 500ms);
    ended.Set();
  });
  const Status in_time = ended.Wait(Context().WithTimeout(5s));
  client->Close();
  ended.Wait();
  EXPECT_OK(in_time);
  EXPECT_FALSE(relayed);
}

}  // namespace
}  // namespace kestrune::resolver
