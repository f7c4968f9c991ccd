#include "app/desktop/transfer/text_edit_server.h"

#include <QCryptographicHash>

#include "app/state/qt_text.h"
#include "base/encoding.h"
#include "base/text.h"
#include "platform/random.h"

namespace kestrune::app {
namespace {

// Digests are compared, so that the time taken says nothing about the token.
QByteArray digestOf(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

}  // namespace

TextEditServer::TextEditServer(std::function<QString()> readText,
                               std::function<void(const QString&)> replaceText, QObject* parent)
    : PageServer([this](const PageRequest& request) { return handleTextEditRequest(request); },
                 parent),
      m_readText(std::move(readText)),
      m_replaceText(std::move(replaceText)),
      m_token(toQByteArray(HexEncode(platform::RandomBytes(8)))) {}

QString TextEditServer::linkWithToken(const QString& address) const {
  return link(address) + m_token;
}

PageReply TextEditServer::handleTextEditRequest(const PageRequest& request) const {
  if (digestOf(request.target) != digestOf('/' + m_token)) return {403};
  if (request.method == "GET") return {200, m_readText().toUtf8()};
  if (request.method != "POST" && request.method != "PUT") return {405};
  if (!IsValidUtf8(toView(request.body))) return {500, "The text is not valid UTF-8"};
  m_replaceText(QString::fromUtf8(request.body));
  return {};
}

}  // namespace kestrune::app
