/*
 * Resolves where a geo database comes from, fetches it and puts it in the support folder. An
 * update first picks a URL; an archive URL is downloaded by the app and then unpacked, tested and
 * written on a worker, while another URL goes into the config and the core is asked to update.
 * Progress reaches the app state both from the update call and from the core's events, which share
 * the same updating flag and time of last update.
 */
#include "app/core_link/geo_actions.h"

#include <archive.h>
#include <archive_entry.h>
#include <maxminddb.h>

#include <QFile>
#include <QUrl>

#include "app/l10n/app_strings.h"
#include "app/models/app_log.h"
#include "app/models/ids.h"
#include "app/models/patch_settings.h"
#include "app/state/coroutine.h"
#include "app/state/worker.h"
#include "base/encoding.h"
#include "base/maxmind_metadata.h"
#include "base/text.h"
#include "platform/files.h"

namespace kestrune::app {
namespace {

// 256 MiB, or 268435456 bytes, counted after unpacking, so that a small archive cannot fill the
// memory.
constexpr size_t kLargestDatabase = 256 << 20;

// Only MMDB and ASN have a URL in the settings; the others give an empty string, which callers
// take as none.
QString customUrl(GeoResource resource, const AppSettingProps& settings) {
  if (resource == GeoResource::MMDB) return settings.geoCountryUrl;
  return resource == GeoResource::ASN ? settings.geoAsnUrl : QString();
}

bool opensAsDatabase(const QString& path) {
  MMDB_s database;
  if (MMDB_open(path.toUtf8().constData(), MMDB_MODE_MMAP, &database) != MMDB_SUCCESS) return false;
  // Closing releases the mapping, which on Windows would keep the caller from removing the file.
  MMDB_close(&database);
  return true;
}

// Runs on a worker and touches no object of the UI thread's. The content is checked in memory,
// then written beside the target under a random name and opened there. The target is written only
// after both checks pass, and the trial file is removed whichever way the second one goes.
Status installDatabase(const QByteArray& download, const QString& path) {
  const Failure invalid = Fail("{}", AppStrings::geoLiteInvalidFile());
  const std::optional<std::string> content = unpackDatabase(download);
  if (!content || !MaxMindMetadataReadsWhole(*content)) return invalid;
  const QString candidate = path + '.' + randomHexId();
  TRY(platform::WriteFile(toPath(candidate), *content));
  const bool opens = opensAsDatabase(candidate);
  QFile::remove(candidate);
  if (!opens) return invalid;
  // Written once more rather than renamed: the core may have the old file open, which on Windows
  // only a write knows how to replace.
  return platform::WriteFile(toPath(path), *content);
}

}  // namespace

std::optional<std::string> unpackDatabase(const QByteArray& bytes) {
  // The deleter frees the reader on each way out of the function.
  const std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // The raw format presents input that is no tar archive as a single entry, which is how a bare or
  // merely gzipped database gets through.
  archive_read_support_format_raw(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.constData(), bytes.size()) != ARCHIVE_OK)
    return {};

  for (archive_entry* entry; archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK;) {
    const char* name = archive_entry_pathname(entry);
    const bool isDatabase = name != nullptr && ToLower(name).ends_with(".mmdb");
    // In a tar archive, entries such as a licence text are passed over. A raw entry has no name of
    // its own to go by and is taken as it is.
    if (!isDatabase && archive_format(reader.get()) != ARCHIVE_FORMAT_RAW) continue;
    std::string content;
    // Content is returned only when a read gives 0, the end of the entry. At exactly 268435456
    // bytes the loop still runs once more and sees that end; one byte more leaves the loop and
    // gives none. The excess held is at most one 64 KiB piece.
    for (char piece[64 << 10]; content.size() <= kLargestDatabase;) {
      const la_ssize_t count = archive_read_data(reader.get(), piece, sizeof(piece));
      if (count == 0) return content;
      if (count < 0) break;
      content.append(piece, static_cast<size_t>(count));
    }
    break;
  }
  return {};
}

Status installBundledGeoData(const AppPaths& paths) {
  for (const GeoResource resource : enumValues<GeoResource>()) {
    const QString name = geoResourceFileName(resource);
    // A file that exists is left alone, so an updated database is not replaced by the older seed.
    // A failure ends the loop, and the next call goes on with what is still missing.
    if (QFile::exists(paths.inSupport(name))) continue;
    const std::string seed =
        TRY(platform::ReadFile(toPath(paths.program + "/assets/data/" + name)));
    TRY(platform::WriteFile(toPath(paths.inSupport(name)), seed));
  }
  return {};
}

QString geoResourceFileName(GeoResource resource) {
  // Indexed by the enum's value, so the names must keep the order of GeoResource, and a new value
  // needs a name here.
  constexpr const char* kNames[] = {"GEOIP.mmdb", "ASN.mmdb", "GEOIP.dat", "GEOSITE.dat"};
  return kNames[static_cast<int>(resource)];
}

bool isValidUrl(const QString& text) {
  // The host check matters because QUrl accepts a bare "geo.mmdb" as a valid relative URL. QUrl
  // gives the scheme in lower case, so "HTTP" passes too.
  const QUrl url(text);
  return url.isValid() && !url.host().isEmpty() &&
         QStringList{"http", "https", "ftp"}.contains(url.scheme());
}

bool hasGeoLiteSource(const QString& accountId, const QString& licenseKey,
                      const QString& customUrl) {
  return !normalizedGeoLiteUrl(customUrl).isEmpty() ||
         (!accountId.trimmed().isEmpty() && !licenseKey.trimmed().isEmpty());
}

QString resolveGeoUrl(GeoResource resource, const AppSettingProps& settings) {
  if (const QString own = normalizedGeoLiteUrl(customUrl(resource, settings)); !own.isEmpty())
    return own;
  const QString key = settings.geoMaxmindLicenseKey.trimmed();
  // The licensed download exists for two of the resources only; the rest use the default even when
  // a key is set.
  if (key.isEmpty() || (resource != GeoResource::MMDB && resource != GeoResource::ASN))
    return defaultGeoUrls()[resource];
  // The key is escaped, so that a character such as '&' in it cannot start another parameter.
  return qformat("{}?edition_id={}&license_key={}&suffix=tar.gz", outside::kGeoLiteDownloadUrl,
                 resource == GeoResource::MMDB ? "GeoLite2-Country" : "GeoLite2-ASN",
                 QueryEscape(key.toStdString()));
}

GeoActions::GeoActions(AppState& state, const AppPaths& paths, Notices& notices, CoreApi& core,
                       AppHttpService& http)
    : m_state(state), m_paths(paths), m_notices(notices), m_core(core), m_http(http) {
  connect(&core.events(), &CoreEventBus::geoUpdated, this, &GeoActions::handleGeoUpdateEvent);
}

Future<void> GeoActions::updateGeoResource(GeoResource resource) {
  const AppSettingProps settings = m_state.appSetting.peek();
  if (!hasGeoLiteSource(settings.geoMaxmindAccountId, settings.geoMaxmindLicenseKey,
                        customUrl(resource, settings))) {
    co_return Fail("{}", AppStrings::geoLiteNeedSource());
  }
  // Set only after the source check, whose early return would otherwise leave it on. The result is
  // awaited as a value, so a failure also reaches the line that clears the flag.
  m_state.setUpdating(geoResourceKey(resource), true);
  const Status status = AWAIT_RESULT(fetch(resource, resolveGeoUrl(resource, settings)));
  if (status) setGeoLastUpdateNow();
  m_state.setUpdating(geoResourceKey(resource), false);
  co_return status;
}

Future<void> GeoActions::fetch(GeoResource resource, QString url) {
  if (isArchiveUrl(url)) return installGeoResourceFromUrl(resource, url);
  // The URL is put in the config before the core is asked, as the call itself names only the
  // resource. An invalid URL ends the update here.
  TRY(setGeoResourceUrl(resource, url));
  return m_core.updateGeoData(resource).then(this, [](const QString&) {});
}

Status GeoActions::setGeoResourceUrl(GeoResource resource, const QString& url) {
  if (!isValidUrl(url)) return Fail("Invalid url");
  m_state.patchDrovakConfig.update(
      [&](PatchDrovakConfig& patch) { patch.geoXUrl[resource] = url; });
  return {};
}

Future<void> GeoActions::installGeoResourceFromUrl(GeoResource resource, QString url) {
  const QString path = m_paths.inSupport(geoResourceFileName(resource));
  // The continuation captures the path and body by value, so the worker needs nothing of this
  // object.
  return m_http.getFileResponseForUrl(url).then(this, [path](const HttpResponse& response) {
    return runInWorker([path, body = response.body] { return installDatabase(body, path); });
  });
}

void GeoActions::setGeoLastUpdateNow() {
  m_state.appSetting.field(&AppSettingProps::geoLastUpdate)
      .set(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
}

void GeoActions::handleGeoUpdateEvent(const GeoUpdate& update) {
  const Result<GeoResource> resource = parseGeoResource(update.type.toLower());
  if (!resource)
    return printLog(qformat("Unable to dispatch Core event geoUpdate: {}", resource.error()),
                    LogLevel::error);
  m_state.setUpdating(geoResourceKey(*resource), update.updating);
  // An update that ended as skipped also counts as done, since only an error keeps the time from
  // moving.
  if (!update.updating && !update.error) setGeoLastUpdateNow();
  // The setting silences just the notification; the state above is kept up to date regardless.
  if (!m_state.appSetting->geoUpdateRemind) return;

  const QString& name = enumName(*resource);
  // The order decides: an event still marked as updating shows that text even if it carries an
  // error, and an error goes before skipped.
  m_notices.showDesktopNotification(update.updating  ? AppStrings::geoUpdating(name)
                                    : update.error   ? *update.error
                                    : update.skipped ? AppStrings::geoSkipped(name)
                                                     : AppStrings::geoUpdated(name));
}

}  // namespace kestrune::app
