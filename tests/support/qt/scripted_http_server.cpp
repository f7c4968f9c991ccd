#include "tests/support/qt/scripted_http_server.h"

#include <QTcpSocket>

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
      socket->write(answer);
      socket->disconnectFromHost();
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
