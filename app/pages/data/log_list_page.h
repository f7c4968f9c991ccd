// The files of a log, to be opened and deleted, and the switch that turns the log on.
#pragma once

#include "app/shell/app.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class LogListPage : public TablePage {
 protected:
  struct Kind {
    QString keyPrefix;
    // What usage events call the log.
    QString usageName;
    // The VPN log is switched elsewhere, and its files are only deleted together.
    bool AppSettingProps::*enabled = nullptr;
    std::function<Page*(const LogFileEntry&)> openFile;
  };

  LogListPage(App& app, const QString& title, LogStore& store, Kind kind);

 private:
  void addSwitch();
  void addFileRow(TableSection& rows, const LogFileEntry& file);
  void showMenu();
  Future<void> refresh();
  Future<void> refreshAfter(const Future<void>& deletion);

  Observable<AppSettingProps>& m_settings;
  LogStore& m_store;
  const Kind m_kind;
  Observable<QList<LogFileEntry>> m_files;
};

class DnsLogPage : public LogListPage {
 public:
  explicit DnsLogPage(App& app);
};

class ProxyLogPage : public LogListPage {
 public:
  explicit ProxyLogPage(App& app);
};

class VpnLogPage : public LogListPage {
 public:
  explicit VpnLogPage(App& app);
};

}  // namespace kestrune::app
