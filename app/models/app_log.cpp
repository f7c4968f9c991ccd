#include "app/models/app_log.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUrl>
#include <atomic>
#include <cstdio>

namespace kestrune::app {
namespace {

struct Receiver {
  std::atomic<bool> isSet = false;
  QPointer<QObject> context;  // this and the next only on the UI thread
  std::function<void(const Log&)> receive;
};

Receiver& receiver() {
  static Receiver instance;
  return instance;
}

}  // namespace

void printLog(const QString& message, LogLevel level) {
  const QString line = "[APP] " + message;
  std::fputs((line + '\n').toUtf8().constData(), stdout);
  std::fflush(stdout);
  if (!receiver().isSet || !QCoreApplication::instance()) return;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [log = Log{level, line}] {
        if (receiver().context) receiver().receive(log);
      },
      Qt::QueuedConnection);
}

void logFailure(const QString& step, const Error& error) {
  printLog(qformat("{} ===> {}", step, error), LogLevel::warning);
}

QString loggableUrl(const QString& url) {
  const QUrl parsed(url);
  // In a share link, what looks like the host may be the encoded credentials.
  const bool isWeb = parsed.scheme() == "http" || parsed.scheme() == "https";
  return parsed.scheme() + "://" + (isWeb ? parsed.host() : QString());
}

void setLogReceiver(QObject* context, std::function<void(const Log&)> receive) {
  receiver().context = context;
  receiver().receive = std::move(receive);
  receiver().isSet = true;
}

}  // namespace kestrune::app
