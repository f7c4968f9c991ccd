/*
 * Gives the executor a trust list of a private key and a string that is no certificate, then reads
 * the warnings back through a log subscription.
 */
#include "core/Corvane/hub/executor/executor.h"

#include "core/Corvane/component/ca/key_pair.h"
#include "core/Corvane/log/subscription.h"
#include "tests/support/result_matchers.h"

namespace kestrune::executor {
namespace {

using test::Must;

// A key pasted where the trusted certificates go is told of, and so must not reach the log.
TEST(ExecutorTest, ATrustedCertificateThatDoesNotParseIsLoggedWithoutAKeyInIt) {
  const ca::RandomKeyPair pair = ca::NewRandomTLSKeyPair("p256");
  config::Config config = Must(ParseWithBytes("{}"));
  config.tls.custom_trust_cert = {pair.private_key, "not a certificate"};
  // Subscribed before the apply, so that its warnings are there to be read afterwards.
  log::Subscription log(log::LogLevel::kWarning);
  ApplyConfig(std::move(config));

  std::vector<std::string> refusals;
  while (const std::optional<log::Event> event = log.events().TryReceive()) {
    if (event->payload.find("add error") != std::string::npos) refusals.push_back(event->payload);
  }
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_THAT(refusals[0], testing::Not(testing::HasSubstr("PRIVATE KEY")));
  // Forty characters from further inside the key, since a log without the header words could still
  // carry the secret itself.
  EXPECT_THAT(refusals[0], testing::Not(testing::HasSubstr(pair.private_key.substr(28, 40))));
  EXPECT_EQ(refusals[1], "not a certificate\nadd error: add certificate failed");
}

}  // namespace
}  // namespace kestrune::executor
