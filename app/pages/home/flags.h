// Country flags: the round picture beside a server, and the page that picks one.
#pragma once

#include <QWidget>
#include <functional>

#include "app/ui_kit/live.h"

namespace kestrune::app {

class Page;

// A globe for a code that has no flag, or for none.
class FlagImage : public QWidget {
 public:
  explicit FlagImage(Text code, int size = 22);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_code;
};

// Opens at the letter of `current`. The chosen code is in upper case.
Page* flagPickerPage(const QString& current, std::function<void(const QString&)> onChosen);

}  // namespace kestrune::app
