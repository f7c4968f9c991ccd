/*
 * Takes new profile content along one path: decode the bytes, have the core check the text in a
 * temporary file, write it as the profile's file, then save the profile's record. The user may
 * edit or delete the profile during a wait, so methods look it up by id again afterwards instead
 * of trusting an old copy. Writes, merges and deletions of files take turns on m_fileChanges, and
 * a merge or edit holds it from reading to writing. Deletion removes the record first and the file
 * last, which lets waiting work notice that the profile is gone.
 */
#include "app/profiles/profiles_actions.h"

#include "app/config_compile/modules_store.h"
#include "app/config_compile/store_file.h"
#include "app/l10n/app_strings.h"
#include "app/models/app_log.h"
#include "app/models/ids.h"
#include "app/models/usage_events.h"
#include "app/profiles/nodes/profile_servers.h"
#include "app/profiles/nodes/share_link_parser.h"
#include "app/profiles/nodes/subscription_content.h"
#include "app/profiles/remote_updates.h"
#include "app/state/coroutine.h"
#include "app/state/qt_text.h"
#include "base/yaml.h"

namespace kestrune::app {
namespace {

// Counted in UTF-16 units, as QString::size() does: a text of 48 is shown as it is, one of 49
// gives way to the general message.
constexpr qsizetype kMaxToastLength = 48;
// These two codes let removeNodesFromProfile tell its special outcomes from real failures. The
// first has no text for the user, so it must be handled there and not passed on.
constexpr ErrorCode kErrLastServer{"the profile's last server"};
constexpr ErrorCode kErrProfileGone{"the profile is gone"};

// A change of a profile that was deleted before it could be saved.
Failure profileGone() {
  return Fail(Error(kErrProfileGone, AppStrings::profileNoLongerExists().toStdString()));
}

// Compares each option with a default-constructed ImportOptions and copies those that differ. With
// a stored maximum of 3, an option of 0 keeps the 3 and an option of 5 replaces it; an import
// therefore can't set a value back to its default. The URL is taken over in any case.
Profile withOptions(Profile profile, const QString& url, const ImportOptions& options) {
  const ImportOptions none;
  const auto take = [&](auto& field, auto option) {
    if (options.*option != none.*option) field = options.*option;
  };
  profile.url = url;
  if (!options.label.trimmed().isEmpty()) profile.label = options.label;
  take(profile.userAgent, &ImportOptions::userAgent);
  take(profile.includeKeyword, &ImportOptions::includeKeyword);
  take(profile.maximum, &ImportOptions::maximum);
  take(profile.udpRelay, &ImportOptions::udpRelay);
  take(profile.allowInsecure, &ImportOptions::allowInsecure);
  take(profile.tcpFastOpen, &ImportOptions::tcpFastOpen);
  return profile;
}

// The stored profile of this URL with the options laid over it, or else a new one.
Result<Profile> mergeSubscriptionProfile(const QList<Profile>& profiles, const QString& url,
                                         const ImportOptions& options) {
  const QString key = normalizeUrl(url);
  for (const Profile& profile : profiles) {
    // Local profiles have no URL, so an empty key must not count as a match, or an import could
    // land in one of them.
    if (!key.isEmpty() && normalizeUrl(profile.url) == key)
      return withOptions(profile, url, options);
  }
  return newSubscriptionProfile(url, options);
}

Result<Profile> localProfileFor(const QList<Profile>& profiles, const QString& label) {
  // A caller that wants a new profile in any case passes an empty list, as addLocalProfile does
  // without `overwrite`.
  if (std::optional<Profile> profile = localProfileNamed(profiles, label)) return *profile;
  ImportOptions options;
  options.label = label;
  return newSubscriptionProfile({}, options);
}

}  // namespace

std::optional<Profile> localProfileNamed(const QList<Profile>& profiles, const QString& label) {
  for (const Profile& profile : profiles) {
    // Spaces around either label are ignored, so "Home" finds " Home ". Of several matches the
    // first in list order is taken.
    if (profile.url.isEmpty() && profile.label.trimmed() == label.trimmed()) return profile;
  }
  return std::nullopt;
}

Result<Profile> newSubscriptionProfile(const QString& url, const ImportOptions& options) {
  Profile profile;
  profile.id = TRY(nextId());
  return withOptions(profile, url, options);
}

ProfilesActions::ProfilesActions(AppState& state, ProfileList& list, const AppPaths& paths,
                                 Notices& notices, ProfileServices& services)
    : m_state(state), m_list(list), m_paths(paths), m_notices(notices), m_services(services) {}

// The start is signalled before `import` is called, so the window can react before any work
// begins. The outcome is handed on unchanged, and a caller still sees the failure that the signal
// has reported. `import` is called before this returns and isn't kept, which is why the callers'
// lambdas may capture their parameters by reference.
Future<void> ProfilesActions::announceImport(const std::function<Future<void>()>& import) {
  emit importStarted();
  return import().onResult(this, [this](const Status& outcome) {
    if (outcome) {
      emit importFinished(true, AppStrings::addSuccess());
      return outcome;
    }
    logFailure("import", outcome.error());
    const QString text = toQString(outcome.error()).trimmed();
    const bool fits = !text.isEmpty() && text.size() <= kMaxToastLength;
    emit importFinished(false, fits ? text : AppStrings::addFailed());
    return outcome;
  });
}

Future<void> ProfilesActions::importSubscriptionUrl(QString url, ImportOptions options) {
  return announceImport([&] {
    return addSubscription(url, options).then(this, [] { reportUsageEvent("订阅", "导入"); });
  });
}

Future<void> ProfilesActions::importLocalProfile(QString label, QByteArray content) {
  return announceImport([&] { return addLocalProfile(label, content); });
}

Future<void> ProfilesActions::importLocalServers(QString label, QByteArray content) {
  return announceImport([&] { return addLocalServers(label, content); });
}

// The test for a subscription URL comes first, and what fails it is tried as a share link. A
// link's server goes into the local profile named after the server. Text that is neither gives a
// finished future, without any import signal.
Future<void> ProfilesActions::importLink(const QString& text) {
  if (isSubscriptionUrl(text.trimmed())) return importSubscriptionUrl(text.trimmed());
  const std::optional<ShareLinkNode> node = parseShareLink(text);
  return node ? importLocalServers(node->name(), node->yaml().toUtf8()) : Future<void>();
}

Future<void> ProfilesActions::addSubscription(QString url, ImportOptions options) {
  // This first merge serves the download, which needs the user agent and other settings of the
  // stored profile. Its result is not saved; the merge is made again once the content is there.
  const Profile request = AWAIT(mergeSubscriptionProfile(m_state.profiles.peek(), url, options));
  // Has to be noted before the download: afterwards a new profile and a deleted one look alike, as
  // neither is in the list.
  const bool known = m_state.profile(request.id).has_value();
  const Content content = AWAIT(fetchSubscription(request));
  // One deleted while its content came and was checked stays so, and comes back under no new id.
  AWAIT(checkNotDeleted(request.id, known));
  // The list may have changed during the download.
  Profile profile = AWAIT(mergeSubscriptionProfile(m_state.profiles.peek(), url, options));
  const bool stored = m_state.profile(profile.id).has_value();
  AWAIT(whileUpdating(profile.id, writeProfileFile(profile.id, content.text)));
  // So may the profile while its file waited for its turn, and one deleted meanwhile stays so.
  AWAIT(checkNotDeleted(profile.id, stored));
  // Lays the options over the newest state, so that a label edited during the wait survives an
  // import that names none. A new profile isn't in the list yet and keeps the merged value.
  if (const std::optional<Profile> now = m_state.profile(profile.id))
    profile = withOptions(*now, url, options);
  profile.subscriptionInfo = content.info;
  profile.lastUpdateDate = QDateTime::currentDateTime();
  AWAIT(addProfileAndSelect(profile));
  co_return {};
}

Future<void> ProfilesActions::addLocalProfile(QString label, QByteArray content, bool overwrite) {
  Profile profile =
      AWAIT(localProfileFor(overwrite ? m_state.profiles.peek() : QList<Profile>(), label));
  // False for a new profile, whose id is not in the list yet, and the check below then lets it
  // through.
  const bool stored = m_state.profile(profile.id).has_value();
  profile = AWAIT(storeProfileContent(profile, content));
  // Also once its content has been stored, the profile may have been deleted.
  AWAIT(checkNotDeleted(profile.id, stored));
  AWAIT(addProfileAndSelect(profile));
  co_return {};
}

Future<void> ProfilesActions::addLocalServers(QString label, QByteArray content) {
  Profile profile = AWAIT(localProfileFor(m_state.profiles.peek(), label));
  // Without a stored profile there is nothing to merge with, and the content becomes a whole file
  // of its own.
  if (!m_state.profile(profile.id)) {
    profile = AWAIT(storeProfileContent(profile, content));
    AWAIT(addProfileAndSelect(profile));
    co_return {};
  }
  // The profile may hold servers of other names, which stay.
  AWAIT(m_fileChanges.runLocked(
      this, [this, id = profile.id, content] { return mergeServers(id, content); }));
  AWAIT(checkNotDeleted(profile.id, true));
  // The check before has just found the profile, so the optional holds a value here.
  profile = *m_state.profile(profile.id);
  profile.lastUpdateDate = QDateTime::currentDateTime();
  AWAIT(addProfileAndSelect(profile));
  co_return {};
}

// Runs while addLocalServers holds m_fileChanges, so that reading, checking and writing form one
// turn. It writes through m_files directly, because writeProfileFile asks for the same lock.
Future<void> ProfilesActions::mergeServers(qint64 id, QByteArray content) {
  const QString path = m_paths.profileFilePath(id);
  const QString text = AWAIT(m_files.run([path, content]() -> Result<QString> {
    const QString added = decodeSubscriptionBytes(content);
    if (!QFile::exists(path)) return added;
    Value config = TRY(ParseYaml(TRY(readTextFile(path)).toStdString()));
    const Value servers = TRY(ParseYaml(added.toStdString()));
    // Content that has providers but no "proxies" list can't be merged and is refused, with the
    // file left as it was.
    if (!config.IsMap() || !servers["proxies"].IsList()) {
      return Fail("{}", AppStrings::saveNotSupported());
    }
    addServers(config, servers["proxies"].AsList());
    return toQString(ToYaml(config));
  }));
  AWAIT(validate(text));
  // Ends without an error and without writing; the caller's checkNotDeleted then turns the
  // deletion into a failure with its own text.
  if (!m_state.profile(id)) co_return {};
  AWAIT(whileUpdating(id, m_files.run([path, text] { return writeTextFile(path, text); })));
  co_return {};
}

// Downloads, decodes and checks, but stores nothing, so a failure at any step leaves the old file
// in place. Decoding and parsing run in a worker to keep the UI thread free.
Future<ProfilesActions::Content> ProfilesActions::fetchSubscription(Profile profile) {
  const SubscriptionResponse response = AWAIT(m_services.downloadSubscription(profile));
  const Content content = AWAIT(runInWorker([response]() -> Result<Content> {
    const QString text = decodeSubscriptionBytes(response.body);
    // An error page or an empty answer must not take the place of servers that work.
    if (!hasServers(text)) return Fail("{}", AppStrings::subscriptionHasNoServers());
    return Content{text, subscriptionInfoFrom(response.body, response.userInfo)};
  }));
  AWAIT(validate(content.text));
  co_return content;
}

// The core reads a file, not a text, so the content goes into a temporary one first. Its unique
// name keeps checks that run at the same time apart.
Future<void> ProfilesActions::validate(QString text) {
  const QString path = m_paths.temporary + "/temp" + generateUniqueId();
  AWAIT(m_files.run([path, text] { return writeTextFile(path, text); }));
  // The result is kept instead of returned at once on failure, so that the temporary file is
  // removed in that case too.
  const Result<QString> answer = AWAIT_RESULT(m_services.validateConfig(path));
  m_files.run([path] { return deleteIfExists(path); });
  const QString complaint = AWAIT(answer);
  if (!complaint.isEmpty()) co_return Fail("{}", complaint);
  co_return {};
}

// Holds the lock for the write alone: new content replaces the whole file and depends on nothing
// read before. It still waits behind an edit that has read the file and will write it back.
Future<void> ProfilesActions::writeProfileFile(qint64 id, const QString& text) {
  return m_fileChanges.runLocked(this, [this, id, text] {
    return m_files.run(
        [path = m_paths.profileFilePath(id), text] { return writeTextFile(path, text); });
  });
}

Future<Profile> ProfilesActions::storeProfileContent(Profile profile, QByteArray content) {
  // Taken before the first wait, since a later look could not tell a deleted profile from one that
  // was never saved.
  const bool stored = m_state.profile(profile.id).has_value();
  const QString text = AWAIT(runInWorker([content] { return decodeSubscriptionBytes(content); }));
  if (text.trimmed().isEmpty()) co_return Fail("{}", AppStrings::contentNotEmpty());
  AWAIT(validate(text));
  // Its deletion may have removed its file already, or be waiting to once this one is written.
  AWAIT(checkNotDeleted(profile.id, stored));
  AWAIT(whileUpdating(profile.id, writeProfileFile(profile.id, text)));
  AWAIT(checkNotDeleted(profile.id, stored));
  // What changed in the profile while its content was checked stays.
  if (const std::optional<Profile> now = m_state.profile(profile.id)) profile = *now;
  profile.lastUpdateDate = QDateTime::currentDateTime();
  co_return profile;
}

Status ProfilesActions::checkNotDeleted(qint64 id, bool stored) const {
  if (stored && !m_state.profile(id)) return Fail("{}", AppStrings::profileDeletedDuringImport());
  return {};
}

void ProfilesActions::applyIfCurrent(qint64 id, bool quiet) {
  if (m_state.currentProfileId.peek() == id) m_services.applyProfileDebounced(quiet);
}

// Saves first, because the selection and the search for duplicates work on the stored list.
Future<void> ProfilesActions::addProfileAndSelect(Profile profile) {
  AWAIT(m_list.saveProfile(profile));
  // Comes before the selection below, so this call applies a profile that was current already. One
  // that is selected here for the first time is not applied by it.
  applyIfCurrent(profile.id, true);
  if (!m_state.currentProfile.peek()) m_state.currentProfileId.set(profile.id);
  // Not awaited: the import has succeeded by now, and a failed tidying is only logged.
  removeDuplicateProfiles(profile.id).onError(this, [](const Error& error) {
    logFailure("removeDuplicateProfiles", error);
  });
  co_return {};
}

Future<void> ProfilesActions::updateProfileAndApply(qint64 id,
                                                    const std::function<void(Profile&)>& change) {
  if (!m_state.profile(id)) return profileGone();
  return m_list.updateProfile(id, change).then(this, [this, id] { applyIfCurrent(id, false); });
}

// The record goes first, so work that is waiting finds no profile under this id and stops. The
// file goes last, in its turn on the lock, and the selection moves on before either the core or
// the file is dealt with.
Future<void> ProfilesActions::deleteProfile(qint64 id) {
  AWAIT(m_list.removeProfile(id));
  if (m_state.currentProfileId.peek() == id) {
    const QList<Profile>& left = m_state.profiles.peek();
    // The first profile left takes over, or none when the list is empty.
    m_state.currentProfileId.set(left.isEmpty() ? std::nullopt : std::optional(left.first().id));
  }
  // The profile is gone whether or not the core is there to tidy up after it.
  m_services.clearEffect(id).onResult(this, [](const Result<QString>& answer) {
    if (!answer) return logFailure("clearEffect", answer.error());
    if (!answer->isEmpty()) printLog(*answer, LogLevel::warning);
  });
  // After any content that is on its way to the file, so that none of it outlives the profile.
  AWAIT(m_fileChanges.runLocked(this, [this, path = m_paths.profileFilePath(id)] {
    return m_files.run([path] { return deleteIfExists(path); });
  }));
  co_return {};
}

Future<void> ProfilesActions::removeDuplicateProfiles(std::optional<qint64> keepId) {
  if (!keepId) keepId = m_state.currentProfileId.peek();
  // Both lists of ids are made before the first deletion, because the profiles may change while
  // one is awaited.
  const QList<qint64> duplicates = duplicateUrlProfileIds(m_state.profiles.peek(), keepId) +
                                   duplicateLocalProfileIds(m_state.profiles.peek(), keepId);
  for (const qint64 id : duplicates) AWAIT(deleteProfile(id));
  co_return {};
}

// The lock is held over the whole rewrite, not just the write: of two edits that read the same
// file, the later write would undo the earlier one. `change` runs inside a job of m_files, so it
// should own what it captures.
Future<void> ProfilesActions::changeServers(qint64 id, std::function<Status(Value&)> change) {
  return m_fileChanges.runLocked(this, [this, id, change] { return rewriteServers(id, change); });
}

Future<void> ProfilesActions::rewriteServers(qint64 id, std::function<Status(Value&)> change) {
  const QString path = m_paths.profileFilePath(id);
  const QString text = AWAIT(m_files.run([path, change]() -> Result<QString> {
    const QString stored = TRY(readTextFile(path));
    Value config = TRY(ParseYaml(stored.toStdString()));
    if (!config["proxies"].IsList()) return Fail("{}", AppStrings::saveNotSupported());
    // A failure of the change ends the job here, before the check and the write, so the stored
    // file stays whole.
    TRY(change(config));
    return toQString(ToYaml(config));
  }));
  AWAIT(validate(text));
  // The profile may have been deleted during the check. Its file removal waits for this lock, so
  // nothing is written for it here.
  if (!m_state.profile(id)) co_return profileGone();
  AWAIT(m_files.run([path, text] { return writeTextFile(path, text); }));
  AWAIT(updateProfileAndApply(
      id, [](Profile& profile) { profile.lastUpdateDate = QDateTime::currentDateTime(); }));
  co_return {};
}

Future<void> ProfilesActions::replaceNodeInProfile(qint64 id, QString name, ValueMap node) {
  AWAIT(changeServers(id, [name, node](Value& config) -> Status {
    if (!replaceServer(config, name, node)) return Fail("{}", AppStrings::saveNotSupported());
    return {};
  }));
  // A group would fall back to its first member once the selected name is gone.
  const QString newName = toQString(node["name"].ToString());
  AWAIT(m_list.updateProfile(id, [&](Profile& profile) {
    // Iterating a Qt map gives its values, so each group that had chosen the old name follows the
    // new one: {GLOBAL: one} becomes {GLOBAL: first}. The group names, which are the keys, stay.
    std::replace(profile.selectedMap.begin(), profile.selectedMap.end(), name, newName);
  }));
  co_return {};
}

Future<void> ProfilesActions::removeNodesFromProfile(qint64 id, QSet<QString> names,
                                                     bool spareCurrent) {
  const Status removed = AWAIT_RESULT(changeServers(id, [names](Value& config) -> Status {
    removeServers(config, names);
    // Providers count as servers too: a profile with no proxies left but one provider is kept. At
    // 0 the failure stops the rewrite, and the file still holds the servers while the code below
    // decides between refusing and deleting.
    if (config["proxies"].size() + config["proxy-providers"].size() > 0) return {};
    return Fail(kErrLastServer);
  }));
  // A profile deleted meanwhile has lost these servers all the same.
  if (removed || removed.error().Is(kErrProfileGone)) co_return {};
  if (!removed.error().Is(kErrLastServer)) co_return removed;
  if (spareCurrent && m_state.currentProfileId.peek() == id) {
    co_return Fail("{}", AppStrings::cannotDeleteInUse());
  }
  AWAIT(deleteProfile(id));
  co_return {};
}

// Has three outcomes: true once new content is stored, false when there was nothing to update or
// the profile changed its URL or vanished, and a failure when the download or the check failed.
Future<bool> ProfilesActions::refreshSubscription(qint64 id) {
  const std::optional<Profile> before = m_state.profile(id);
  if (!before || before->url.isEmpty()) co_return false;
  const Content content = AWAIT(fetchSubscription(*before));
  // Deleted meanwhile, or pointed at another address: this content is nobody's.
  const std::optional<Profile> now = m_state.profile(id);
  if (!now || now->url != before->url) co_return false;
  AWAIT(writeProfileFile(id, content.text));
  // A deletion while the file waited for its turn removes it once written.
  if (!m_state.profile(id)) co_return false;
  // Changes two fields of the profile as it is now, so a label edited during the download isn't
  // overwritten by the copy in `before`.
  AWAIT(m_list.updateProfile(id, [&content](Profile& profile) {
    profile.subscriptionInfo = content.info;
    profile.lastUpdateDate = QDateTime::currentDateTime();
  }));
  co_return true;
}

// The updating mark covers download, check and write. A failed refresh skips the apply step, since
// the file is then not known to have changed.
Future<bool> ProfilesActions::refreshAndApply(qint64 id) {
  return whileUpdating(id, refreshSubscription(id)).then(this, [this, id](bool refreshed) {
    applyIfCurrent(id, true);
    return refreshed;
  });
}

Future<void> ProfilesActions::ensureProfileDownloaded(qint64 id) {
  if (QFile::exists(m_paths.profileFilePath(id))) return {};
  return whileUpdating(id, refreshSubscription(id)).then(this, [](bool) {});
}

Future<void> ProfilesActions::updateProfileSubscription(qint64 id) {
  // A false result has several causes, but only a missing profile is an error here. One without a
  // URL, or with a new one, ends as success.
  return refreshAndApply(id).then(this, [this, id](bool refreshed) -> Status {
    if (!refreshed && !m_state.profile(id)) return profileGone();
    return {};
  });
}

QList<Profile> ProfilesActions::subscriptions() const {
  QList<Profile> profiles = m_state.profiles.peek();
  profiles.removeIf([](const Profile& profile) { return profile.url.isEmpty(); });
  return profiles;
}

Future<void> ProfilesActions::updateAllProfilesNow() {
  // Works on a copy, as the list may change during each wait. A profile deleted before its turn
  // gives false without a download.
  const QList<Profile> profiles = subscriptions();
  // One deleted meanwhile is left out.
  for (const Profile& profile : profiles) AWAIT(refreshAndApply(profile.id));
  co_return {};
}

Future<void> ProfilesActions::updateProfiles(bool force) {
  // One snapshot of the settings rules the whole run, even if the user changes them during the
  // downloads.
  const AppSettingProps settings = m_state.appSetting.peek();
  const std::chrono::hours interval(settings.subscriptionUpdateIntervalHours);
  const QList<Profile> profiles = subscriptions();
  RemoteUpdateResult result;
  for (const Profile& profile : profiles) {
    if (!force && !isUpdateDue(interval, profile.lastUpdateDate)) continue;
    const Result<bool> refreshed = AWAIT_RESULT(refreshAndApply(profile.id));
    // One deleted before its content was stored was neither updated nor failed.
    if (!refreshed) {
      result.count(Fail(refreshed.error()));
    } else if (*refreshed) {
      result.count({});
    }
  }
  if (settings.subscriptionRemind) showUpdateResult(m_notices, result);
  // A run in which no subscription got new content starts no delay test.
  if (settings.subscriptionSortByPing && result.updated > 0) m_services.testAllProxyDelays();
  if (result.error) co_return Fail(*result.error);
  co_return {};
}

Future<void> ProfilesActions::autoUpdateProfiles() {
  if (m_state.appSetting.peek().subscriptionBackgroundUpdate) {
    // The result is dropped because the caller wants no failure; the notice inside updateProfiles
    // still reports it if that setting is on.
    std::ignore = AWAIT_RESULT(updateProfiles());
    co_return {};
  }
  const QList<Profile> profiles = subscriptions();
  for (const Profile& profile : profiles) {
    if (!profile.autoUpdate || !isUpdateDue(profile.autoUpdateDuration, profile.lastUpdateDate)) {
      continue;
    }
    const Result<bool> updated = AWAIT_RESULT(refreshAndApply(profile.id));
    if (!updated) printLog(toQString(updated.error()), LogLevel::warning);
  }
  co_return {};
}

}  // namespace kestrune::app
