#include "tests/support/qt/scripted_http_server.h"

#include <QTcpSocket>
#include <QTimer>

namespace kestrune::test {

ScriptedHttpServer::ScriptedHttpServer() {
  if (!m_server.listen(QHostAddress::LocalHost)) throw std::runtime_error("no free port");
  QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
    QTcpSocket* socket = m_server.nextPendingConnection();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
      if (!socket->peek(socket->bytesAvailable()).contains("\r\n\r\n")) return;
      const QByteArray head = socket->readAll();
      requests << head;
      if (head.startsWith("CONNECT ")) return void(socket->write("HTTP/1.1 200 OK\r\n\r\n"));
      const QByteArray answer = answers.value(head.split(' ').value(1), otherwise);
      if (answer.isEmpty()) return;
      if (pace.count() == 0) {
        socket->write(answer);
        socket->disconnectFromHost();
        return;
      }
      auto* timer = new QTimer(socket);
      QObject::connect(timer, &QTimer::timeout, socket,
                       [socket, timer, answer, sent = qsizetype(0)]() mutable {
                         socket->write(answer.sliced(sent++, 1));
                         if (sent < answer.size()) return;
                         timer->stop();
                         socket->disconnectFromHost();
                       });
      timer->start(pace);
    });
  });
}

QByteArray ScriptedHttpServer::response(const QByteArray& body, int status,
                                        const QByteArray& headers) {
  return "HTTP/1.1 " + QByteArray::number(status) + " Status\r\nConnection: close\r\n" + headers +
         "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QString ScriptedHttpServer::url(const QString& path) const {
  return "http://127.0.0.1:" + QString::number(port()) + path;
}

}  // namespace kestrune::test
