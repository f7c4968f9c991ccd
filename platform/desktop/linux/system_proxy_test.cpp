#include "platform/desktop/system_proxy.h"

#include <gtest/gtest.h>

#include <QProcess>

namespace kestrune::platform {
namespace {

void Set(const QString& schema, const QString& key, const QString& value) {
  ASSERT_EQ(QProcess::execute("gsettings", {"set", schema, key, value}), 0);
}

// Whoever had a proxy of his own, or a configuration script, has it again once ours is cleared.
TEST(SystemProxy, TheUsersOwnSettingComesBackWhenOursIsCleared) {
  const QString schema = "org.gnome.system.proxy";
  struct Case {
    QString mode;
    QString host;
    int port;
    QString script;
  };
  for (const Case& own :
       {Case{"'manual'", "proxy.example", 3128, ""},
        Case{"'auto'", "", 0, "http://wpad.example/proxy.pac"}, Case{"'none'", "", 0, ""}}) {
    Set(schema, "mode", own.mode);
    Set(schema + ".http", "host", '\'' + own.host + '\'');
    Set(schema + ".http", "port", QString::number(own.port));
    Set(schema, "autoconfig-url", '\'' + own.script + '\'');
    Set(schema, "ignore-hosts", "['intranet.example']");
    const SystemProxy before = ReadSystemProxy().value();

    ASSERT_TRUE(SetSystemProxy(7890, {"localhost"}));
    // As the next run does after one that ended without clearing.
    ASSERT_TRUE(SetSystemProxy(7891, {"localhost"}));
    EXPECT_EQ(ReadSystemProxy()->port, 7891);
    ASSERT_TRUE(ClearSystemProxy());
    const SystemProxy after = ReadSystemProxy().value();
    EXPECT_EQ(std::tie(after.enabled, after.host, after.port, after.bypass, after.script),
              std::tie(before.enabled, before.host, before.port, before.bypass, before.script))
        << own.mode.toStdString();
  }
}

}  // namespace
}  // namespace kestrune::platform
