// Listens to one signal of a service on the system bus, for as long as its parent lives.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <functional>

namespace kestrune::platform {

class BusSignal : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(const QVariantList& arguments)>;

  BusSignal(QObject* parent, const QString& service, const QString& path, const QString& interface,
            const QString& name, Handler handler)
      : QObject(parent), handler_(std::move(handler)) {
    QDBusConnection::systemBus().connect(service, path, interface, name, this,
                                         SLOT(Receive(QDBusMessage)));
  }

 private slots:
  void Receive(const QDBusMessage& message) { handler_(message.arguments()); }

 private:
  const Handler handler_;
};

}  // namespace kestrune::platform
