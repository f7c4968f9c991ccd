#include "app/pages/config/text_editor_page.h"

#include <QShortcut>

#include "app/desktop/transfer/text_edit_server.h"
#include "app/pages/config/code_editor.h"
#include "app/pages/config/code_find_panel.h"
#include "app/pages/config/feedback.h"
#include "app/pages/config/wifi_upload_page.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

void onShortcut(QWidget* page, QKeySequence::StandardKey keys, Callback action) {
  auto* shortcut = new QShortcut(keys, page);
  shortcut->setContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(shortcut, &QShortcut::activated, page, std::move(action));
}

}  // namespace

QVBoxLayout* setEditorBody(Page& page, CodeEditor* editor) {
  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(new CodeFindPanel(*editor));
  layout->addWidget(editor, 1);
  page.setBody(body);
  page.setBackground(ColorKey::tableCellBackground);
  page.bar().addAction("editor_find", Icon::search, AppStrings::find(),
                       [editor] { editor->finding.set(!editor->finding.peek()); });
  onShortcut(&page, QKeySequence::Find, [editor] {
    editor->finding.set(false);  // so that opening it brings the focus to its field
    editor->finding.set(true);
  });
  return layout;
}

TextEditorPage::TextEditorPage(const QString& title, const QString& text, CodeLanguage language,
                               std::function<Future<void>(const QString&)> save)
    : Page(title),
      m_saved(QString(text).remove(u'\r')),
      m_text(m_saved),
      m_crlf(text.contains(u"\r\n")),
      m_save(std::move(save)) {
  bar().setColor(kEditorBarColor);
  m_layout = setEditorBody(*this, new CodeEditor("editor_text", m_text, language));
  const auto saveAndClose = [this] { saveText().then(this, [this] { close(); }); };
  addSaveAction(saveAndClose);
  onShortcut(this, QKeySequence::Save, saveAndClose);
  guardLeaving([this] { return mayLeave(); });
}

Future<void> TextEditorPage::saveText() {
  return showFailureOf(m_save(m_crlf ? text().replace(u'\n', "\r\n") : text()));
}

Future<bool> TextEditorPage::mayLeave() {
  if (text() == m_saved) return readyFuture(true);
  return showAlert(AppStrings::resetPageChangesTip(), {.destructive = true});
}

TextEditorPage* TextEditorPage::serveToNetwork(App& app) {
  auto* server = new TextEditServer([this] { return text(); },
                                    [this](QString sent) { m_text.set(sent.remove(u'\r')); }, this);
  lanAddress(app).then(this, [this, server](const QString& address) {
    if (!address.isEmpty() && server->start()) m_link.set(server->link(address));
  });
  auto* link = new PlainButton("editor_link", Text(m_link), [this] {
    copyToClipboard(m_link.peek());
    showSuccessHud(AppStrings::copied());
  });
  link->icon(Icon::wifi).iconSize(14).textSize(14).padding(8, 8).tooltip(AppStrings::copyLink());
  m_layout->addWidget(link, 0, Qt::AlignHCenter);
  link->visibleWhen([this] { return !m_link->isEmpty(); });
  return this;
}

}  // namespace kestrune::app
