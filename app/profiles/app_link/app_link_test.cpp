#include "app/profiles/app_link/app_link.h"

#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using enum AppLinkKind;

TEST(AppLink, ReadsEachAction) {
  const QString sub = "https://a.example.com/install/s%2F?url=x&token=a+b";
  const std::pair<QString, std::optional<AppLink>> cases[] = {
      {"KESTRUNE://Open", AppLink{connect}},
      {"kestrune://close/", AppLink{disconnect}},
      {"kestrune://toggle?autoclose=true", AppLink{toggle}},
      {"kestrune://update-subs", AppLink{updateSubs}},
      {"kestrune://connectivity-test", AppLink{connectivityTest}},
      {"kestrune://route/proxy", AppLink{.kind = route, .mode = Mode::global}},
      {"kestrune://route/Proxy", AppLink{.kind = route, .mode = Mode::rule}},
      {"kestrune://route/scene", AppLink{.kind = route, .scene = true}},
      {"kestrune://add/" + sub, AppLink{add, sub}},
      {"kestrune://add/" + QUrl::toPercentEncoding(sub), AppLink{add, sub}},
      {"kestrune://add?url=" + QUrl::toPercentEncoding(sub), AppLink{add, sub}},
      {"kestrune://config/add/" + sub, AppLink{installConfig, sub}},
      {"kestrune://config/add?url=http://a/b", AppLink{installConfig, "http://a/b"}},
      {"kestrune://install?module=http://a/m", AppLink{module, "http://a/m"}},
      {"drovak://install-config?url=http://a/b", AppLink{installConfig, "http://a/b"}},
      {"kestrune://color?ButtonIconColor=abc&TextLabelTextColor=%23000000&TabBarColor=12345&v=1.0",
       AppLink{.kind = color, .colors = {{"ButtonIconColor", "#AABBCC"}}}},
      {"kestrune://add", {}},
      {"kestrune://config/list?url=http://a/b", {}},
      {"corvane://install-config/http://a/b", {}},
      {"drovak://connect", {}},
      {"https://connect", {}},
  };
  for (const auto& [link, expected] : cases)
    EXPECT_EQ(parseAppLink(link), expected) << qPrintable(link);
}

// A link's writer can make the address read otherwise than it is: a right-to-left override turns
// what follows it around, and a line break makes a second line that looks like the app's own words.
TEST(AppLink, ShowsTheAddressAsItIs) {
  const std::pair<QString, QString> cases[] = {
      {"kestrune://add?url=https%3A%2F%2Fevil.example%2F%E2%80%AEmoc.elpmaxe.doog",
       "https://evil.example/%E2%80%AEmoc.elpmaxe.doog"},
      {"kestrune://add?url=https%3A%2F%2Fa.example%2Fs%0A%0Dhttps%3A%2F%2Fb.example%E2%80%A8x",
       "https://a.example/s%0A%0Dhttps://b.example%E2%80%A8x"},
      {"kestrune://add?url=https%3A%2F%2Fa%E2%80%8B.example%2F%E2%81%A6x%E2%81%A9",
       "https://a%E2%80%8B.example/%E2%81%A6x%E2%81%A9"},
      {"kestrune://add?url=https%3A%2F%2F%E4%BE%8B%E3%81%88.example%2F%F0%9F%9A%80%20x",
       "https://例え.example/🚀 x"},
  };
  for (const auto& [link, shown] : cases) {
    const std::optional<AppLink> parsed = parseAppLink(link);
    ASSERT_TRUE(parsed) << qPrintable(link);
    EXPECT_EQ(shownUrl(parsed->url), shown) << qPrintable(link);
  }
}

// The toolkit is given the arguments for its options only where no link is among them.
TEST(AppLink, TellsAStartForALink) {
  const std::pair<QStringList, bool> cases[] = {
      {{"KESTRUNE://connect"}, true},
      {{"corvane:install-config", "-platform", "none"}, true},
      {{"-platform", "offscreen"}, false},
      {{"https://a.example.com/kestrune://"}, false},
      {{}, false},
  };
  for (const auto& [arguments, forLink] : cases)
    EXPECT_EQ(isStartedForLink(arguments), forLink) << qPrintable(arguments.join(' '));
}

}  // namespace
}  // namespace kestrune::app
