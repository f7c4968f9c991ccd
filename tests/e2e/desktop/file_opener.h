// Takes the place of the program that the desktop would open a file with.
#pragma once

#include <QDesktopServices>
#include <QUrl>

#include "app/state/qt_text.h"
#include "platform/files.h"
#include "tests/support/result_matchers.h"

namespace kestrune::test {

class FileOpener : public QObject {
  Q_OBJECT

 public:
  FileOpener() { QDesktopServices::setUrlHandler("file", this, "open"); }
  ~FileOpener() override { QDesktopServices::unsetUrlHandler("file"); }

  std::vector<std::string> contents;

 public slots:
  void open(const QUrl& file) {
    contents.push_back(Must(platform::ReadFile(app::toPath(file.toLocalFile()))));
  }
};

}  // namespace kestrune::test
