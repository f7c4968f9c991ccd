// An HTTP server on loopback that runs in the test's own event loop and answers with raw bytes, so
// that it can also misbehave. It grants any CONNECT and then plays the far end itself, which makes
// it a proxy server too.
#pragma once

#include <QMap>
#include <QTcpServer>
#include <chrono>

namespace kestrune::test {

class ScriptedHttpServer {
 public:
  ScriptedHttpServer();

  static QByteArray response(const QByteArray& body, int status = 200,
                             const QByteArray& headers = {});

  int port() const { return m_server.serverPort(); }
  QString url(const QString& path) const;

  // By the request's target. The connection is closed after an answer; an empty one is never sent.
  QMap<QByteArray, QByteArray> answers;
  QByteArray otherwise = response("", 404);
  // With it, an answer goes out a byte at a time, this far apart.
  std::chrono::milliseconds pace{0};
  // The heads received so far.
  QByteArrayList requests;

 private:
  QTcpServer m_server;
};

}  // namespace kestrune::test
