// These change the current user's settings, and put them back. The tests run in a Windows of
// their own, whose settings nobody uses.
#include <gtest/gtest.h>

#include "platform/desktop/link_schemes.h"
#include "platform/desktop/start_at_login.h"
#include "platform/desktop/system_proxy.h"
#include "platform/desktop/window_theme.h"
#include "platform/desktop/windows/registry.h"

namespace kestrune::platform {
namespace {

const QString kProgram = R"(C:\Program Files\Kestrune\Kestrune.exe)";

TEST(DesktopSettings, StartAtLoginFollowsTheUsersSwitch) {
  const QString approved =
      R"(Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run)";
  ASSERT_TRUE(EnableLaunchAtLogin(kProgram));
  EXPECT_TRUE(IsLaunchAtLoginEnabled(kProgram));
  EXPECT_TRUE(IsLaunchAtLoginEnabled("C:/Program Files/Kestrune/Kestrune.exe"));
  EXPECT_FALSE(IsLaunchAtLoginEnabled(R"(D:\Elsewhere\Kestrune.exe)"));
  ASSERT_TRUE(WriteBinary(approved, "Kestrune", QByteArray("\x03\0\0\0\0\0\0\0\0\0\0\0", 12)));
  EXPECT_FALSE(IsLaunchAtLoginEnabled(kProgram)) << "switched off in the settings";
  ASSERT_TRUE(EnableLaunchAtLogin(kProgram));
  EXPECT_TRUE(IsLaunchAtLoginEnabled(kProgram));
  ASSERT_TRUE(DisableLaunchAtLogin());
  EXPECT_FALSE(IsLaunchAtLoginEnabled(kProgram));
  EXPECT_TRUE(DisableLaunchAtLogin()) << "nothing left to remove";
}

TEST(DesktopSettings, LinkSchemesOpenTheProgram) {
  ASSERT_TRUE(RegisterLinkSchemes({"kestrune-test"}, kProgram, {}));
  EXPECT_EQ(ReadText(R"(Software\Classes\kestrune-test)", "URL Protocol"), "");
  EXPECT_EQ(ReadText(R"(Software\Classes\kestrune-test\shell\open\command)", ""),
            R"("C:\Program Files\Kestrune\Kestrune.exe" "%1")");
  EXPECT_FALSE(RegisterLinkSchemes({R"(..\Classes\exefile)"}, kProgram, {}));
}

TEST(DesktopSettings, TheSystemProxyIsPutBackAsItWas) {
  const SystemProxy before = ReadSystemProxy().value();
  ASSERT_TRUE(SetSystemProxy(7890, {"localhost", "*.local", "172.2*"}));
  SystemProxy ours = ReadSystemProxy().value();
  EXPECT_TRUE(ours.enabled);
  EXPECT_EQ(ours.host, "127.0.0.1");
  EXPECT_EQ(ours.port, 7890);
  EXPECT_EQ(ours.bypass, (QStringList{"localhost", "*.local", "172.2*"}));
  ASSERT_TRUE(SetSystemProxy(7891, {}));
  EXPECT_EQ(ReadSystemProxy()->port, 7891);
  ASSERT_TRUE(ClearSystemProxy());
  const SystemProxy after = ReadSystemProxy().value();
  EXPECT_EQ(after.enabled, before.enabled);
  EXPECT_EQ(after.host, before.host);
  EXPECT_EQ(after.port, before.port);
  EXPECT_EQ(after.bypass, before.bypass);
}

TEST(DesktopSettings, TheThemeComesFromThePersonalSettings) {
  const QString key = R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)";
  const std::optional<uint32_t> kept = ReadNumber(key, "AppsUseLightTheme");
  for (const uint32_t light : {0u, 1u}) {
    const uint32_t value = light;
    ASSERT_TRUE(WriteBinary(key, "AppsUseLightTheme", QByteArray()));  // of the wrong type
    EXPECT_EQ(SystemPrefersDark(), std::nullopt);
    ASSERT_TRUE(WriteNumber(key, "AppsUseLightTheme", value));
    EXPECT_EQ(SystemPrefersDark(), light == 0);
  }
  if (kept) {
    EXPECT_TRUE(WriteNumber(key, "AppsUseLightTheme", *kept));
  } else {
    EXPECT_TRUE(RemoveValue(key, "AppsUseLightTheme"));
  }
}

}  // namespace
}  // namespace kestrune::platform
