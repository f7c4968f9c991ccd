#include "app/pages/data/system_dump_pages.h"

#include "app/l10n/app_strings.h"
#include "app/pages/data/model/system_listings.h"
#include "app/state/worker.h"
#include "app/ui_kit/empty_state.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

SystemDumpPage::SystemDumpPage(const QString& title, const Future<QString>& text) : Page(title) {
  auto* view = new AppTextArea("system_dump", m_text,
                               {.maxLines = 0, .size = 12, .monospace = true, .readOnly = true});
  view->setLineWrapMode(QPlainTextEdit::NoWrap);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  view->document()->setDocumentMargin(16);
  setBody(withEmptyState(
      view, new EmptyStateView(AppStrings::noData()), [this] { return m_text.get().isEmpty(); },
      m_loading));
  runUiAction(text).onResult(this, [this](const Result<QString>& loaded) {
    m_text.set(loaded.value_or(QString()));
    m_loading.set(false);
  });
}

RoutingTablePage::RoutingTablePage()
    : SystemDumpPage(AppStrings::routingTable(), runInWorker([]() -> Result<QString> {
                       const auto records = TRY(loadRouteTable());
                       return routeTableText(records);
                     })) {}

SystemProxySettingsPage::SystemProxySettingsPage()
    : SystemDumpPage(AppStrings::systemProxySettings(), runInWorker([]() -> Result<QString> {
                       const auto records = TRY(loadSystemProxySettings());
                       return systemProxyDumpText(records);
                     })) {}

}  // namespace kestrune::app
