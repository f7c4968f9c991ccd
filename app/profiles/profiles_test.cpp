/*
 * Runs the real profile and configuration actions on a database and files in a temporary folder,
 * with only the network and the core scripted. A test sets the bodies that URLs answer with, then
 * uses duringDownload or slowToCheck to slip an edit or a deletion into a chosen wait. It judges
 * the result by the stored profiles, the text of their files and the messages in `shown`. Many
 * tests rely on the slow check taking 100 ms while they act after about 20 ms.
 */
#include <QTemporaryDir>

#include "app/config_compile/setup_params.h"
#include "app/config_compile/store_file.h"
#include "app/l10n/app_strings.h"
#include "app/profiles/clipboard_watcher.h"
#include "app/profiles/config_actions.h"
#include "app/state/qt_text.h"
#include "base/yaml.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::await;
using test::ErrorText;
using test::Must;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// A network of fixed answers, and a core that refuses the word "hostile".
class ScriptedServices : public ProfileServices {
 public:
  // Goes through download, so subscription requests are recorded and can trigger duringDownload as
  // well. The header gives a total of 9, which a test finds again in the stored profile.
  Future<SubscriptionResponse> downloadSubscription(const Profile& profile) override {
    return download(profile.url).then(&context, [](const QByteArray& body) {
      return SubscriptionResponse{body, "total=9"};
    });
  }
  Future<QByteArray> download(const QString& url) override {
    requested.append(url);
    // The hook is emptied before it is called, so it runs for one download only, even if it starts
    // another itself.
    if (duringDownload) std::exchange(duringDownload, {})();
    // The lookup ignores case, so keys in `bodies` must be lower-case; `requested` keeps the URL
    // as it was asked for.
    if (!bodies.contains(url.toLower())) return Fail("Request failed (HTTP 404)");
    return readyFuture(bodies.value(url.toLower()));
  }
  Future<QString> validateConfig(const QString& path) override {
    const QString text = Must(readTextFile(path));
    // At 60 characters the complaint is over the toast limit of 48, which makes an import show the
    // general message instead.
    const QString complaint = text.contains(u"hostile") ? QString(60, u'!') : QString();
    if (slowToCheck.isEmpty() || !text.contains(slowToCheck)) return readyFuture(complaint);
    // The answer arrives 100 ms late, and during that time the test can change the profile or
    // start other work.
    return delay(std::chrono::milliseconds(100)).then(&context, [complaint] { return complaint; });
  }
  // Fails in every test, so each deletion here also shows that a profile can be removed while the
  // core is down.
  Future<QString> clearEffect(qint64) override { return Fail("the core is down"); }
  void applyProfileDebounced(bool) override { ++applies; }
  void testAllProxyDelays() override { ++delayTests; }

  QObject context;
  QHash<QString, QByteArray> bodies{{"http://h/a", "socks://a:1#one\nsocks://b:1#two"},
                                    {"http://h/b", "proxies: [{name: three}]"}};
  std::function<void()> duringDownload;
  QString slowToCheck;  // the core takes its time over a profile that holds this
  QStringList requested;
  int applies = 0;
  int delayTests = 0;
};

class Profiles : public testing::Test {
 protected:
  // Messages of imports and of notices land in one list, in the order in which they were sent.
  Profiles() {
    state.init.set(true);
    QObject::connect(&profiles, &ProfilesActions::importFinished,
                     [this](bool, const QString& message) { shown.append(message); });
    QObject::connect(&notices, &Notices::desktopNotification,
                     [this](const QString& message) { shown.append(message); });
  }

  qint64 add(const QString& url) {
    Must(await(profiles.addSubscription(url)));
    // A new profile stands first in the list, so its id is found there right after the import.
    return state.profiles->first().id;
  }
  std::string fileOf(qint64 id) {
    return readTextFile(paths.profileFilePath(id)).value_or("<none>").toStdString();
  }
  std::string serverNames(qint64 id) {
    QStringList names;
    const Value config = Must(ParseYaml(fileOf(id)));
    for (const Value& proxy : config["proxies"].AsList()) names << textOf(proxy["name"]);
    return names.join(' ').toStdString();
  }

  // Members are built from top to bottom and destroyed in reverse, so the folder outlives the
  // database in it, and the services outlive the actions that refer to them.
  QTemporaryDir folder;
  AppPaths paths{folder.path(), folder.filePath("temp"), {}, {}, {}};
  AppState state;
  AppDatabase database{paths.databaseFilePath()};
  ProfileList list{state, database};
  Notices notices;
  ScriptedServices services;
  ProfilesActions profiles{state, list, paths, notices, services};
  ConfigActions configs{state, paths, notices, services};
  QStringList shown;
};

TEST_F(Profiles, ImportingTheSameUrlAgainRenewsItsProfile) {
  ImportOptions options;
  options.label = "Work";
  options.maximum = 3;
  ASSERT_OK(await(profiles.importSubscriptionUrl("http://h/a", options)));
  const Profile first = state.currentProfile.get().value();
  EXPECT_EQ(first.subscriptionInfo.value().total, 9);

  services.bodies["http://h/a"] = "socks://c:1#new";
  ASSERT_OK(await(profiles.importLink(" HTTP://H/a ")));
  ASSERT_EQ(state.profiles->size(), 1);
  EXPECT_EQ(state.profiles->first().label, "Work");
  EXPECT_EQ(state.profiles->first().maximum, 3);
  EXPECT_THAT(fileOf(first.id), HasSubstr("new"));
  // The first import selected the profile after the point where a current one is applied, so only
  // the second import counts.
  EXPECT_EQ(services.applies, 1);
  EXPECT_THAT(shown, ElementsAre("Added", "Added"));
}

TEST_F(Profiles, ABadAnswerLeavesTheWorkingProfileAsItWas) {
  const qint64 id = add("http://h/a");
  const Profile before = state.profiles->first();
  const std::string content = fileOf(id);
  // The four bodies fail at different steps: nothing at all, text without servers, YAML that is
  // cut off, and a list that decodes well but is refused by the core.
  for (const char* body :
       {"", "<html>Expired</html>", "proxies: [{name: cut", "socks://hostile:1"}) {
    services.bodies["http://h/a"] = body;
    EXPECT_FALSE(await(profiles.updateProfileSubscription(id))) << body;
  }
  EXPECT_FALSE(await(profiles.importSubscriptionUrl("http://h/a")));
  EXPECT_FALSE(await(profiles.importSubscriptionUrl("http://h/missing")));
  // The body is still the hostile one, whose complaint is too long for a toast. The text for the
  // missing URL has 25 characters and is shown in full.
  EXPECT_THAT(shown, ElementsAre("Add failed", "Request failed (HTTP 404)"));
  EXPECT_EQ(state.profiles.get(), QList{before});
  EXPECT_EQ(fileOf(id), content);
  EXPECT_FALSE(state.isUpdating(profileUpdateKey(id)));
  // Nobody waits for the removal of the temporary files, so the folder may need a moment to become
  // empty.
  EXPECT_TRUE(test::eventually([&] { return QDir(paths.temporary).isEmpty(); }));
}

TEST_F(Profiles, ADownloadRespectsWhatHappenedMeanwhile) {
  const qint64 id = add("http://h/a");
  const qint64 other = add("http://h/b");
  // The label changes after the update has read the profile, so saving that older copy would lose
  // the edit.
  services.duringDownload = [&] { list.updateProfile(id, [](Profile& p) { p.label = "edited"; }); };
  ASSERT_OK(await(profiles.updateProfileSubscription(id)));
  EXPECT_EQ(state.profile(id)->label, "edited");

  // One deleted during its update is not said to be updated, and holds up no other.
  Future<void> deleted;
  services.duringDownload = [&] { deleted = profiles.deleteProfile(id); };
  EXPECT_EQ(ErrorText(await(profiles.updateProfileSubscription(id))),
            AppStrings::profileNoLongerExists().toStdString());
  ASSERT_OK(await(deleted));
  EXPECT_FALSE(state.profile(id));
  EXPECT_EQ(fileOf(id), "<none>");
  // The deleted profile was the current one, and the only one left takes its place.
  EXPECT_EQ(state.currentProfileId.get(), other);

  const qint64 last = add("http://h/a");
  services.requested.clear();
  services.duringDownload = [&] { deleted = profiles.deleteProfile(last); };
  ASSERT_OK(await(profiles.updateAllProfilesNow()));
  ASSERT_OK(await(deleted));
  // The newest profile comes first. Its deletion during the download doesn't keep the second from
  // being requested.
  EXPECT_THAT(services.requested, ElementsAre("http://h/a", "http://h/b"));
}

TEST_F(Profiles, UpdatesGoByTheCommonIntervalOrEachProfilesOwn) {
  const qint64 a = add("http://h/a"), b = add("http://h/b");
  const auto requestsAfter = [&](int hours) {
    for (const qint64 id : {a, b}) {
      list.updateProfile(id, [&](Profile& profile) {
        profile.lastUpdateDate = QDateTime::currentDateTime().addSecs(-3600 * hours);
        // Only the first profile has its own updates switched on, so the other must stay silent
        // however old it is.
        profile.autoUpdate = id == a;
      });
    }
    services.requested.clear();
    Must(await(profiles.autoUpdateProfiles()));
    return services.requested;
  };
  // In this mode the profile's own interval counts: 13 hours are too few for it, 25 are enough.
  EXPECT_THAT(requestsAfter(13), ElementsAre());
  EXPECT_THAT(requestsAfter(25), ElementsAre("http://h/a"));

  state.appSetting.update([](AppSettingProps& settings) {
    settings.subscriptionBackgroundUpdate = settings.subscriptionRemind = true;
    settings.subscriptionSortByPing = true;
  });
  services.bodies.remove("http://h/b");
  // Now the common interval rules, 13 hours are enough, and the switch of each profile no longer
  // matters. The missing b is asked first, and its failure must not stop a.
  EXPECT_THAT(requestsAfter(13), ElementsAre("http://h/b", "http://h/a"));
  EXPECT_THAT(shown, ElementsAre("Request failed (HTTP 404)"));
  // One update out of two succeeded, which is enough for a delay test, and a single one.
  EXPECT_EQ(services.delayTests, 1);
}

// The timer's update may start while the user's of the same profile runs: the profile shows as
// updating until the last of them ends, so that no third one is started meanwhile.
TEST_F(Profiles, AProfileUpdatedTwiceAtOnceIsUpdatingUntilBothEnd) {
  const qint64 id = add("http://h/a");
  services.slowToCheck = "one";
  const Future<void> first = profiles.updateProfileSubscription(id);
  // Gives the first update time to download its body and reach the slow check before the body is
  // replaced.
  Must(await(delay(std::chrono::milliseconds(20))));
  services.bodies["http://h/a"] = "socks://c:1#other";
  ASSERT_OK(await(profiles.updateProfiles(true)));
  // The second update had other content and passed the check at once. Its end lowers the count
  // from 2 to 1, so the mark must stay until the first is done.
  EXPECT_TRUE(state.isUpdating(profileUpdateKey(id)));
  ASSERT_OK(await(first));
  EXPECT_FALSE(state.isUpdating(profileUpdateKey(id)));
}

// A subscription that the user deletes while its update runs, as its content comes or as it waits
// for its file behind a change of its servers, was not updated: nothing says so, no delay test
// follows, and nothing of it is left.
TEST_F(Profiles, ASubscriptionDeletedDuringItsUpdateIsNotCountedAsUpdated) {
  state.appSetting.update([](AppSettingProps& settings) {
    settings.subscriptionRemind = settings.subscriptionSortByPing = true;
  });
  for (const bool behindAChange : {false, true}) {
    SCOPED_TRACE(behindAChange);
    const qint64 id = add("http://h/a");
    shown.clear();
    services.delayTests = 0;
    Future<void> deleted, renamed;
    if (behindAChange) {
      services.slowToCheck = "first";
      // The renamed content holds "first", so its check is slow and keeps the file lock. The
      // update's own content doesn't, so it passes quickly and then waits for that lock.
      renamed = profiles.replaceNodeInProfile(id, "one", {{"name", "first"}});
      // After 20 ms the update is expected to be waiting for the file, and the deletion joins the
      // queue behind it.
      delay(std::chrono::milliseconds(20)).then(&services.context, [&] {
        deleted = profiles.deleteProfile(id);
      });
    } else {
      services.duringDownload = [&] { deleted = profiles.deleteProfile(id); };
    }
    ASSERT_OK(await(profiles.updateProfiles(true)));
    ASSERT_OK(await(deleted));
    // In the second round this edit fails because its profile is gone, in the first it never ran;
    // either outcome is fine here.
    std::ignore = await(renamed);
    EXPECT_THAT(shown, ElementsAre());
    EXPECT_EQ(services.delayTests, 0);
    EXPECT_TRUE(state.profiles->isEmpty());
    EXPECT_EQ(fileOf(id), "<none>");
  }
}

TEST_F(Profiles, ServersAreRenamedAndRemovedInPlace) {
  const qint64 id = add("http://h/a");
  list.updateProfile(id, [](Profile& profile) { profile.selectedMap = {{"GLOBAL", "one"}}; });
  // The core refuses the new name, so the server must still be called "one" for the next line to
  // find it.
  EXPECT_FALSE(await(profiles.replaceNodeInProfile(id, "one", {{"name", "hostile"}})));
  ASSERT_OK(await(profiles.replaceNodeInProfile(id, "one", {{"name", "first"}})));
  // The choice in GLOBAL has followed the server to its new name and hasn't been left pointing at
  // "one".
  EXPECT_EQ(buildSetupParams(state).selectedMap,
            (SelectedMap{{"GLOBAL", "first"}, {"PROXY", "first"}, {"Proxy", "first"}}));

  ASSERT_OK(await(profiles.removeNodesFromProfile(id, {"two"})));
  EXPECT_EQ(ErrorText(await(profiles.removeNodesFromProfile(id, {"first"}, true))),
            "Configurations in use cannot be deleted.");
  // The refusal came before any write, so the last server is still in the file.
  EXPECT_EQ(fileOf(id), "proxies:\n  - name: first\n");
  // Without the flag, losing the last server deletes the whole profile, and with none left nothing
  // is current.
  ASSERT_OK(await(profiles.removeNodesFromProfile(id, {"first"})));
  EXPECT_FALSE(state.currentProfileId.get());
}

// An edit of a profile that is deleted before it is saved, or of a server while the core checks
// the change, says that the profile is gone rather than that it was saved; servers removed from it
// are gone all the same.
TEST_F(Profiles, AnEditOfAProfileDeletedMeanwhileSaysThatItIsGone) {
  const std::string gone = AppStrings::profileNoLongerExists().toStdString();
  const qint64 subscription = add("http://h/a");
  ASSERT_OK(await(profiles.deleteProfile(subscription)));
  EXPECT_EQ(ErrorText(await(profiles.updateProfileAndApply(
                subscription, [](Profile& profile) { profile.label = "edited"; }))),
            gone);

  for (const bool removal : {false, true}) {
    SCOPED_TRACE(removal);
    const qint64 id = add("http://h/a");
    // What the change leaves, which the core takes its time over.
    services.slowToCheck = removal ? "one" : "first";
    const Future<void> change = removal
                                    ? profiles.removeNodesFromProfile(id, {"two"})
                                    : profiles.replaceNodeInProfile(id, "one", {{"name", "first"}});
    ASSERT_OK(await(delay(std::chrono::milliseconds(20))));
    ASSERT_OK(await(profiles.deleteProfile(id)));
    // The two kinds of change end differently: removed servers are gone with the profile, whereas
    // a rename that was never saved has to say so.
    EXPECT_EQ(ErrorText(await(change)), removal ? "<ok>" : gone);
    EXPECT_TRUE(state.profiles->isEmpty());
    EXPECT_EQ(fileOf(id), "<none>");
  }
}

TEST_F(Profiles, ChangesMadeWhileOthersAreCheckedAreAllKept) {
  services.bodies["http://h/c"] = "socks://a:1#one\nsocks://b:1#two\nsocks://c:1#three";
  const qint64 id = add("http://h/c");
  // Both changes start before either has finished. If they read the file at the same time, the
  // second write would bring "one" back or undo the new name; in turn they leave "second three".
  const Future<void> removed = profiles.removeNodesFromProfile(id, {"one"});
  const Future<void> renamed = profiles.replaceNodeInProfile(id, "two", {{"name", "second"}});
  ASSERT_OK(await(removed));
  ASSERT_OK(await(renamed));
  EXPECT_EQ(serverNames(id), "second three");

  // An update that is ready while a change is still being checked lands after it.
  services.bodies["http://h/c"] = "socks://d:1#four\nsocks://e:1#five";
  services.slowToCheck = "second";
  Future<void> changed;
  // The removal starts during the download and so takes the file lock first. Its result still
  // holds "second", which makes its check slow while the update waits with its content.
  services.duringDownload = [&] { changed = profiles.removeNodesFromProfile(id, {"three"}); };
  ASSERT_OK(await(profiles.updateProfileSubscription(id)));
  ASSERT_OK(await(changed));
  // The update writes last and replaces the whole file, so nothing of the earlier list is left.
  EXPECT_EQ(serverNames(id), "four five");
}

TEST_F(Profiles, ANewServerJoinsTheLocalProfileOfItsName) {
  Must(await(profiles.addLocalProfile(" Home ", "socks://a:1#one\nsocks://b:1#two")));
  const qint64 id = state.profiles->first().id;
  // The link's name serves twice: it finds the profile " Home " despite the spaces, and it names
  // the server that is added.
  ASSERT_OK(await(profiles.importLink("socks://c:1#Home")));
  ASSERT_OK(await(profiles.importLink("socks://d:2#Home")));
  ASSERT_EQ(state.profiles->size(), 1);
  // The second link has the name of a server that is there already and replaces it, so host d is
  // in the file and host c is not.
  EXPECT_EQ(serverNames(id), "one two Home");
  EXPECT_THAT(fileOf(id), HasSubstr("server: d"));
  EXPECT_THAT(fileOf(id), Not(HasSubstr("server: c")));

  // A refused server leaves the profile as it was; another name gets a profile of its own.
  EXPECT_FALSE(await(profiles.importLink("socks://hostile:1#Home")));
  EXPECT_EQ(serverNames(id), "one two Home");
  ASSERT_OK(await(profiles.importLink("socks://e:1#Away")));
  ASSERT_EQ(state.profiles->size(), 2);
  for (const Profile& profile : state.profiles.get()) {
    EXPECT_EQ(serverNames(profile.id), profile.id == id ? "one two Home" : "Away");
  }
}

TEST_F(Profiles, AnImportIntoAProfileKeepsWhatChangedWhileItWasChecked) {
  Must(await(profiles.addLocalProfile("Home", "socks://a:1#one\nsocks://b:1#two")));
  const qint64 id = state.profiles->first().id;
  services.slowToCheck = "three";
  const Future<void> imported = profiles.addLocalProfile("Home", "socks://c:1#three");
  ASSERT_OK(await(delay(std::chrono::milliseconds(20))));
  // Falls into the 100 ms of the check. Saving the profile as it was when the import began would
  // drop this choice.
  list.updateProfile(id, [](Profile& profile) { profile.selectedMap = {{"GLOBAL", "three"}}; });
  ASSERT_OK(await(imported));
  ASSERT_EQ(state.profiles->size(), 1);
  EXPECT_EQ(serverNames(id), "three");
  EXPECT_EQ(state.profile(id)->selectedMap, (SelectedMap{{"GLOBAL", "three"}}));
}

TEST_F(Profiles, ASubscriptionImportedAgainKeepsWhatChangedWhileItWaitedForItsFile) {
  services.bodies["http://h/c"] = "socks://a:1#one\nsocks://b:1#two";
  const qint64 id = add("http://h/c");
  services.slowToCheck = "second";
  // Holds the file lock during its slow check, so the import that follows has its content ready
  // but can't write it yet.
  const Future<void> renamed = profiles.replaceNodeInProfile(id, "two", {{"name", "second"}});
  const Future<void> imported = profiles.addSubscription("http://h/c");
  ASSERT_OK(await(delay(std::chrono::milliseconds(20))));
  // The import names no label, so it must keep the one set here, although it merged its options
  // before this edit.
  list.updateProfile(id, [](Profile& profile) { profile.label = "edited"; });
  ASSERT_OK(await(renamed));
  ASSERT_OK(await(imported));
  ASSERT_EQ(state.profiles->size(), 1);
  EXPECT_EQ(state.profile(id)->label, "edited");
  // The import's file lands after the rename and replaces it, hence "two" and not "second".
  EXPECT_EQ(serverNames(id), "one two");
}

// Whether its content is still being checked or waits behind a change of its servers, an import
// into a profile that the user deletes meanwhile brings back neither the profile nor its file.
TEST_F(Profiles, AProfileDeletedWhileItsImportWaitsStaysDeleted) {
  services.bodies["http://h/c"] = "socks://a:1#one\nsocks://b:1#two";
  const qint64 subscription = add("http://h/c");
  Must(await(profiles.addLocalProfile("Home", "socks://a:1#one")));
  const qint64 local = state.profiles->first().id;
  Must(await(profiles.addLocalProfile("Away", "socks://a:1#one")));
  const qint64 servers = state.profiles->first().id;
  services.slowToCheck = "second";
  const Future<void> renamed =
      profiles.replaceNodeInProfile(subscription, "two", {{"name", "second"}});
  // The three wait at different points. The subscription has its content and waits for the lock
  // behind the rename; "Home" is held in its own slow check; "Away" needs the lock before it may
  // merge, as one lock serves every profile.
  const Future<void> imports[] = {
      profiles.importSubscriptionUrl("http://h/c"),
      profiles.importLocalProfile("Home", "socks://c:1#second"),
      profiles.importLocalServers("Away", "proxies: [{name: second, server: d, port: 1}]")};
  ASSERT_OK(await(delay(std::chrono::milliseconds(20))));
  // All three are deleted before the rename ends, so each import finds its profile missing when
  // its wait is over.
  const Future<void> deletions[] = {profiles.deleteProfile(subscription),
                                    profiles.deleteProfile(local), profiles.deleteProfile(servers)};
  for (const Future<void>& deleted : deletions) ASSERT_OK(await(deleted));
  EXPECT_EQ(ErrorText(await(renamed)), AppStrings::profileNoLongerExists().toStdString());
  const QString why = AppStrings::profileDeletedDuringImport();
  for (const Future<void>& imported : imports) {
    EXPECT_EQ(ErrorText(await(imported)), why.toStdString());
  }
  EXPECT_TRUE(state.profiles->isEmpty());
  for (const qint64 id : {subscription, local, servers}) EXPECT_EQ(fileOf(id), "<none>");
  // The text is short enough for a toast, so it appears as it is, once for each import.
  EXPECT_THAT(shown, ElementsAre(why, why, why));
}

// So does a subscription that the user deletes while the core checks what its import downloaded:
// the import does not bring it back as a new one.
TEST_F(Profiles, ASubscriptionDeletedWhileItsImportIsCheckedStaysDeleted) {
  const qint64 id = add("http://h/a");
  // Set after the first import, so only the second one is slowed down by the "two" in its body.
  services.slowToCheck = "two";
  const Future<void> imported = profiles.importSubscriptionUrl("http://h/a");
  ASSERT_OK(await(delay(std::chrono::milliseconds(20))));
  ASSERT_OK(await(profiles.deleteProfile(id)));
  const QString why = AppStrings::profileDeletedDuringImport();
  EXPECT_EQ(ErrorText(await(imported)), why.toStdString());
  // No profile has this URL any more, so a merge made now would create one with a new id; the
  // import has to stop before that.
  EXPECT_TRUE(state.profiles->isEmpty());
  EXPECT_THAT(shown, ElementsAre(why));
}

// So does a local profile that the user deletes just as a file imported into it has been written.
TEST_F(Profiles, ALocalProfileDeletedAsItsImportEndsStaysDeleted) {
  Must(await(profiles.addLocalProfile("Home", "socks://a:1#one")));
  const qint64 id = state.profiles->first().id;
  QObject user;
  Future<void> deleted;
  listen(
      &user, [&] { return state.isUpdating(profileUpdateKey(id)); },
      [&](bool updating) {
        // The mark falls once the new file has been written. The zero timer then starts the
        // deletion from the event loop, while the import still has its last steps before saving.
        if (!updating) QTimer::singleShot(0, &user, [&] { deleted = profiles.deleteProfile(id); });
      });
  const Future<void> imported = profiles.addLocalProfile("Home", "socks://b:1#two");
  EXPECT_EQ(ErrorText(await(imported)), AppStrings::profileDeletedDuringImport().toStdString());
  ASSERT_OK(await(deleted));
  EXPECT_TRUE(state.profiles->isEmpty());
  EXPECT_EQ(fileOf(id), "<none>");
}

// A new local profile whose name is another's but for spaces is no copy of that one: both stay.
TEST_F(Profiles, ANamesakeButForSpacesIsAProfileOfItsOwn) {
  // Without `overwrite` the second call doesn't look for a profile of that name, so both contents
  // are kept.
  Must(await(profiles.addLocalProfile(" Home ", "socks://a:1#one", false)));
  Must(await(profiles.addLocalProfile("Home", "socks://b:1#two", false)));
  ASSERT_OK(await(profiles.removeDuplicateProfiles()));
  ASSERT_EQ(state.profiles->size(), 2);
  const Profile newer = state.profiles->at(0), older = state.profiles->at(1);
  EXPECT_EQ(serverNames(older.id), "one");
  EXPECT_EQ(serverNames(newer.id), "two");
  // The labels now differ even without their spaces, so a later import by name can tell the two
  // profiles apart.
  EXPECT_NE(newer.label.trimmed(), older.label.trimmed());
}

TEST_F(Profiles, TheClipboardAsksOnceForEachLink) {
  ClipboardWatcher watcher(state, profiles);
  QString clipboard = "see socks://a:1#copied";
  int questions = 0;
  // The second function stands for the user, who accepts each question; the counter shows how
  // often one was asked.
  watcher.setPrompt(
      {[&] { return clipboard; }, [&](const QString&) { return readyFuture(++questions > 0); }});
  // The clipboard holds the same text both times, so the second pass must end without a question.
  for (int i = 0; i < 2; ++i) ASSERT_OK(await(watcher.checkClipboardForLink()));
  EXPECT_EQ(state.currentProfile.get().value().label, "copied");
  ASSERT_OK(await(watcher.checkClipboardForLink("http://h/a")));
  EXPECT_EQ(questions, 2);
  // An accepted subscription URL is kept for whoever takes it, and taking it empties the place.
  EXPECT_EQ(watcher.takeAcceptedClipboardLink(), "http://h/a");
  EXPECT_EQ(watcher.takeAcceptedClipboardLink(), "");
}

TEST_F(Profiles, RemoteModulesAndFilesUpdateOneByOne) {
  // The third round repeats the first URL, which must renew the module that is there: two remain,
  // not three.
  for (const char* url : {"http://h/a", "http://h/b", "http://h/a"}) {
    ASSERT_OK(await(configs.installModule(url)));
    ASSERT_OK(await(configs.importConfigFromUrl(url)));
  }
  // The blank answer for the first URL counts as a failure, while the second gets new content, so
  // each run reports one update and an error together.
  services.bodies = {{"http://h/a", " "}, {"http://h/b", "#!name=New"}};
  services.duringDownload = [&] {
    // Runs during the first download of the module update. The result for this module comes later
    // and must not switch it on again.
    configs.changeModules([](QList<ConfigModule>& modules) { modules[1].enabled = false; });
  };
  for (const auto update :
       {&ConfigActions::updateRemoteModules, &ConfigActions::updateRemoteConfigs}) {
    const RemoteUpdateResult result = Must(await((configs.*update)()));
    EXPECT_EQ(result.updated, 1);
    EXPECT_TRUE(result.error);
  }
  const QList<ConfigModule> modules = configs.modules().get();
  ASSERT_EQ(modules.size(), 2);
  // The failed update has left the old content in place.
  EXPECT_TRUE(modules[0].content.startsWith("socks"));
  EXPECT_EQ(modules[1].name, "New");
  EXPECT_FALSE(modules[1].enabled);
  EXPECT_EQ(Must(await(configs.readConfigText(configs.files()->files.at(2).id))), "#!name=New");
}

// A module that the user deletes while its update downloads was not updated, which the notice of a
// background update would say it was.
TEST_F(Profiles, AModuleDeletedDuringItsUpdateIsNotCountedAsUpdated) {
  ASSERT_OK(await(configs.installModule("http://h/a")));
  services.duringDownload = [&] {
    // The list is empty by the time the download ends, so there is no module to take the content,
    // and that is neither an update nor an error.
    configs.changeModules([](QList<ConfigModule>& modules) { modules.clear(); });
  };
  const RemoteUpdateResult result = Must(await(configs.updateRemoteModules()));
  EXPECT_EQ(result.updated, 0);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(configs.modules()->isEmpty());
}

// Nor did a configuration file that the user deletes while its update downloads fail to update,
// which the notice of a background update would say it did, naming the file's id.
TEST_F(Profiles, AConfigurationDeletedDuringItsUpdateIsNotCountedAsFailed) {
  ASSERT_OK(await(configs.importConfigFromUrl("http://h/a")));
  // The file imported last stands at the end of the list.
  const QString id = configs.files()->files.last().id;
  services.duringDownload = [&] { configs.deleteConfig(id); };
  const RemoteUpdateResult result = Must(await(configs.updateRemoteConfigs()));
  EXPECT_EQ(result.updated, 0);
  EXPECT_FALSE(result.error) << result.error->text();
  EXPECT_EQ(configs.files()->find(id), nullptr);
}

}  // namespace
}  // namespace kestrune::app
