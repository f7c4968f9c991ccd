/*
 * Queues the database work of the public calls as jobs for one worker. `run` opens and upgrades
 * the file for the first job that needs it, then hands the same connection to each later one, or
 * the same error if that failed. Jobs that write several rows do so inside a transaction, so a
 * step that fails through TRY undoes the ones before it. Times of profiles are UTC in the file and
 * local in memory, converted by the read and write helpers at the top.
 */
#include "app/database/app_database.h"

#include <algorithm>

#include "app/database/order_keys.h"
#include "app/database/schema.h"
#include "app/database/tables.h"
#include "platform/files.h"

namespace kestrune::app {
namespace {

// The order belongs to the link, not to the rule, so a rule comes back once for each link that
// matches, with that link's place. Callers append their WHERE straight after it, which needs the
// space at the end.
constexpr char kLinkedRules[] =
    R"(SELECT rules.*, link."order" FROM rules JOIN profile_rule_mapping link ON link.rule_id = rules.id )";

Result<QList<Profile>> readProfiles(SqlConnection& db) {
  QList<Profile> profiles = TRY(selectRecords<Profile>(
      db, kProfilesTable, R"(SELECT * FROM profiles ORDER BY "order" NULLS LAST, id)"));
  for (Profile& profile : profiles) {
    if (profile.lastUpdateDate) profile.lastUpdateDate = profile.lastUpdateDate->toLocalTime();
  }
  return profiles;
}

Value storedForm(Profile profile) {
  // A local time is ambiguous in the hour that the clocks go back.
  if (profile.lastUpdateDate) profile.lastUpdateDate = profile.lastUpdateDate->toUTC();
  return Encode(profile);
}

// Given what its row was read as, the fields that are unchanged keep what the row holds, so that a
// value that this build couldn't read, as an overwrite type of a later release, outlives a change
// of another field.
Status writeProfile(SqlConnection& db, const Profile& profile, const Profile* readAs = nullptr) {
  return kProfilesTable.upsert(db, storedForm(profile),
                               readAs != nullptr ? storedForm(*readAs) : Value());
}

// Foreign keys are not enforced, so the cascade is ours.
Status deleteProfile(SqlConnection& db, qint64 id) {
  // The rules themselves stay, as other links may use them. Links that all profiles share have a
  // NULL profile_id, which `=` never matches, so they stay too.
  TRY(db.execute("DELETE FROM profile_rule_mapping WHERE profile_id = ?", {id}));
  TRY(db.execute("DELETE FROM proxy_groups WHERE profile_id = ?", {id}));
  return db.execute("DELETE FROM profiles WHERE id = ?", {id});
}

// The profile's own first, then the shared ones that it has not switched off.
Result<QList<Rule>> readAddedRules(SqlConnection& db, qint64 profileId) {
  // `link.profile_id IS NULL` is 0 for the profile's own rules and 1 for shared ones, which puts
  // its own first; the order keys decide within each group.
  return selectRecords<Rule>(db, kRulesTable, std::string(kLinkedRules) + R"(
      WHERE (link.profile_id IS NULL OR (link.profile_id = ?1 AND link.scene = 'added'))
        AND rules.id NOT IN (SELECT rule_id FROM profile_rule_mapping
                             WHERE profile_id = ?1 AND scene = 'disabled')
      ORDER BY link.profile_id IS NULL, link."order")",
                             {profileId});
}

Result<SetupState> withOverwrites(SqlConnection& db, SetupState setup,
                                  std::optional<qint64> scriptId) {
  // Needs a profile id; buildSetupState answers by itself when there is none.
  const qint64 id = *setup.profileId;
  if (setup.overwriteType == OverwriteType::standard) {
    setup.addedRules = TRY(readAddedRules(db, id));
  } else if (setup.overwriteType == OverwriteType::custom) {
    const std::string custom =
        R"(WHERE link.profile_id = ? AND link.scene = 'custom' ORDER BY link."order")";
    setup.rules = TRY(selectRecords<Rule>(db, kRulesTable, kLinkedRules + custom, {id}));
    setup.proxyGroups = TRY(selectRecords<ProxyGroup>(
        db, kProxyGroupsTable,
        R"(SELECT * FROM proxy_groups WHERE profile_id = ? ORDER BY "order" NULLS LAST)", {id}));
  } else if (scriptId) {
    // An id whose script is gone is no error: the set-up goes on without a script.
    const QList<Script> found = TRY(selectRecords<Script>(
        db, kScriptsTable, "SELECT * FROM scripts WHERE id = ?", {*scriptId}));
    if (!found.isEmpty()) setup.script = found.first();
  }
  return setup;
}

template <typename R>
Status replaceRows(SqlConnection& db, const Table& table, const QList<R>& records) {
  // To be called inside a transaction: the table is emptied first, and a record that then failed
  // would leave it half filled.
  TRY(db.execute(fmt::format("DELETE FROM {}", table.name)));
  for (const R& record : records) TRY(table.upsert(db, Encode(record)));
  return {};
}

Status writeContent(SqlConnection& db, DatabaseContent content) {
  for (const Profile& profile : content.profiles) TRY(writeProfile(db, profile));
  TRY(replaceRows(db, kScriptsTable, content.scripts));
  TRY(replaceRows(db, kRulesTable, content.rules));
  TRY(replaceLinks(db, content.links));
  // Whatever order the groups came with is replaced by fresh rising keys, so that sorting by
  // "order" gives them back in the sequence of the list.
  const QStringList keys = generateOrderKeys(content.proxyGroups.size());
  for (qsizetype i = 0; i < keys.size(); ++i) content.proxyGroups[i].order = keys[i];
  return replaceRows(db, kProxyGroupsTable, content.proxyGroups);
}

// The folder must exist before the file can be opened, and the file before its access can be
// restricted. A failed upgrade returns here, so no job ever gets a connection with an older
// schema.
Result<SqlConnection> openAndUpgrade(const std::filesystem::path& path) {
  TRY(platform::MakeFolders(path.parent_path()));
  SqlConnection db = TRY(SqlConnection::open(path));
  TRY(upgradeSchema(db));
  TRY(platform::RestrictToOwner(path));
  return db;
}

}  // namespace

// Only the worker touches this.
struct AppDatabase::File {
  std::filesystem::path path;
  std::optional<Result<SqlConnection>> opened;  // a failure stays for the rest of the run
};

template <typename Job>
auto AppDatabase::run(Job job) {
  using Outcome = std::invoke_result_t<Job&, SqlConnection&>;
  // The bare pointer holds because m_worker is declared after m_file and is therefore destroyed
  // first. The return type is spelled out since the two branches differ: the job's own result, or
  // an error that converts to it.
  return m_worker.run([file = m_file.get(), job = std::move(job)]() -> Outcome {
    if (!file->opened) file->opened = openAndUpgrade(file->path);
    Result<SqlConnection>& db = *file->opened;
    return db ? job(*db) : Fail(db.error());
  });
}

AppDatabase::AppDatabase(const QString& path)
    : m_file(std::make_unique<File>(File{toPath(path)})) {}

// Defined here because the header only declares File, and unique_ptr needs the whole type to
// delete it.
AppDatabase::~AppDatabase() = default;

Future<QList<Profile>> AppDatabase::selectProfiles() { return run(&readProfiles); }

Future<QList<Script>> AppDatabase::selectScripts() {
  return run([](SqlConnection& db) {
    return selectRecords<Script>(db, kScriptsTable, "SELECT * FROM scripts");
  });
}

Future<SetupState> AppDatabase::buildSetupState(const AppState& state,
                                                std::optional<qint64> profileId) {
  const Profile profile = state.profile(profileId).value_or(Profile());
  // The state belongs to the UI thread, so all that is needed from it is copied before the job is
  // queued.
  SetupState setup{.profileId = profileId,
                   .overwriteType = profile.overwriteType,
                   .overrideDns = state.overrideDns.get(),
                   .dns = state.patchDrovakConfig->dns};
  if (profile.lastUpdateDate)
    setup.profileLastUpdateDate = profile.lastUpdateDate->toMSecsSinceEpoch();
  if (!profileId) return readyFuture(setup);
  return run([setup, scriptId = profile.scriptId](SqlConnection& db) {
    return withOverwrites(db, setup, scriptId);
  });
}

Future<void> AppDatabase::replaceProfiles(const QList<Profile>& profiles) {
  return run([profiles](SqlConnection& db) {
    return db.transaction([&]() -> Status {
      // Compared with what the file holds now, read in the same transaction. Equal profiles aren't
      // written at all, and a changed one is passed along with its stored reading so that
      // writeProfile can tell which fields changed.
      const QList<Profile> stored = TRY(readProfiles(db));
      for (const Profile& profile : profiles) {
        if (stored.contains(profile)) continue;
        const auto was = std::ranges::find(stored, profile.id, &Profile::id);
        TRY(writeProfile(db, profile, was != stored.end() ? &*was : nullptr));
      }
      for (const Profile& old : stored) {
        if (std::ranges::count(profiles, old.id, &Profile::id) == 0) TRY(deleteProfile(db, old.id));
      }
      return {};
    });
  });
}

Future<void> AppDatabase::importAll(const DatabaseContent& content) {
  // Empty content would otherwise pass through replaceRows as a plain deletion of every script,
  // rule and group.
  if (content.profiles.isEmpty() && content.scripts.isEmpty() && content.rules.isEmpty() &&
      content.links.isEmpty()) {
    return {};
  }
  return run([content](SqlConnection& db) {
    return db.transaction([&] { return writeContent(db, content); });
  });
}

Future<void> AppDatabase::close() {
  // Goes to the worker directly, as `run` would open the file just to close it. Replacing `opened`
  // destroys the connection, and leaves an error that every later job finds.
  return m_worker.run(
      [file = m_file.get()] { file->opened.emplace(Fail("the database is closed")); });
}

}  // namespace kestrune::app
