#include "core/wire/dns/message.h"

#include "tests/support/result_matchers.h"

namespace kestrune::dns {
namespace {

using test::Must;

// A reply to a query for a.test with `answers` addresses and `extra` records in the additional
// section, where a server puts what the asker is likely to ask next.
Message Reply(int answers, int extra) {
  const Message query = Must(Message::Query("a.test", kTypeA));
  Message reply = query.Reply();
  for (int i = 0; i < answers; ++i) reply.AddAddress(IpAddr::V4(192, 0, 2, i), 60);
  Bytes wire = Must(reply.Pack());
  wire[11] = static_cast<uint8_t>(extra);
  for (int i = 0; i < extra; ++i) {
    // The question's name, type A, class IN, a TTL of 60 and four bytes of address.
    Append(wire,
           Bytes{0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, static_cast<uint8_t>(i)});
  }
  return Must(Message::Parse(wire));
}

// Answers are what the asker asked for, extra records only what saves it another question: their
// loss is no reason to ask again over TCP, and a reply marked truncated says that answers are
// missing (RFC 2181, section 9).
TEST(DnsMessage, AReplyCutToALimitIsMarkedTruncatedOnlyWhenAnswersAreLeftOut) {
  struct Case {
    int answers, extra;
    size_t kept_answers, kept_extra;
    bool truncated;
  };
  for (const Case& c : {Case{2, 3, 2, 3, false}, Case{2, 40, 2, 0, false}, Case{40, 0, 20, 0, true},
                        Case{40, 40, 20, 0, true}}) {
    SCOPED_TRACE(testing::Message() << c.answers << " answers, " << c.extra << " extra");
    const Bytes wire = Must(Reply(c.answers, c.extra).Pack(512));
    EXPECT_LE(wire.size(), 512u);
    const Message cut = Must(Message::Parse(wire));
    EXPECT_EQ(cut.Records(Section::kAnswer).size(), c.kept_answers);
    EXPECT_EQ(cut.Records(Section::kAdditional).size(), c.kept_extra);
    EXPECT_EQ(cut.flags().truncated, c.truncated);
  }
}

// A name's bytes beyond ASCII are its UTF-8, which a host name holds as it is; a byte that a host
// name can't hold as it is, such as a dot inside a label, stays escaped, so that no other name's
// host is the same.
TEST(DnsMessage, AQuestionsHostHoldsUtf8AsItIs) {
  for (const auto& [asked, host] :
       std::vector<std::pair<std::string, std::string>>{{"WWW.CAFÉ.test", "www.cafÉ.test"},
                                                        {"a\\.b.test", "a\\.b.test"},
                                                        {"a\\\\195.test", "a\\\\195.test"},
                                                        {"a\\032b.test", "a\\032b.test"}}) {
    EXPECT_EQ(Must(Message::Query(asked, kTypeA)).question()->Host(), host) << asked;
  }
}

// A transaction signature comes once, as the message's last record (RFC 8945, section 5.1). Any
// other place is refused before ldns reads it, which keeps one of two signatures and frees neither
// when a record after them is cut off.
TEST(DnsMessage, ATransactionSignatureIsTakenOnlyAsTheLastRecord) {
  // An empty question for the root, and records of the given types with the root as their owner.
  const auto message = [](uint16_t answers, std::vector<uint16_t> additional, size_t cut = 0) {
    Bytes wire{0x12, 0x34, 0x81, 0x80,
               0,    1,    0,    static_cast<uint8_t>(answers),
               0,    0,    0,    static_cast<uint8_t>(additional.size() + cut),
               0,    0,    1,    0,
               1};
    for (size_t i = 0; i < answers; ++i) Append(wire, Bytes{0, 0, 250, 0, 255, 0, 0, 0, 0, 0, 0});
    for (const uint16_t type : additional) {
      Append(wire, Bytes{0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 255, 0,
                         0, 0, 0, 0, 0});
    }
    return wire;
  };
  const struct {
    Bytes wire;
    bool taken;
  } cases[] = {
      {message(0, {kTypeA, 250}), true},  {message(1, {}), true},
      {message(0, {250, 250}), false},    {message(0, {250, kTypeA}), false},
      {message(0, {250, 250}, 1), false},
  };
  for (const auto& [wire, taken] : cases) {
    SCOPED_TRACE(testing::PrintToString(wire));
    EXPECT_EQ(Message::Parse(wire).has_value(), taken);
  }
}

}  // namespace
}  // namespace kestrune::dns
