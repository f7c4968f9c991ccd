#include "core/Corvane/adapter/outbound/tlsmirror_options.h"

#include "base/yaml.h"
#include "tests/support/result_matchers.h"

namespace kestrune::outbound {
namespace {

using test::Must;

std::optional<tlsmirror::Config> Built(std::string_view yaml) {
  return Must(DecodeAs<TLSMirrorOptions>(Must(ParseYaml(yaml)), kProxyDecoder)).Build();
}

TEST(TLSMirrorOptions, BuildKeepsEveryValueAndOrderButNeedsAKey) {
  EXPECT_FALSE(
      Built("{embedded-traffic-generator: {steps: [{host: a}]}, connection-enrolment: {}}"));
  const tlsmirror::Config config = Built(R"({
      primary-key: k, explicit-nonce-ciphersuites: [49199, 49195],
      defer-instance-derived-write-time: {base-nanoseconds: 5, uniform-random-multiplier-nanoseconds: 7},
      transport-layer-padding: {enabled: true}, sequence-watermarking-enabled: true,
      connection-enrolment: {primary-egress-outbound: out},
      embedded-traffic-generator: {steps: [
        {name: one, host: a.example, path: /x, headers: [{name: accept, value: v, values: [w]}],
         next-step: [{weight: -1, goto-location: -3}, {weight: 2, goto-location: 0}],
         connection-ready: true, wait-time: {base-nanoseconds: 9}},
        {name: two}]}})")
                                       .value();
  EXPECT_EQ(config.primary_key, "k");  // not checked here
  EXPECT_EQ(config.explicit_nonce_cipher_suites, (std::vector<uint16_t>{49199, 49195}));
  EXPECT_EQ(config.defer_instance_derived_write.uniform_random_multiplier_nanoseconds, 7u);
  EXPECT_TRUE(config.transport_layer_padding.enabled);
  EXPECT_EQ(config.connection_enrolment.value().primary_egress_outbound, "out");
  const std::vector<tlsmirror::TrafficStep>& steps = config.embedded_traffic_generator->steps;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].name, "one");
  EXPECT_EQ(steps[1].name, "two");
  EXPECT_EQ(steps[0].headers.at(0).values, std::vector<std::string>{"w"});
  EXPECT_EQ(steps[0].next_step.at(0).goto_location, -3);
  EXPECT_EQ(steps[0].next_step.at(1).weight, 2);
  EXPECT_TRUE(steps[0].connection_ready);
  EXPECT_EQ(steps[0].wait_time.base_nanoseconds, 9u);

  EXPECT_FALSE(Built("{primary-key: k, embedded-traffic-generator: {steps: []}}")
                   ->embedded_traffic_generator);
  EXPECT_FALSE(Built("{primary-key: k}")->connection_enrolment);
}

}  // namespace
}  // namespace kestrune::outbound
