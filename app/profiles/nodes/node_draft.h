// What the server editor holds while a server or a subscription is being edited, and everything
// that is made from it: the node map, a new profile's text, JSON and a share link. A plain value.
#pragma once

#include <QMap>

#include "app/models/profile.h"
#include "app/profiles/nodes/node_types.h"

namespace kestrune::app {

// The option values that are no name of anything. They are shown in the user's language.
inline constexpr char kOptionDefault[] = "Default";
inline constexpr char kOptionEnable[] = "Enable";
inline constexpr char kOptionDisable[] = "Disable";
// How to show an option's value.
QString optionValueLabel(const QString& value);

struct TlsFragmentOptions {
  bool enabled = false;
  QString lengthMin = "40";
  QString lengthMax = "60";
  QString intervalMin = "30";
  QString intervalMax = "50";
  QString packets = "tlshello";
  bool operator==(const TlsFragmentOptions&) const = default;
};

struct NodeDraft {
  NodeType type = NodeType::subscribe;
  QMap<NodeFieldKey, QString> fields;    // as typed
  QMap<NodeFieldKey, QString> filled;    // as they came from what is being edited
  QMap<NodeOptionKey, QString> options;  // absent until something is chosen
  QMap<NodeOptionKey, bool> switches;
  TlsFragmentOptions fragment;
  QString filter;     // a subscription's keywords
  ValueMap original;  // the server that is being edited; empty for a new one

  static NodeDraft fromNode(const ValueMap& node);
  static NodeDraft fromSubscription(const Profile& profile);

  // Trimmed once the user has changed it: a stored value keeps the blanks around it.
  QString text(NodeFieldKey key) const {
    const QString typed = fields.value(key);
    return typed == filled.value(key) ? typed : typed.trimmed();
  }
  TriState optionTriState(NodeOptionKey key) const;
  // The chosen value, or else the one in force.
  QString shownOptionValue(const NodeOptionField& row) const;
  QStringList optionChoices(const NodeOptionField& row) const;
  // The first required field that is empty.
  std::optional<NodeFieldKey> missingField() const;
  // The remarks, or else the type and the address.
  QString serverName() const;

  // False for a type that the editor cannot write, unless it is the edited server's own.
  bool canBeSaved() const;

  // Forgets the options, which mean other things for another type.
  void changeType(NodeType newType);

  bool operator==(const NodeDraft&) const = default;
};

// The original with the draft's changes. Keys that the editor does not know stay as they are.
ValueMap nodeMapFromEditor(const NodeDraft& draft);
// The text of a new profile that holds this server; nothing for a type that cannot be saved.
std::optional<QString> nodeYamlText(const NodeDraft& draft);
// `profile` with the draft's label, URL, filter and overrides.
Profile subscriptionFromEditor(const NodeDraft& draft, Profile profile);

// For a subscription its settings, else the node map.
QString editorJsonText(const NodeDraft& draft);
// For a subscription its URL, else the share link, if the type has one.
std::optional<QString> editorShareText(const NodeDraft& draft);
QString exportFileName(const NodeDraft& draft, const QString& extension);

// A fingerprint as the list spells it.
QString canonicalFingerprint(const QString& name);

}  // namespace kestrune::app
