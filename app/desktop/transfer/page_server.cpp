#include "app/desktop/transfer/page_server.h"

#include <QCryptographicHash>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app/state/qt_text.h"
#include "base/encoding.h"
#include "platform/random.h"

namespace kestrune::app {
namespace {

namespace http = boost::beast::http;

constexpr qsizetype kMaxConnections = 16;
constexpr qsizetype kMaxUnparsed = 128 << 10;
constexpr std::chrono::seconds kIdleLimit{30};

QByteArray bytesOf(boost::beast::string_view text) {
  return {text.data(), static_cast<qsizetype>(text.size())};
}

// Digests are compared, so that the time taken says nothing about the token.
QByteArray digestOf(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

}  // namespace

// Reads one request from a socket and answers it. Lives as long as the socket.
class PageServer::Exchange : public QObject {
 public:
  Exchange(QTcpSocket* socket, const Handler& handler, const QByteArray& path,
           std::chrono::milliseconds headLimit)
      : QObject(socket), m_socket(socket), m_handler(handler), m_path(path) {
    m_parser.body_limit(kMaxBodySize);
    socket->setReadBufferSize(kMaxUnparsed);
    connect(socket, &QTcpSocket::readyRead, this, [this] { read(); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(&m_idle, &QTimer::timeout, socket, &QObject::deleteLater);
    m_idle.start(kIdleLimit);
    // Unlike the idle limit, which every byte renews.
    m_head.setSingleShot(true);
    connect(&m_head, &QTimer::timeout, socket, &QObject::deleteLater);
    m_head.start(headLimit);
  }

 private:
  void read() {
    const QByteArray arrived = m_socket->readAll();
    if (m_answered) return;
    m_idle.start();
    m_unparsed += arrived;
    while (!m_unparsed.isEmpty() && !m_parser.is_done()) {
      const bool hadHead = m_parser.is_header_done();
      boost::system::error_code error;
      const size_t used =
          m_parser.put(boost::asio::buffer(m_unparsed.constData(), m_unparsed.size()), error);
      m_unparsed.remove(0, static_cast<qsizetype>(used));
      if (error == http::error::need_more && m_unparsed.size() <= kMaxUnparsed) return;
      if (error) return answer({error == http::error::body_limit ? 413 : 400});
      if (hadHead || !m_parser.is_header_done()) continue;
      m_head.stop();
      // On the head, so that nobody without the link has a body taken in, or is asked for one.
      if (digestOf(bytesOf(m_parser.get().target())) != digestOf(m_path)) return answer({403});
      if (boost::beast::iequals(m_parser.get()[http::field::expect], "100-continue")) {
        m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
      }
    }
    if (!m_parser.is_done()) return;
    const auto& request = m_parser.get();
    answer(m_handler({bytesOf(request.method_string()), bytesOf(request.target()),
                      bytesOf(request[http::field::content_type]), bytesOf(request.body())}));
  }

  void answer(const PageReply& reply) {
    m_answered = true;
    m_socket->write("HTTP/1.1 " + QByteArray::number(reply.status) + ' ' +
                    bytesOf(http::obsolete_reason(http::int_to_status(reply.status))) +
                    "\r\nContent-Type: " + reply.contentType +
                    "\r\nContent-Length: " + QByteArray::number(reply.body.size()) +
                    "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
                    "\r\nConnection: close\r\n\r\n" +
                    reply.body);
    // Closing on a peer that is still sending would reset the connection and lose the answer. Such
    // a peer closes first, or runs into the idle limit.
    if (m_parser.is_done()) m_socket->disconnectFromHost();
  }

  QTcpSocket* m_socket;
  const Handler& m_handler;
  const QByteArray& m_path;
  http::request_parser<http::string_body> m_parser;
  QByteArray m_unparsed;
  QTimer m_idle;
  QTimer m_head;
  bool m_answered = false;
};

PageServer::PageServer(Handler handler, QObject* parent)
    : QObject(parent),
      m_handler(std::move(handler)),
      m_listener(new QTcpServer(this)),
      // Short enough to be typed on a phone, and to fit the narrowest window with a long address.
      m_token('/' + toQByteArray(HexEncode(platform::RandomBytes(6)))) {
  m_listener->setProxy(QNetworkProxy::NoProxy);
  connect(m_listener, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = m_listener->nextPendingConnection()) {
      if (m_listener->findChildren<QTcpSocket*>().size() > kMaxConnections) {
        delete socket;
      } else {
        new Exchange(socket, m_handler, m_token, m_headLimit);
      }
    }
  });
}

Status PageServer::start(quint16 preferredPort) {
  if (m_listener->listen(QHostAddress::AnyIPv4, preferredPort)) return {};
  if (m_listener->listen(QHostAddress::AnyIPv4, 0)) return {};
  return Fail("{}", m_listener->errorString());
}

quint16 PageServer::port() const { return m_listener->serverPort(); }

QString PageServer::link(const QString& address) const {
  return qformat("http://{}:{}{}", address, port(), QString::fromLatin1(m_token));
}

}  // namespace kestrune::app
