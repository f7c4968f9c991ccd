// One configuration file while its pages are open. An edit shows at once and is then saved and
// applied; one that cannot be saved is reported and taken back.
#pragma once

#include "app/config_compile/config_sections.h"
#include "app/profiles/config_actions.h"

namespace kestrune::app {

class ConfigDocument : public QObject {
 public:
  ConfigDocument(ConfigActions& configs, const QString& id);

  // These subscribe to what they read.
  const ConfigFileEntry* entry() const { return m_configs.files()->find(m_id); }
  QString name() const;
  bool isLoaded() const { return m_loaded.get(); }
  const ConfigSections& sections() const { return m_sections.get(); }
  // The section's lines; for the rules, also those of a YAML file or a bare list.
  QStringList lines(QStringView section) const;

  void edit(const std::function<void(ConfigSections&)>& change);
  Future<void> replaceText(const QString& text);
  // The value of a key of the General section.
  Binding<QString> generalValue(const QString& key);

 private:
  void reloadConfigText();

  ConfigActions& m_configs;
  QString m_id;
  Observable<bool> m_loaded;
  Observable<ConfigSections> m_sections;
  Derived<QStringList> m_rules;
  int m_savesPending = 0;
};

}  // namespace kestrune::app
