// A small HTTP server that a page runs while it is open, for other devices on the network.
// One request a connection; heads, bodies, idle time and the number of connections are bounded,
// and a head must come whole in time, so that strangers who hold every connection and dribble
// their heads keep nobody out for long.
// Only requests to the link that the page shows reach the handler: its path is a random token, and
// any other path is answered 403, so that nobody else on the network can use the page.
// Destroying it drops every open connection. For the UI thread.
#pragma once

#include <QByteArray>
#include <QObject>
#include <chrono>
#include <functional>

#include "base/result.h"

class QTcpServer;
class QTcpSocket;

namespace kestrune::app {

struct PageRequest {
  QByteArray method;
  QByteArray target;
  QByteArray contentType;
  QByteArray body;
};

struct PageReply {
  int status = 200;
  QByteArray body = {};
  QByteArray contentType = "text/plain; charset=utf-8";
};

class PageServer : public QObject {
 public:
  using Handler = std::function<PageReply(const PageRequest&)>;

  static constexpr quint16 kPreferredPort = 8080;
  static constexpr qsizetype kMaxBodySize = 16 << 20;  // beyond it the answer is 413

  explicit PageServer(Handler handler, QObject* parent = nullptr);

  // How long a connection has from its start to send a whole head, however its bytes come.
  void setHeadLimit(std::chrono::milliseconds limit) { m_headLimit = limit; }

  // Listens on every IPv4 address: on the preferred port, or else on any free one.
  Status start(quint16 preferredPort = kPreferredPort);
  quint16 port() const;
  // "http://<address>:<port>/<token>".
  QString link(const QString& address) const;

 private:
  class Exchange;

  Handler m_handler;
  QTcpServer* m_listener;
  QByteArray m_token;
  std::chrono::milliseconds m_headLimit = std::chrono::seconds(30);
};

}  // namespace kestrune::app
