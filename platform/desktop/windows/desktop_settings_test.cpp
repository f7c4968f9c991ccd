// These change the current user's settings, and put them back. The tests run in a Windows of
// their own, whose settings nobody uses.
#include <gtest/gtest.h>

#include "platform/desktop/link_schemes.h"
#include "platform/desktop/start_at_login.h"
#include "platform/desktop/system_proxy.h"
#include "platform/desktop/window_theme.h"
#include "platform/desktop/windows/registry.h"
#include "platform/windows/system_headers.h"
// After the system headers.
#include <wininet.h>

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

// An entry that holds the path without quotes lets Windows try the path's words one by one,
// "C:\Program.exe" first, which may be another user's program. It still counts as the program's
// own, so that switching off removes it, and is quoted as it is read.
TEST(DesktopSettings, AnEntryOfTheBarePathIsQuoted) {
  const QString run = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
  ASSERT_TRUE(WriteText(run, "Kestrune", kProgram));
  EXPECT_TRUE(IsLaunchAtLoginEnabled(kProgram));
  EXPECT_EQ(ReadText(run, "Kestrune"), '"' + kProgram + '"');
  ASSERT_TRUE(DisableLaunchAtLogin());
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
  ASSERT_TRUE(SetSystemProxy(7890, 7890, {"localhost", "*.local", "172.2*"}));
  SystemProxy ours = ReadSystemProxy().value();
  EXPECT_TRUE(ours.enabled);
  EXPECT_EQ(ours.host, "127.0.0.1");
  EXPECT_EQ(ours.port, 7890);
  EXPECT_EQ(ours.bypass, (QStringList{"localhost", "*.local", "172.2*"}));
  // With SOCKS on a port of its own, and again after that, as the runs after one that ended
  // without clearing do.
  ASSERT_TRUE(SetSystemProxy(7891, 7892, {}));
  EXPECT_EQ(ReadSystemProxy()->port, 7891);
  ASSERT_TRUE(SetSystemProxy(7893, 7893, {}));
  ASSERT_TRUE(ClearSystemProxy());
  const SystemProxy after = ReadSystemProxy().value();
  EXPECT_EQ(after.enabled, before.enabled);
  EXPECT_EQ(after.host, before.host);
  EXPECT_EQ(after.port, before.port);
  EXPECT_EQ(after.bypass, before.bypass);
}

// As the user sets it in the system's settings, with no regard for the app's.
void SetUsersProxy(bool enabled, const QString& servers, const QString& bypass) {
  std::wstring server_text = servers.toStdWString(), bypass_text = bypass.toStdWString();
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = PROXY_TYPE_DIRECT | (enabled ? PROXY_TYPE_PROXY : 0);
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[1].Value.pszValue = server_text.data();
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = bypass_text.data();
  INTERNET_PER_CONN_OPTION_LISTW list{sizeof(list), nullptr, 3, 0, options};
  ASSERT_TRUE(
      InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list)));
  ASSERT_TRUE(WriteText(R"(Software\Microsoft\Windows\CurrentVersion\Internet Settings)",
                        "ProxyOverride", bypass));
}

// The app may end without clearing its setting, and the user change his own before it runs again:
// what is put back is what stood just before the app's, never an older copy.
TEST(DesktopSettings, TheUsersLatestProxyIsPutBackAfterAnEndWithoutClearing) {
  const SystemProxy before = ReadSystemProxy().value();
  SetUsersProxy(true, "first.example:3128", "intranet");
  ASSERT_TRUE(SetSystemProxy(7890, 7890, {}));
  SetUsersProxy(true, "second.example:8080", "*.corp");
  ASSERT_TRUE(SetSystemProxy(7890, 7890, {}));
  ASSERT_TRUE(ClearSystemProxy());
  const SystemProxy after = ReadSystemProxy().value();
  EXPECT_TRUE(after.enabled);
  EXPECT_EQ(after.host, "second.example");
  EXPECT_EQ(after.port, 8080);
  EXPECT_EQ(after.bypass, QStringList{"*.corp"});

  // Switched off by the user meanwhile, it stays off.
  ASSERT_TRUE(SetSystemProxy(7890, 7890, {}));
  SetUsersProxy(false, "", "");
  ASSERT_TRUE(SetSystemProxy(7891, 7891, {}));
  ASSERT_TRUE(ClearSystemProxy());
  EXPECT_FALSE(ReadSystemProxy()->enabled);
  SetUsersProxy(before.enabled,
                before.host.isEmpty() ? "" : QString("%1:%2").arg(before.host).arg(before.port),
                before.bypass.join(';'));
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
