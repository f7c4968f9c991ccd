#include "base/url.h"

#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

using test::Must;

TEST(Url, TakesAShareLinkApart) {
  const Url url = Must(Url::Parse("SS://u%3Ar:p@:s+@[fe80::1%25eth0]:443/a%2Fb c?k=1#香 港%21?#"));
  EXPECT_EQ(url.scheme, "ss");
  EXPECT_EQ(url.user->name, "u:r");
  EXPECT_EQ(url.user->password, "p@:s+");
  EXPECT_EQ(url.user->Escaped(), "u%3Ar:p%40%3As+");
  EXPECT_EQ(url.Hostname(), "fe80::1%eth0");
  EXPECT_EQ(url.Port(), "443");
  EXPECT_EQ(url.Path(), "/a/b c");
  EXPECT_EQ(url.RequestUri(), "/a%2Fb%20c?k=1");
  EXPECT_EQ(url.fragment, "香 港!?#");
  EXPECT_EQ(Must(Url::Parse(url.ToString())).ToString(), url.ToString());
  EXPECT_EQ(Must(Url::Parse("https://example.com?q")).HostPort(), "example.com:443");
}

TEST(Url, RefusesWhatIsMalformedWithoutRepeatingIt) {
  for (const char* text :
       {"http://secret@a:80x", "http://secret@[::1", "http://secret@a b/", "http://secret@a/%zz",
        "http://secret@a/\r\n", "http://secret^@a", "http://secret@a%2Fb", "http://secret@a%3A81",
        "http://secret@a#%", "://secret", "192.0.2.1:secret"}) {
    const Result<Url> url = Url::Parse(text);
    ASSERT_FALSE(url) << text;
    EXPECT_THAT(url.error().text(), testing::Not(testing::HasSubstr("secret")));
  }
}

TEST(Url, ResolvesReferencesAsRfc3986Does) {
  const Url base = Must(Url::Parse("http://a/b/c/d;p?q"));
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {".", "http://a/b/c/"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(base.Resolve(Must(Url::Parse(reference))).ToString(), expected) << reference;
  }
  // A login stays with its own host.
  EXPECT_FALSE(Must(Url::Parse("http://u:p@a/")).Resolve(Must(Url::Parse("//b/"))).user);
}

TEST(Query, KeepsGoodPairsInOrder) {
  const Query query = Query::Parse("b=1+2&a&b=%3D&bad=%zz&x;y=1&&plugin=obfs;obfs=tls");
  EXPECT_THAT(query.Values("b"), testing::ElementsAre("1 2", "="));
  EXPECT_EQ(query.Encode(), "a=&b=1+2&b=%3D&plugin=obfs%3Bobfs%3Dtls");
  EXPECT_FALSE(Query::ParseStrict("a=1;2"));
  EXPECT_FALSE(Query::ParseStrict("a=%"));
}

}  // namespace
}  // namespace kestrune
