/*
 * Parses the input as a DNS message, reads it through its accessors, then ages, readdresses and
 * packs a copy.
 */
#include "core/wire/dns/message.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<dns::Message> message = dns::Message::Parse({data, size});
  if (!message) return 0;
  if (const std::optional<dns::Question> question = message->question()) (void)question->Host();
  message->Records(dns::Section::kAnswer);
  message->Addresses();
  message->EchConfigList();
  message->Lifetime();
  message->ClientSubnet();
  // Changes go to a copy, so AddressTo still gets the message as parsed.
  dns::Message reply = *message;
  reply.Age(1);
  reply.AddressTo(*message);
  (void)reply.Pack(512);
  (void)message->Reply().Pack();
  return 0;
}
