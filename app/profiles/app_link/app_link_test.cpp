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
