// What crosses the pipe: the arguments of the core's methods, its results and its events.
#pragma once

#include <memory>

#include "app/models/date_text.h"
#include "app/models/patch_config.h"

namespace kestrune::app {

// For each group, the member that the user chose.
using SelectedMap = QMap<QString, QString>;

inline constexpr int kDelayTesting = 0;
inline constexpr int kDelayFailed = -1;

struct InitParams {
  QString homeDir;
  int version = 0;

  bool operator==(const InitParams&) const = default;
  static void Describe(FieldTable<InitParams>& field);
};

struct SetupParams {
  SelectedMap selectedMap;
  QString testUrl;

  bool operator==(const SetupParams&) const = default;
  static void Describe(FieldTable<SetupParams>& field);
};

struct ChangeProxyParams {
  QString groupName;
  QString proxyName;

  bool operator==(const ChangeProxyParams&) const = default;
  static void Describe(FieldTable<ChangeProxyParams>& field);
};

// The settings that a running core takes without loading its configuration again.
struct UpdateParams {
  Tun tun;
  int mixedPort = 0;
  bool allowLan = false;
  FindProcessMode findProcessMode = FindProcessMode::always;
  Mode mode = Mode::rule;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = false;
  bool tcpConcurrent = false;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  bool unifiedDelay = false;
  bool geoAutoUpdate = false;
  int geoUpdateInterval = 0;  // hours

  bool operator==(const UpdateParams&) const = default;
  static void Describe(FieldTable<UpdateParams>& field);
};

// One line of the core's or the app's log, stamped when it is made or read.
struct Log {
  LogLevel logLevel = LogLevel::info;
  QString payload;
  QString dateTime = nowDateTimeText();

  bool operator==(const Log&) const = default;
  static void Describe(FieldTable<Log>& field);
};

struct Delay {
  QString name;
  QString url;
  std::optional<int> value;  // milliseconds, kDelayTesting or kDelayFailed

  bool operator==(const Delay&) const = default;
  static void Describe(FieldTable<Delay>& field);
};

struct GeoUpdate {
  QString type;
  bool updating = false;
  bool skipped = false;
  std::optional<QString> error;

  bool operator==(const GeoUpdate&) const = default;
  static void Describe(FieldTable<GeoUpdate>& field);
};

struct Metadata {
  qint64 uid = 0;
  QString network;
  QString sourceIP;
  QString sourcePort;
  QString destinationIP;
  QString destinationPort;
  QString host;
  std::optional<DnsMode> dnsMode;
  QString process;
  QString processPath;
  QString remoteDestination;
  QStringList sourceGeoIP;
  QStringList destinationGeoIP;
  QString destinationIPASN;
  QString sourceIPASN;
  QString specialRules;
  QString specialProxy;

  bool operator==(const Metadata&) const = default;
  static void Describe(FieldTable<Metadata>& field);
};

// One connection.
struct TrackerInfo {
  QString id;
  qint64 upload = 0;
  qint64 download = 0;
  QDateTime start;
  Metadata metadata;
  QStringList chains;  // the server that carries it, then the groups that chose that
  QString rule;
  QString rulePayload;
  std::optional<qint64> downloadSpeed;  // worked out by the app
  std::optional<qint64> uploadSpeed;

  bool operator==(const TrackerInfo&) const = default;
  static void Describe(FieldTable<TrackerInfo>& field);
};

// A list of open connections, shared and not copied: there may be tens of thousands.
using SharedConnections = std::shared_ptr<const QList<TrackerInfo>>;

// Bytes, or bytes per second.
struct Traffic {
  qint64 up = 0;
  qint64 down = 0;

  bool operator==(const Traffic&) const = default;
  static void Describe(FieldTable<Traffic>& field);
};

struct SubscriptionInfo {
  qint64 upload = 0;
  qint64 download = 0;
  qint64 total = 0;
  qint64 expire = 0;  // Unix time, in seconds

  bool operator==(const SubscriptionInfo&) const = default;
  static void Describe(FieldTable<SubscriptionInfo>& field);
};

struct ExternalProvider {
  QString name;
  QString type;  // "Proxy" or "Rule"
  std::optional<QString> path;
  int count = 0;
  std::optional<SubscriptionInfo> subscriptionInfo;
  QString vehicleType;
  QDateTime updateAt;

  bool operator==(const ExternalProvider&) const = default;
  static void Describe(FieldTable<ExternalProvider>& field);
};

}  // namespace kestrune::app
