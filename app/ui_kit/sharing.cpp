/*
 * Moves texts through the clipboard and files through dialogs that don't block the caller. A
 * dialog completes a promise when it finishes, and the reading or writing is chained to that and
 * runs in a worker. A cancelled dialog travels down the chain as an empty optional, apart from
 * errors, so the last step can tell success, failure and cancelling from each other.
 */
#include "app/ui_kit/sharing.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QStandardPaths>

#include "app/l10n/app_strings.h"
#include "app/state/qt_text.h"
#include "app/state/worker.h"
#include "app/ui_kit/hud.h"
#include "app/ui_kit/option_sheet.h"
#include "app/ui_kit/stage.h"
#include "platform/files.h"

namespace kestrune::app {
namespace {

using MaybePath = std::optional<QString>;

Future<MaybePath> askForPath(QFileDialog::AcceptMode mode, const QString& name,
                             const QString& filter) {
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  auto* dialog = new QFileDialog(Stage::current(), {},
                                 QDir(downloads).exists() ? downloads : QDir::homePath(), filter);
  // The dialog frees itself after closing. Qt defers that deletion to the event loop, so the
  // handler of finished() below can still read the selection.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(mode);
  dialog->setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile
                                                      : QFileDialog::AnyFile);
  // Drops any folders in the suggestion, so "a/b.txt" becomes "b.txt" and the dialog stays in the
  // folder chosen above.
  dialog->selectFile(QFileInfo(name).fileName());
  const Promise<MaybePath> promise;
  QObject::connect(dialog, &QDialog::finished, [dialog, promise](int result) {
    // value(0) gives an empty string for an empty list, so accepting without a selection ends like
    // cancelling.
    const QString path = result == QDialog::Accepted ? dialog->selectedFiles().value(0) : QString();
    promise.complete(path.isEmpty() ? MaybePath() : path);
  });
  dialog->open();
  return promise.future();
}

}  // namespace

void copyToClipboard(const QString& text) { QApplication::clipboard()->setText(text); }

QString clipboardText() { return QApplication::clipboard()->text(); }

Future<MaybePath> pickFilePath(const QString& filter) {
  return askForPath(QFileDialog::AcceptOpen, {}, filter);
}

Future<std::optional<PickedFile>> pickAnyFile(const QString& filter) {
  return pickFilePath(filter).then(qApp, [](const MaybePath& path) {
    return runInWorker([path]() -> Result<std::optional<PickedFile>> {
      if (!path) return std::nullopt;
      const std::string content = TRY(platform::ReadFile(toPath(*path)));
      return PickedFile{QFileInfo(*path).fileName(), toQByteArray(content)};
    });
  });
}

Future<MaybePath> saveFile(const QString& suggestedName, const QByteArray& content) {
  // The content is captured by value at both steps, because the caller's reference may be gone
  // when the user answers the dialog.
  return askForPath(QFileDialog::AcceptSave, suggestedName, {})
      .then(qApp, [content](const MaybePath& path) {
        return runInWorker([path, content]() -> Result<MaybePath> {
          if (path) TRY(platform::WriteFile(toPath(*path), toView(content)));
          return path;
        });
      });
}

void exportFile(const QString& suggestedName, const QByteArray& content) {
  saveFile(suggestedName, content).onResult(qApp, [](const Result<MaybePath>& saved) {
    // Two tests: the outer one is for an error, the inner one for a path. A cancelled dialog
    // passes the first and fails the second, so nothing is shown.
    if (!saved) return showResultHud(saved.error());
    if (*saved) showSuccessHud(AppStrings::exportSuccess());
  });
}

void shareText(const QString& text, const QString& suggestedName) {
  const auto copy = [text] {
    copyToClipboard(text);
    showSuccessHud(AppStrings::copied());
  };
  // Both actions own copies of the texts, since they run after this function has returned.
  showOptionSheet(qApp, {{"share_copy", AppStrings::copy(), copy},
                         {"share_save", AppStrings::exportEllipsis(),
                          [=] { exportFile(suggestedName, text.toUtf8()); }}});
}

}  // namespace kestrune::app
