// How logic without a window tells the user something. The window and the desktop integration
// connect to the signals.
#pragma once

#include <QObject>
#include <QString>

namespace kestrune::app {

class Notices : public QObject {
  Q_OBJECT

 public:
  // Blank texts are dropped.
  void showDesktopNotification(const QString& text) {
    if (!text.trimmed().isEmpty()) emit desktopNotification(text);
  }
  // For what the user must not miss, such as why the switch went off. Shown in the window.
  void showFailure(const QString& text) { emit failure(text); }

 signals:
  void desktopNotification(const QString& text);
  void failure(const QString& text);
};

}  // namespace kestrune::app
