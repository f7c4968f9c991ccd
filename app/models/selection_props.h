// What the user defines around servers and networks: groups, folders, scenes, on-demand rules and
// the upstream proxy. All of it is part of AppSettingProps.
#pragma once

#include "app/models/enums.h"
#include "app/models/qt_codecs.h"

namespace kestrune::app {

// The upstream proxy through which all servers are dialled.
struct FrontProxyProps {
  bool enabled = false;
  FrontProxyType type = FrontProxyType::http;
  QString address;
  QString port;
  QString username;
  QString password;

  bool operator==(const FrontProxyProps&) const = default;
  static void Describe(FieldTable<FrontProxyProps>& field);
};

// The mode, server and configuration to use on one kind of network.
struct SceneProps {
  SceneMatchType matchType = SceneMatchType::wifi;
  QString ssid;
  Mode mode = Mode::rule;
  SceneNodeType nodeType = SceneNodeType::node;
  QString node;
  std::optional<qint64> profileId;
  QString configId;
  QString remark;

  bool operator==(const SceneProps&) const = default;
  static void Describe(FieldTable<SceneProps>& field);
};

struct OnDemandRuleProps {
  OnDemandRuleAction action = OnDemandRuleAction::connect;
  OnDemandRuleNetwork network = OnDemandRuleNetwork::any;
  QStringList ssids;
  QStringList domains;
  QStringList dns;
  QString urlProbe;

  bool operator==(const OnDemandRuleProps&) const = default;
  static void Describe(FieldTable<OnDemandRuleProps>& field);
};

struct PolicyGroupProps {
  QString name;
  GroupType type = GroupType::Selector;
  bool subscription = false;
  QString regex;
  QStringList subscriptions;
  QStringList strategies;
  QString selected;

  bool operator==(const PolicyGroupProps&) const = default;
  static void Describe(FieldTable<PolicyGroupProps>& field);
};

struct CustomGroupProps {
  QString name;
  bool speedTest = false;
  QString regex;
  QStringList nodes;
  QStringList profiles;

  bool operator==(const CustomGroupProps&) const = default;
  static void Describe(FieldTable<CustomGroupProps>& field);
};

struct HomeFoldMember {
  qint64 profileId = 0;
  QString nodeName;

  bool operator==(const HomeFoldMember&) const = default;
  static void Describe(FieldTable<HomeFoldMember>& field);
};

// A folder of servers on the home screen.
struct HomeFold {
  QString id;
  QString name;
  QList<HomeFoldMember> members;

  bool operator==(const HomeFold&) const = default;
  static void Describe(FieldTable<HomeFold>& field);
};

}  // namespace kestrune::app
