// Getting texts and files into and out of the app: the clipboard and the system's file dialogs,
// which open in the Downloads folder. A cancelled dialog gives nothing.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "app/state/future.h"

namespace kestrune::app {

void copyToClipboard(const QString& text);
QString clipboardText();

struct PickedFile {
  QString name;
  QByteArray content;
};

// `filter` is in Qt's form, such as "*.png *.jpg".
Future<std::optional<QString>> pickFilePath(const QString& filter = {});
// Also reads the file, off the UI thread.
Future<std::optional<PickedFile>> pickAnyFile(const QString& filter = {});

// Asks where, writes there off the UI thread, and gives the path.
Future<std::optional<QString>> saveFile(const QString& suggestedName, const QByteArray& content);
// saveFile(), with a toast for "Export Success" or for the failure.
void exportFile(const QString& suggestedName, const QByteArray& content);

// Offers to copy the text ("share_copy") or to save it ("share_save").
void shareText(const QString& text, const QString& suggestedName);

}  // namespace kestrune::app
