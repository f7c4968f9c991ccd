#include "app/pages/config/config_viewer_page.h"

#include "app/pages/config/code_editor.h"
#include "app/pages/config/config_document.h"
#include "app/pages/config/text_editor_page.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

ConfigViewerPage::ConfigViewerPage(ConfigDocument& document)
    : Page([&document] { return document.name(); }) {
  const Binding<QString> shown(
      [this, &document] {
        return m_view.get() == 0 ? document.sections().text()
                                 : document.lines(section::kRule).join(u'\n');
      },
      [](const QString&) {});
  auto* views = new QHBoxLayout;
  views->setContentsMargins(16, 10, 16, 6);
  views->addWidget(new SegmentedControl(
      "viewer_view", {AppStrings::content(), AppStrings::sectionRules()}, m_view));
  setEditorBody(*this, new CodeEditor("viewer_text", shown, CodeLanguage::configuration, true))
      ->insertLayout(0, views);
}

}  // namespace kestrune::app
