// The four geo databases in the support folder: seeding them, and updating them by the app's own
// download or through the core. UI thread only.
#pragma once

#include "app/core_link/app_http.h"
#include "app/core_link/core_api.h"
#include "app/models/app_paths.h"
#include "app/models/notices.h"

namespace kestrune::app {

// Copies the databases that are missing from the assets beside the program. It blocks.
Status installBundledGeoData(const AppPaths& paths);

// The first ".mmdb" entry of a downloaded tar archive, or else the bytes themselves; either may be
// gzipped. None where that is not to be had, or is larger than any database.
std::optional<std::string> unpackDatabase(const QByteArray& bytes);

QString geoResourceFileName(GeoResource resource);
bool isValidUrl(const QString& text);
bool hasGeoLiteSource(const QString& accountId, const QString& licenseKey,
                      const QString& customUrl);
// The user's own URL, else the licensed download, else the default.
QString resolveGeoUrl(GeoResource resource, const AppSettingProps& settings);

class GeoActions : public QObject {
 public:
  GeoActions(AppState& state, const AppPaths& paths, Notices& notices, CoreApi& core,
             AppHttpService& http);

  // Fails with a text for the user. An update that the core does goes on after this has ended.
  Future<void> updateGeoResource(GeoResource resource);

  Status setGeoResourceUrl(GeoResource resource, const QString& url);
  // Takes a database, also gzipped or in a tar archive. The old file stays unless the new one
  // opens.
  Future<void> installGeoResourceFromUrl(GeoResource resource, QString url);
  void setGeoLastUpdateNow();

 private:
  Future<void> fetch(GeoResource resource, QString url);
  void handleGeoUpdateEvent(const GeoUpdate& update);

  AppState& m_state;
  AppPaths m_paths;
  Notices& m_notices;
  CoreApi& m_core;
  AppHttpService& m_http;
};

}  // namespace kestrune::app
