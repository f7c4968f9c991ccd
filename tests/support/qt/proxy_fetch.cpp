#include "tests/support/qt/proxy_fetch.h"

#include <gtest/gtest.h>

#include "app/state/qt_text.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::test {

std::unique_ptr<QTcpSocket> requestThroughProxy(int port, const QString& host) {
  auto socket = std::make_unique<QTcpSocket>();
  socket->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  socket->write(
      app::qformat("GET http://{0}/ HTTP/1.1\r\nHost: {0}\r\nConnection: close\r\n\r\n", host)
          .toUtf8());
  return socket;
}

QString fetchThroughProxy(int port, const QString& host) {
  const auto socket = requestThroughProxy(port, host);
  QByteArray answer;
  EXPECT_TRUE(eventually([&] {
    if (socket->isOpen()) answer += socket->readAll();
    return socket->state() == QAbstractSocket::UnconnectedState;
  }));
  return answer.isEmpty() ? "refused" : answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

}  // namespace kestrune::test
