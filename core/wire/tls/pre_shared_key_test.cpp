/*
 * Checks the resumption extensions by encoding values and decoding them again, then by feeding the
 * decoders damaged bodies. Because the encoder accepts any offer, the tests also use it to build
 * the bodies that decoding must refuse.
 */
#include "core/wire/tls/pre_shared_key.h"

#include <gtest/gtest.h>

#include "tests/support/result_matchers.h"

namespace kestrune::tls {
namespace {

// The entries differ in size and reach the largest ticket age, so a mixed-up order or a truncated
// integer would show.
PskOffer TwoIdentities() {
  PskOffer offer;
  offer.identities = {{Bytes(40, 0xaa), 0x01020304}, {Bytes{7}, 0xffffffff}};
  offer.binders = {Bytes(32, 1), Bytes(48, 2)};
  return offer;
}

TEST(PreSharedKeyTest, OfferRoundTripsAndSaysWhereItsBindersStart) {
  const PskOffer offer = TwoIdentities();
  const Bytes body = offer.Encode();
  const PskOffer decoded = test::Must(PskOffer::Decode(body));
  ASSERT_EQ(decoded.identities.size(), 2u);
  EXPECT_EQ(decoded.identities[0].identity, offer.identities[0].identity);
  EXPECT_EQ(decoded.identities[0].obfuscated_ticket_age, 0x01020304u);
  EXPECT_EQ(decoded.identities[1].obfuscated_ticket_age, 0xffffffffu);
  EXPECT_EQ(decoded.binders, offer.binders);
  // The binders' list is the body's tail.
  EXPECT_EQ(offer.BindersSize(), 2u + 33 + 49);
  const ByteView tail = ByteView(body).last(offer.BindersSize());
  // The list holds 82 bytes, which fits the low byte of its two-byte length.
  EXPECT_EQ(tail[0], 0);
  EXPECT_EQ(tail[1], 33 + 49);
}

TEST(PreSharedKeyTest, RefusesEveryCutAndEveryMismatch) {
  const Bytes body = TwoIdentities().Encode();
  // A cut leaves a length that promises more than follows, or leaves out the binders' list
  // altogether.
  for (size_t size = 0; size < body.size(); ++size) {
    EXPECT_FALSE(PskOffer::Decode(ByteView(body).first(size))) << size;
  }
  Bytes longer = body;
  // Bytes after the second list are refused as well.
  longer.push_back(0);
  EXPECT_FALSE(PskOffer::Decode(longer));

  struct Case {
    const char* outcome;
    std::vector<PskIdentity> identities;
    std::vector<Bytes> binders;
  };
  // The 31-byte binder is one below the minimum. The empty identity has a proper binder, so only
  // its own check can catch it.
  const Case cases[] = {
      {"do not pair", {{Bytes{1}, 0}}, {Bytes(32, 1), Bytes(32, 2)}},
      {"do not pair", {}, {}},
      {"short PSK binder", {{Bytes{1}, 0}}, {Bytes(31, 1)}},
      {"empty PSK identity", {{Bytes{}, 0}}, {Bytes(32, 1)}},
  };
  for (const Case& c : cases) {
    PskOffer offer;
    offer.identities = c.identities;
    offer.binders = c.binders;
    EXPECT_THAT(test::ErrorText(PskOffer::Decode(offer.Encode())), testing::HasSubstr(c.outcome));
  }
}

TEST(PreSharedKeyTest, ModesAndTheSelectedIdentity) {
  EXPECT_EQ(test::Must(DecodePskModes(EncodePskModes(Bytes{kPskDheKe}))), Bytes{kPskDheKe});
  // The length byte announces an empty list.
  EXPECT_FALSE(DecodePskModes(Bytes{0}));
  // Two modes are announced and one follows.
  EXPECT_FALSE(DecodePskModes(Bytes{2, 1}));
  EXPECT_EQ(test::Must(DecodeSelectedIdentity(EncodeSelectedIdentity(3))), 3);
  EXPECT_FALSE(DecodeSelectedIdentity(Bytes{0}));
}

}  // namespace
}  // namespace kestrune::tls
