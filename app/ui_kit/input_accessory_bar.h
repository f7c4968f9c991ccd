// Previous, next and "Done" above an on-screen keyboard. The stage places and shows it.
#pragma once

#include <QWidget>

namespace kestrune::app {

class InputAccessoryBar : public QWidget {
 public:
  explicit InputAccessoryBar(QWidget* stage);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace kestrune::app
