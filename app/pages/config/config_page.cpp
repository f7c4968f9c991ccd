#include "app/pages/config/config_page.h"

#include "app/config_compile/config_lines.h"
#include "app/pages/config/config_viewer_page.h"
#include "app/pages/config/general_page.h"
#include "app/pages/config/https_decryption_page.h"
#include "app/pages/config/policy_group_pages.h"
#include "app/pages/config/section_page.h"
#include "app/pages/config/text_editor_page.h"
#include "app/shell/app.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

ConfigPage::ConfigPage(App& app, const ConfigFileEntry& entry)
    : TablePage(entry.name), m_document(app.configs, entry.id) {
  TableSection& basics = section();
  basics.row("config_general", AppStrings::sectionGeneral())
      .icon(Icon::settings)
      .opens([this, &app] { return new GeneralPage(app, m_document); });
  basics.row("config_proxy_groups", AppStrings::sectionProxyGroups())
      .icon(Icon::servers)
      .detail([&app] { return QString::number(app.state.appSetting->policyGroups.size()); })
      .opens<PolicyGroupsPage>(app);

  TableSection& lists = section();
  for (const SectionKind& kind : sectionKinds()) {
    lists.row("config_" + kind.key, kind.title)
        .icon(kind.icon)
        .detail(
            [this, name = kind.section] { return QString::number(m_document.lines(name).size()); })
        .opens([this, &app, kind] { return new SectionPage(app, m_document, kind); });
  }
  lists.row("config_mitm", AppStrings::sectionHttpsDecryption())
      .icon(Icon::handshake)
      .detail(
          [this] { return enabledText(parseMitmSection(m_document.lines(section::kMitm)).enable); })
      .opens([this, &app] { return new HttpsDecryptionPage(app, m_document); });

  // An editor that opened before the file was read would save an empty text over it.
  TableSection& whole = section().visibleWhen([this] { return m_document.isLoaded(); });
  whole.row("config_view", AppStrings::view()).icon(Icon::eye).opens([this] {
    return new ConfigViewerPage(m_document);
  });
  whole.row("config_edit_text", AppStrings::editPlainText())
      .icon(Icon::document)
      .opens([this, &app] {
        auto* editor = new TextEditorPage(
            m_document.name(), m_document.sections().text(), CodeLanguage::configuration,
            [this](const QString& text) { return m_document.replaceText(text); });
        return editor->serveToNetwork(app);
      });
  whole.row("config_export", AppStrings::exportConfig()).icon(Icon::export_).onTap([this] {
    shareText(m_document.sections().text(), QFileInfo(m_document.name()).fileName());
  });
}

}  // namespace kestrune::app
