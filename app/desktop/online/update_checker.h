// Finds out whether there is a newer version, and fetches its package. UI thread only.
#pragma once

#include "app/core_link/app_http.h"
#include "app/desktop/online/versions.h"

namespace kestrune::app {

class UpdateChecker : public QObject {
 public:
  // `reportHost` is told each origin at which the versions file was found.
  UpdateChecker(const AppHttpService& http, ServiceSettings settings,
                std::function<void(const QString&)> reportHost);

  // Whether the build names any place to ask.
  bool hasService() const;

  // Nothing when the running version will do.
  Future<std::optional<UpdateInfo>> checkVersions(QString currentVersion, QStringList packageKeys);

  // Saves the package in `folder`, beside any file that has its name, and gives its path. It comes
  // over HTTPS only, and is saved only if "<url>.sig" holds the publisher's Ed25519 signature, in
  // Base64, of the offered version, a line feed and the package. So no host can pass off a package
  // of its own, or an old one as new.
  Future<QString> downloadInstaller(UpdateInfo info, QString folder,
                                    std::function<void(double)> onProgress);

 private:
  struct Found {
    QString endpoint;
    Value file;
  };

  Future<Value> findVersionsFile();
  Future<Found> fetchVersionsJson(QObject* owner, const QString& endpoint) const;
  Future<QDate> fetchNetworkDate();
  Future<QByteArray> fetch(QObject* owner, const HttpRequest& request) const;

  const AppHttpService& m_http;
  const ServiceSettings m_settings;
  const std::function<void(const QString&)> m_reportHost;
  QString m_lastGoodBase;
};

}  // namespace kestrune::app
