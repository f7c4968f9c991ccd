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
  struct Case {
    QString entry;
    QString ignored;
  };
  const Case cases[] = {
      {" localhost ", "'localhost'"},
      {"*.local", "'*.local'"},
      {"10.*", "'10.0.0.0/8'"},
      {"192.168.*.*", "'192.168.0.0/16'"},
      {"fd00::/8", "'fd00::/8'"},
      // Every address whose text starts so, in as few ranges as cover exactly those.
      {"172.2*",
       "'172.2.0.0/16', '172.20.0.0/14', '172.24.0.0/14', '172.28.0.0/15', '172.200.0.0/13', "
       "'172.208.0.0/12', '172.224.0.0/11'"},
      {"10.0*", "'10.0.0.0/16'"},
      {"10.26*", "'10.26.0.0/16'"},
      {"10.25*", "'10.25.0.0/16', '10.250.0.0/15', '10.252.0.0/14'"},
      {"192.168.1.1*",
       "'192.168.1.1/32', '192.168.1.10/31', '192.168.1.12/30', '192.168.1.16/30', "
       "'192.168.1.100/30', '192.168.1.104/29', '192.168.1.112/28', '192.168.1.128/26', "
       "'192.168.1.192/29'"},
      // No address starts so, nor does GNOME read these as one; they go as written.
      {"10.300*", "'10.300*'"},
      {"10.01*", "'10.01*'"},
      {"1.2.3.4.5*", "'1.2.3.4.5*'"},
      {"intranet*", "'intranet*'"},
  };
  QStringList entries, ignored;
  for (const Case& one : cases) {
    entries.append(one.entry);
    ignored.append(one.ignored);
  }
  ASSERT_TRUE(SetSystemProxy(7890, 7890, entries));
  EXPECT_EQ(Get("org.gnome.system.proxy", "ignore-hosts").toStdString(),
            ('[' + ignored.join(", ") + ']').toStdString());
  ASSERT_TRUE(ClearSystemProxy());
}

}  // namespace
}  // namespace kestrune::platform
