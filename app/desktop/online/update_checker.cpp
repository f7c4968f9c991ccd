#include "app/desktop/online/update_checker.h"

#include <sodium.h>

#include <QFileInfo>

#include "app/desktop/online/first_answer.h"
#include "app/state/coroutine.h"
#include "app/state/qt_text.h"
#include "app/state/worker.h"
#include "base/json.h"
#include "platform/files.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;

constexpr qint64 kSmallFileLimit = 1 << 20;
constexpr qint64 kPackageLimit = 512 << 20;

bool isSignedBy(const QByteArray& key, const QByteArray& signature, const QByteArray& message) {
  const auto bytes = [](const QByteArray& array) { return AsBytes(toView(array)).data(); };
  return key.size() == crypto_sign_PUBLICKEYBYTES && signature.size() == crypto_sign_BYTES &&
         sodium_init() >= 0 &&
         crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(),
                                     bytes(key)) == 0;
}

// Where the package goes in `folder`: under its own name, numbered as "name (2).exe" and so on
// where a file has that name already. The name is the versions file's, which nobody signs, so it
// must not choose a file of the user's to replace.
QString freePath(const QString& folder, const QString& name) {
  const QFileInfo plain(name);
  const QString suffix = plain.suffix().isEmpty() ? QString() : '.' + plain.suffix();
  QString path = folder + '/' + name;
  for (int number = 2; QFileInfo::exists(path); ++number)
    path = folder + '/' + plain.completeBaseName() + qformat(" ({})", number) + suffix;
  return path;
}

}  // namespace

UpdateChecker::UpdateChecker(const AppHttpService& http, ServiceSettings settings,
                             std::function<void(const QString&)> reportHost)
    : m_http(http), m_settings(std::move(settings)), m_reportHost(std::move(reportHost)) {}

bool UpdateChecker::hasService() const {
  return !updateEndpoints(m_settings, QDate::currentDate()).isEmpty();
}

Future<std::optional<UpdateInfo>> UpdateChecker::checkVersions(QString currentVersion,
                                                               QStringList packageKeys) {
  return findVersionsFile().then(this, [=, this](const Value& file) {
    return evaluateVersions(currentVersion, packageKeys, m_settings.updateBase, file);
  });
}

Future<Value> UpdateChecker::findVersionsFile() {
  Result<Found> found = Fail("no endpoint is known");
  if (!m_lastGoodBase.isEmpty())
    found = AWAIT_RESULT(fetchVersionsJson(this, std::exchange(m_lastGoodBase, {})));
  if (!found) {
    const QDate date = AWAIT(fetchNetworkDate());
    found = AWAIT(firstAnswer<Found>(this, updateEndpoints(m_settings, date),
                                     std::bind_front(&UpdateChecker::fetchVersionsJson, this)));
  }
  m_lastGoodBase = found->endpoint;
  m_reportHost(found->endpoint);
  co_return found->file;
}

Future<UpdateChecker::Found> UpdateChecker::fetchVersionsJson(QObject* owner,
                                                              const QString& endpoint) const {
  const char* name = m_settings.updateChannel == "dev" ? "/dev-versions.json" : "/versions.json";
  return fetch(owner, {.url = endpoint + name, .timeout = 6s, .maxBytes = kSmallFileLimit})
      .then(owner, [endpoint](const QByteArray& body) -> Result<Found> {
        Value file = TRY(ParseJson(toView(body)));
        if (!file.IsMap()) return Fail("the versions file is not an object");
        return Found{endpoint, std::move(file)};
      });
}

// Only the derived endpoints depend on the date, so without them nobody is asked for it.
Future<QDate> UpdateChecker::fetchNetworkDate() {
  const auto ask = [this](QObject* owner, const QString& site) {
    return m_http.send(owner, {.url = site, .method = "HEAD", .timeout = 4s})
        .then(owner, [](const HttpResponse& response) -> Result<QDate> {
          const QDate date =
              QLocale::c().toDate(response.headers["date"].section(' ', 1, 3), "dd MMM yyyy");
          if (!date.isValid()) return Fail("the answer has no date");
          return date;
        });
  };
  const QStringList sites =
      m_settings.endpointKey.isEmpty() ? QStringList() : m_settings.dateSources;
  return firstAnswer<QDate>(this, sites, ask).onResult(this, [](const Result<QDate>& date) {
    return date.value_or(QDate::currentDate());
  });
}

Future<QByteArray> UpdateChecker::fetch(QObject* owner, const HttpRequest& request) const {
  return m_http.send(owner, request)
      .then(owner, [](const HttpResponse& response) -> Result<QByteArray> {
        if (response.status != 200) return Fail("the server answered {}", response.status);
        return response.body;
      });
}

Future<QString> UpdateChecker::downloadInstaller(UpdateInfo info, QString folder,
                                                 std::function<void(double)> onProgress) {
  QUrl signatureUrl(info.downloadUrl);
  if (signatureUrl.scheme() != "https") co_return Fail("the package is not offered over HTTPS");
  if (m_settings.signingKey.isEmpty())
    co_return Fail("this build has no key to check a package by");
  signatureUrl.setPath(signatureUrl.path() + ".sig");

  const QByteArray signature =
      AWAIT(fetch(this, {.url = signatureUrl.toString(), .maxBytes = kSmallFileLimit}));
  const QByteArray package =
      AWAIT(fetch(this, {.url = info.downloadUrl,
                         .maxBytes = kPackageLimit,
                         .onProgress = [onProgress](qint64 done, qint64 total) {
                           if (total > 0) onProgress(double(done) / total);
                         }}));
  const QByteArray key = QByteArray::fromBase64(m_settings.signingKey.toUtf8());
  co_return AWAIT(runInWorker([=]() -> Result<QString> {
    if (!isSignedBy(key, QByteArray::fromBase64(signature), info.latest.toUtf8() + '\n' + package))
      return Fail("the signature does not match the package");
    const QString path = freePath(folder, installerFileName(info.downloadUrl));
    TRY(platform::WriteFile(toPath(path), toView(package)));
    return path;
  }));
}

}  // namespace kestrune::app
