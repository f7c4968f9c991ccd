#include "platform/desktop/system_proxy.h"

#include <gtest/gtest.h>

#include <QProcess>

namespace kestrune::platform {
namespace {

void Set(const QString& schema, const QString& key, const QString& value) {
  ASSERT_EQ(QProcess::execute("gsettings", {"set", schema, key, value}), 0);
}

QString Get(const QString& schema, const QString& key) {
  QProcess process;
  process.start("gsettings", {"get", schema, key});
  process.waitForFinished();
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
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

    ASSERT_TRUE(SetSystemProxy(7890, 7890, {"localhost"}));
    // As the next run does after one that ended without clearing, here with SOCKS on a port of
    // its own.
    ASSERT_TRUE(SetSystemProxy(7891, 7892, {"localhost"}));
    EXPECT_EQ(ReadSystemProxy()->port, 7891);
    EXPECT_EQ(Get(schema + ".https", "port"), "7891");
    EXPECT_EQ(Get(schema + ".socks", "port"), "7892");
    // And once more, as a run after that one.
    ASSERT_TRUE(SetSystemProxy(7893, 7893, {"localhost"}));
    ASSERT_TRUE(ClearSystemProxy());
    const SystemProxy after = ReadSystemProxy().value();
    EXPECT_EQ(std::tie(after.enabled, after.host, after.port, after.bypass, after.script),
              std::tie(before.enabled, before.host, before.port, before.bypass, before.script))
        << own.mode.toStdString();
  }
}

// GNOME takes host names, addresses and ranges, and neither spaces nor a "*" in an address.
TEST(SystemProxy, TheBypassListReachesGnomeInItsOwnForm) {
  ASSERT_TRUE(SetSystemProxy(
      7890, 7890, {" localhost ", "*.local", "10.*", "192.168.*.*", "fd00::/8", "172.2*"}));
  EXPECT_EQ(Get("org.gnome.system.proxy", "ignore-hosts").toStdString(),
            "['localhost', '*.local', '10.0.0.0/8', '192.168.0.0/16', 'fd00::/8', '172.2*']");
  ASSERT_TRUE(ClearSystemProxy());
}

}  // namespace
}  // namespace kestrune::platform
