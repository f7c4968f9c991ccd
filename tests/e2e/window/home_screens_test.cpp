// The home tab's pages on the real app.
#include <gtest/gtest.h>

#include <QBuffer>

#include "app/config_compile/profile_compile.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/hud.h"
#include "app/ui_kit/label.h"
#include "app/ui_kit/qr_code.h"
#include "app/ui_kit/sharing.h"
#include "app/window/tray.h"
#include "tests/support/http/http_server.h"
#include "tests/support/running_app/running_app.h"
#include "tests/support/servers.h"

namespace kestrune::test {
namespace {

using namespace app;

// The order is relied on: tests read the stored servers by index, so index 0 has to be "Japan 01".
// The names starting with J are also the ones served as trojan links, and their number, five, is
// what the count after a deletion starts from.
constexpr const char* kServers[] = {"Japan 01", "Japan 02", "Singapore 01", "Germany 01",
                                    "United States 01"};

// Answers any request alike, whatever its path or query, which lets a test add a second
// subscription under a different URL of the same provider and get servers with the same names.
void serveSubscription(http::Exchange& exchange) {
  std::string body;
  for (const char* name : kServers) {
    body += fmt::format("{}@127.0.0.1:9#{}\n",
                        name[0] == 'J' ? "trojan://secret" : "ss://YWVzLTEyOC1nY206cHc",
                        QUrl::toPercentEncoding(name).toStdString());
  }
  http::ResponseHead head;
  // Traffic figures in bytes: 2 GiB up and 23.5 GiB down, so 25.5 GiB used out of 200 GiB.
  head.headers.Set(
      "subscription-userinfo",
      "upload=2147483648; download=25232932864; total=214748364800; expire=1924992000");
  EXPECT_TRUE(exchange.Respond(head, body));
}

// Each test gets its own provider, app and window, and starts on a home screen that already lists
// one subscription. Tests drive the window by widget keys and then check the app's state or the
// stored profiles.
class HomeScreens : public testing::Test {
 protected:
  // The members are built before this body runs, so the first shot shows the app with no profile.
  // A constructor can't use the ASSERT macros, so a failure here is recorded but the test body
  // still runs.
  HomeScreens() {
    shoot("home_empty");
    EXPECT_TRUE(await(running.app().profiles.addSubscription(toQString(provider.Url()),
                                                             {.label = "My Subscription"})));
    id = state.profiles->value(0).id;
    // Both conditions are needed: the groups must belong to this profile and its servers must be
    // on screen. Without the wait a test could click a server that isn't listed yet.
    EXPECT_TRUE(eventually(
        [&] { return state.groupsProfileId.get() == id && window.has(node("Japan 01")); }));
  }

  // With id 7 this gives "node_7_Japan 01"; adding "_info" names the control that opens that
  // server's editor. The profile id keeps namesakes in different profiles apart.
  QString node(const char* name) const { return qformat("node_{}_{}", id, name); }
  QString entry() const { return qformat("entry_{}", id); }
  // Adds a local profile beside the subscription and gives its id.
  qint64 addLocalProfile(const QString& label, const QByteArray& content) {
    EXPECT_TRUE(await(running.app().profiles.addLocalProfile(label, content)));
    // Takes the end of the list where the subscription isn't, so it doesn't matter whether new
    // profiles go first or last. With [Down, Up, subscription] it gives Down, and with
    // [subscription, Up, Down] it gives Down too.
    return state.profiles->first().id == id ? state.profiles->last().id
                                            : state.profiles->first().id;
  }
  // Each of `names`, typed as the name of the group that the editor shows, is refused with `words`.
  void expectGroupNamesRefused(std::initializer_list<const char*> names, const char* words) {
    // The group editor must be open already. A refusal leaves it open, which is why the next name
    // can be typed straight away. Callers compare the number of stored groups afterwards, since
    // the message alone doesn't prove that nothing was saved.
    for (const char* name : names) {
      window.type("group_name", name);
      window.click("done");
      EXPECT_TRUE(window.sees(words)) << name;
    }
  }
  // Renames the first custom group in its editor, from the home screen.
  void renameTheFirstCustomGroup(const QString& name) {
    // Needs at least one custom group in the settings, as "group_0" is the row of the first one.
    window.click("home_routing");
    window.click("routing_groups");
    window.click("group_0");
    window.click("group_edit");
    window.type("group_name", name);
    window.click("done");
    // The wait matters because callers compare the settings right after this returns. A failed
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(eventually([&] { return state.appSetting->customGroups.at(0).name == name; }));
  }
  // Opens the Proxy Through page of a server of a local profile, at that profile's servers.
  void openProxyThrough(qint64 profileId, const char* server) {
    // Leaves the picker open, so the caller either chooses a way or checks which ones are offered.
    window.click(qformat("node_{}_{}_info", profileId, server));
    window.click("option_proxyThrough");
    window.click(qformat("profile_{}", profileId));
  }
  // Loads the servers anew on each call instead of taking them from the app's state, so a test can
  // poll it until a change has been stored.
  ValueList storedServers(qint64 profileId) {
    return loadProfileProxies(running.app().paths, profileId);
  }

  // The width of the columns that a control's painting covers.
  static int inkedWidth(QWidget& control) {
    // The image starts fully transparent, so any pixel with some alpha was painted by the control
    // or its children.
    QImage image(control.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, which would otherwise fill the image
    // and make every control look as wide as its box.
    control.render(&image, {}, {}, QWidget::DrawChildren);
    int left = image.width();
    int right = -1;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (qAlpha(image.pixel(x, y)) == 0) continue;
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    // Ink from column 3 to column 10 gives 8. If nothing was painted, left is still the image
    // width and right is -1, which comes out as minus the width, and the max turns it into 0.
    return std::max(0, right - left + 1);
  }

  // Does nothing unless the environment variable is set. With it set the HUD is removed first so
  // that it doesn't cover the picture, so a check for a HUD has to come before the shot or its
  // result would depend on the variable.
  void shoot(const QString& name) {
    if (qEnvironmentVariableIsEmpty("KESTRUNE_SCREENSHOTS")) return;
    removeCurrentHud();
    window.screenshot(name);
  }

  // Declared before the app, so it starts earlier and is destroyed later: the app never outlives
  // the server it fetches from.
  HttpServer provider{serveSubscription};
  RunningApp running;
  // These references are bound once, when the fixture is built, so they have to follow `running`.
  // After a restart a test should ask `running` for its state again, as the reordering test does.
  WindowDriver& window = running.window();
  AppState& state = running.state();
  qint64 id = 0;
};

// Takes one server typed by hand through its whole life, then shows that the subscription in use
// can't be removed from its editor.
TEST_F(HomeScreens, AServerIsAddedEditedSharedAndDeleted) {
  window.click("home_add");
  window.click("filter");
  shoot("editor_subscription");
  EXPECT_FALSE(window.find("save")->isEnabled());
  window.click("node_type");
  shoot("editor_types");
  window.click("type_vmess");
  // The IPv6 address, and the quotes in the name below, are values that need care when written as
  // YAML or put into a share link.
  window.type("field_address", "2001:db8::1");
  window.type("field_port", "443");
  window.type("field_userId", "b831381d-6324-4d53-ad4f-8cda48b30811");
  window.type("field_remarks", "Home \"lab\"");
  window.click("node_flag");
  shoot("editor_flags");
  window.click("flag_NL");
  window.click("option_proxyThrough");
  window.click(qformat("profile_{}", id));
  shoot("editor_proxy_through");
  window.click("cancel");
  window.click("option_tls");
  window.click("tls_enabled");
  window.type("tls_sni", "example.com");
  shoot("editor_tls");
  window.click("tls_fragments");
  shoot("editor_fragments");
  // Two steps back: from the fragments page to the TLS page, then to the editor.
  window.click("back");
  window.click("back");
  shoot("editor_vmess");
  window.click("save");
  ASSERT_TRUE(window.sees("Added"));

  const qint64 local = state.profiles->first().id;
  // The chosen flag becomes part of the name, set before the remarks with a space between, so it
  // belongs to the key as well.
  const QString key = qformat("node_{}_🇳🇱 Home \"lab\"", local);
  window.click(key + "_info");
  window.type("field_port", "8443");
  window.click("node_share");
  shoot("editor_share");
  window.click("share_qr");
  shoot("qr_code");
  window.click("back");
  window.click("save");
  // The editor closes once the save is through, so the stored servers are read only after this.
  ASSERT_TRUE(window.waitUntilGone("save"));
  const Value stored = storedServers(local).at(0);
  EXPECT_EQ(stored["port"].AsInt(), 8443);
  EXPECT_EQ(stored["servername"].AsString(), "example.com");

  // This was the only server of its local profile, so deleting it takes the whole profile away.
  window.rightClick(key);
  window.click("swipe_delete");
  EXPECT_TRUE(eventually([&] { return !state.profile(local); }));
  window.click(entry() + "_info");
  window.click("node_delete");
  EXPECT_TRUE(window.sees("Configurations in use cannot be deleted."));
}

TEST_F(HomeScreens, AServerThatGoesThroughAnotherCanGoDirectAgain) {
  const qint64 local = addLocalProfile(
      "Chain",
      "proxies:\n"
      "  - {name: hop, type: socks5, server: 127.0.0.1, port: 1}\n"
      "  - {name: edge, type: vmess, server: 127.0.0.1, port: 2, cipher: auto,\n"
      "     uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, dialer-proxy: hop}\n");
  // Makes sure that the chain was stored in the first place; otherwise the later check that the
  // key is gone would pass without proving anything.
  ASSERT_EQ(storedServers(local).at(1)["dialer-proxy"].AsString(), "hop");
  openProxyThrough(local, "edge");
  shoot("editor_proxy_through_chosen");
  window.click("picker_direct");
  window.click("save");
  ASSERT_TRUE(window.waitUntilGone("save"));
  // Going direct removes the key altogether instead of leaving it with an empty value.
  EXPECT_TRUE(eventually([&] { return !storedServers(local).at(1).Contains("dialer-proxy"); }));
  EXPECT_EQ(storedServers(local).at(1)["name"].AsString(), "edge");
}

// Two servers of one name in two profiles are two servers, each with a delay of its own.
TEST_F(HomeScreens, NamesakesOfTwoProfilesShowTheirOwnDelays) {
  // The doubled braces are the format string's way of writing literal ones; only the last pair
  // takes the port.
  const auto twin = [](int port) {
    return qformat("proxies: [{{name: Twin, type: socks5, server: 127.0.0.1, port: {}}}]", port)
        .toUtf8();
  };
  // The provider is listening on its port, so a TCP connection to Up succeeds and gives a time.
  // FreePort() gives Down a port with no server of the test behind it, so it ends in a timeout.
  // One delay shared by name would make both show the same.
  const QString up = qformat("node_{}_Twin", addLocalProfile("Up", twin(provider.port())));
  const QString down = qformat("node_{}_Twin", addLocalProfile("Down", twin(FreePort())));
  state.appSetting.field(&AppSettingProps::connectivityMethod).set(ConnectivityTestMethod::tcp);
  // A test measures the servers listed when it starts, and a profile's are listed once its file
  // has been read off the UI thread.
  window.find(up);
  window.find(down);
  window.click("home_connectivity");
  EXPECT_TRUE(eventually([&] {
    return window.detail(up).endsWith("ms") && window.detail(down).endsWith("Timeout");
  })) << window.detail(up).toStdString()
      << " / " << window.detail(down).toStdString();
  shoot("home_namesakes");
}

// The engine refuses the whole configuration for a server that its own chain leads back to.
TEST_F(HomeScreens, AServerIsNotOfferedAWayThroughOneThatGoesThroughIt) {
  // The middle server dials through entry and exit dials through middle, so sending entry through
  // either would close a circle. The case of exit shows that the whole chain is followed, not just
  // its first step.
  const qint64 local = addLocalProfile(
      "Loop",
      "proxies:\n"
      "  - {name: entry, type: vmess, server: 127.0.0.1, port: 1, cipher: auto,\n"
      "     uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0}\n"
      "  - {name: middle, type: socks5, server: 127.0.0.1, port: 2, dialer-proxy: entry}\n"
      "  - {name: exit, type: socks5, server: 127.0.0.1, port: 3, dialer-proxy: middle}\n"
      "  - {name: other, type: socks5, server: 127.0.0.1, port: 4}\n");
  openProxyThrough(local, "entry");
  const QString offered = qformat("profile_{}_", local);
  // Finding the permitted server first shows that the list has loaded, so the absences checked
  // below aren't those of an empty page.
  window.find(offered + "other");
  shoot("editor_proxy_through_loop");
  for (const char* looping : {"entry", "middle", "exit"})
    EXPECT_FALSE(window.has(offered + looping)) << looping;
}

TEST_F(HomeScreens, AServerIsNotSavedAsATypeThatTheEditorCannotWrite) {
  window.click(node("Japan 01") + "_info");
  window.click("node_type");
  window.click("type_relay");
  window.type("field_password", "other");
  window.click("save");
  EXPECT_TRUE(window.sees("Saving this type is not supported yet."));
  // The password that came with the trojan link is still there, so the refused save wrote nothing.
  EXPECT_EQ(storedServers(id).at(0)["password"].AsString(), "secret");
}

// Only address, port and password are filled in; the rest stays as the editor sets it. Applying
// the profile then shows whether the core accepts those values.
TEST_F(HomeScreens, ANewShadowsocksRServerIsOneThatTheCoreTakes) {
  window.click("home_add");
  window.click("node_type");
  window.click("type_shadowsocksR");
  window.type("field_address", "127.0.0.1");
  window.type("field_port", "1");
  window.type("field_password", "p");
  window.click("save");
  ASSERT_TRUE(window.sees("Added"));
  const qint64 local = state.profiles->first().id;
  // No remarks were typed, so the server is named after its type and address.
  window.click(qformat("node_{}_ShadowsocksR 127.0.0.1", local));
  // The apply below works on the current profile, so without this wait it could test the
  // subscription instead.
  ASSERT_TRUE(eventually([&] { return state.currentProfileId.get() == local; }));
  EXPECT_TRUE(await(running.app().setup.applyProfileNow({.force = true, .quiet = true})));
}

// Covers a text refused as no URL and a proper URL whose server answers 404. In the second case
// the field must still hold the URL, so that it can be corrected or tried again.
TEST_F(HomeScreens, AFailedImportKeepsWhatWasTyped) {
  const HttpServer broken(
      [](http::Exchange& exchange) { EXPECT_TRUE(exchange.Respond({.status = 404}, "")); });
  window.click("home_add");
  window.type("field_url", "no url");
  window.click("save");
  EXPECT_TRUE(window.sees("must be a url"));
  window.type("field_url", toQString(broken.Url()));
  window.click("save");
  EXPECT_TRUE(window.sees("404"));
  EXPECT_EQ(window.text("field_url"), toQString(broken.Url()));
}

TEST_F(HomeScreens, AnImportedFileTakesThePlaceOfTheLocalProfileOfItsNameOnlyWhenAsked) {
  const qint64 local =
      addLocalProfile("servers.txt", "socks://127.0.0.1:1#mine\nsocks://127.0.0.1:2#also mine");
  // Looks the servers up by profile id, so a match after the import proves that the same profile
  // was refilled and not replaced by a new one with its label.
  const auto names = [&](qint64 profileId) {
    QStringList found;
    for (const Value& server : storedServers(profileId)) found << textOf(server["name"]);
    return found.join(", ").toStdString();
  };
  const TempDir folder;
  const QString same = fromPath(folder.Write("servers.txt", "socks://127.0.0.1:3#theirs"));
  const QString other = fromPath(folder.Write("other.txt", "socks://127.0.0.1:4#new"));

  window.click("home_add");
  window.click("node_import");
  window.chooseFile(same);
  shoot("import_replace_question");
  window.click("alert_cancel");
  // Cancelling the question leaves the import page open, so there is no need for "home_add" here.
  // A successful import closes it, which is why the third import starts from the home screen.
  window.click("node_import");
  window.chooseFile(other);
  ASSERT_TRUE(window.sees("Added"));
  // The subscription, "servers.txt" and the new "other.txt". The confirmed replacement further
  // down must leave the count at three.
  ASSERT_EQ(state.profiles->size(), 3);
  EXPECT_EQ(names(local), "mine, also mine");

  window.click("home_add");
  window.click("node_import");
  window.chooseFile(same);
  window.click("alert_confirm");
  ASSERT_TRUE(window.sees("Added"));
  EXPECT_TRUE(eventually([&] { return names(local) == "theirs"; }));
  EXPECT_EQ(state.profiles->size(), 3);
}

TEST_F(HomeScreens, AScannedServerCanBecomeTheDefault) {
  const TempDir folder;
  const QString picture = fromPath(folder / "code.png");
  const QImage code = encodeQrCode("trojan://pw@127.0.0.1:9#Scanned").value();
  // scaled() doesn't smooth unless told to, so the enlarged modules keep hard edges and stay
  // readable.
  ASSERT_TRUE(code.scaled(code.size() * 4).save(picture));
  window.click("home_scan");
  window.chooseFile(picture);
  ASSERT_TRUE(window.sees("Added"));
  const qint64 local = state.profiles->first().id;
  // One tap has two effects to wait for: the server's profile becomes the current one, and the
  // server becomes the choice in the global group.
  window.click(qformat("node_{}_Scanned", local));
  EXPECT_TRUE(eventually([&] {
    return state.groupsProfileId.get() == local && state.proxyName(kGlobalGroup) == "Scanned";
  }));
}

// Until the next profile's groups have loaded, the tray still offers the last profile's servers.
TEST_F(HomeScreens, ATapOnTheLastProfilesGroupsLeavesTheNextProfilesChoiceAlone) {
  // The query makes this a different URL while the servers served are the same. Both profiles
  // therefore have a "Japan 02", and a tap meant for one could be stored in the other.
  ASSERT_TRUE(await(running.app().profiles.addSubscription(toQString(provider.Url()) + "?second",
                                                           {.label = "Second"})));
  ASSERT_EQ(state.profiles->size(), 2);
  const qint64 second =
      state.profiles->value(0).id == id ? state.profiles->value(1).id : state.profiles->value(0).id;
  Tray tray(running.app(), running.mainWindow());
  QMenu* servers = nullptr;
  ASSERT_TRUE(eventually([&] {
    for (QAction* entry : tray.menu().actions()) {
      if (entry->menu() != nullptr && entry->menu()->title().contains("Japan")) {
        servers = entry->menu();
      }
    }
    return servers != nullptr;
  }));

  // Copied before the switch, so that the end of the test can tell whether the tap changed the
  // first profile.
  const SelectedMap firstChoices = state.profile(id)->selectedMap;
  state.currentProfileId.set(second);
  // The menu is never really opened, so the signal is sent by hand before its entries are read.
  // Nothing is awaited between the switch and the tap, as waiting could let the second profile's
  // groups load and end the state under test.
  emit servers->aboutToShow();
  const QList<QAction*> entries = servers->actions();
  const auto japan = std::find_if(entries.begin(), entries.end(),
                                  [](QAction* entry) { return entry->text() == "Japan 02"; });
  ASSERT_NE(japan, entries.end());
  (*japan)->trigger();
  EXPECT_TRUE(state.profile(second)->selectedMap.isEmpty());
  EXPECT_TRUE(state.profile(id)->selectedMap == firstChoices);
}

TEST_F(HomeScreens, EditModeActsOnWhatIsMarked) {
  int delay = 30;
  // Each delay is half as much again as the one before, in whole numbers: 45, 67, 100, 150 and 225
  // for the five servers. The starting 30 itself isn't used.
  for (const char* name : kServers) state.setDelay({name, state.realTestUrl(), delay += delay / 2});
  window.click(node("Singapore 01"));
  window.click("home_vpn_switch");
  EXPECT_TRUE(eventually([&] { return window.text("home_status") == "Singapore 01"; }));
  shoot("home");

  window.click("home_edit");
  window.click(node("Japan 02"));
  window.click(node("Germany 01"));
  shoot("home_editing");
  window.click("home_copy");
  // One link for each of the two marked servers.
  EXPECT_EQ(clipboardText().count("://"), 2);
  window.click("home_collapse");
  // The spaces around the name are dropped: the fold is shown as "Work".
  window.type("fold_name", " Work ");
  shoot("fold_chooser");
  window.press(Qt::Key_Return);
  ASSERT_EQ(state.appSetting->homeFolds.size(), 1);
  const QString fold = "entry_fold_" + state.appSetting->homeFolds[0].id;
  EXPECT_EQ(window.text(fold), "Work");
  window.drag(node("Japan 01"), {-110, 0});
  shoot("home_fold");

  // Making the fold ended edit mode, so it is entered again. The earlier marks are gone too: only
  // Japan 02 is deleted, leaving four of five servers.
  window.click("home_edit");
  window.click(node("Japan 02"));
  window.click("home_delete");
  window.click("alert_confirm");
  EXPECT_TRUE(window.waitUntilGone(node("Japan 02")));
  EXPECT_EQ(storedServers(id).size(), 4);
  // The fold held Japan 02 and Germany 01, and the deleted one must not linger in it.
  EXPECT_TRUE(eventually([&] { return state.appSetting->homeFolds[0].members.size() == 1; }));

  window.click(entry());
  EXPECT_FALSE(window.has(node("Japan 01")));
}

// Folds refer to a server by profile id and name, so a rename has to be carried over to them,
// keeping the member's place in the order.
TEST_F(HomeScreens, ARenamedServerStaysInItsFold) {
  state.appSetting.field(&AppSettingProps::homeFolds)
      .set({{"1", "Work", {{id, "Japan 01"}, {id, "Japan 02"}}}});
  window.click(node("Japan 02") + "_info");
  window.type("field_remarks", "Japan 02 Fast");
  window.click("save");
  ASSERT_TRUE(window.waitUntilGone("save"));
  const QList<HomeFoldMember> members = {{id, "Japan 01"}, {id, "Japan 02 Fast"}};
  EXPECT_EQ(state.appSetting->homeFolds.value(0).members, members);
  window.find(qformat("fold_1_node_{}_Japan 02 Fast", id));

  // The editor left while the core still checks the change: the server is renamed all the same.
  window.click(node("Japan 01") + "_info");
  window.type("field_remarks", "Japan 01 Fast");
  window.click("save");
  window.click("back");
  EXPECT_TRUE(
      eventually([&] { return storedServers(id).at(0)["name"].AsString() == "Japan 01 Fast"; }));
  const QList<HomeFoldMember> renamed = {{id, "Japan 01 Fast"}, {id, "Japan 02 Fast"}};
  EXPECT_TRUE(eventually([&] { return state.appSetting->homeFolds.value(0).members == renamed; }));
}

// The editor left while the core still checks the profile without the server.
TEST_F(HomeScreens, ADeletionIsToldOfWhenTheEditorIsLeftBeforeItIsThrough) {
  // With two servers the profile survives the deletion, and the one left over can be counted.
  const qint64 local =
      addLocalProfile("Pair",
                      "proxies: [{name: a, type: socks5, server: 127.0.0.1, port: 1},\n"
                      "          {name: b, type: socks5, server: 127.0.0.1, port: 2}]\n");
  window.click(qformat("node_{}_a_info", local));
  window.click("node_delete");
  window.click("back");
  EXPECT_TRUE(window.sees("Deleted"));
  EXPECT_TRUE(eventually([&] { return storedServers(local).size() == 1; }));
}

TEST_F(HomeScreens, ARemovalThatFailsIsShownAndKeepsTheFolds) {
  const QList<HomeFold> folds = {{"1", "Work", {{id, "Japan 02"}}}};
  state.appSetting.field(&AppSettingProps::homeFolds).set(folds);
  // With the profile's file gone from under the app, removing a server from it has to fail.
  ASSERT_TRUE(QFile::remove(running.app().paths.profileFilePath(id)));
  window.rightClick(node("Japan 02"));
  window.click("swipe_delete");
  window.find("hud");
  EXPECT_EQ(state.appSetting->homeFolds, folds);

  // Deleting the whole profile works even without its file, and this time the fold goes as well,
  // because its only member belonged to that profile.
  window.rightClick(entry());
  window.click("swipe_delete");
  window.click("alert_confirm");
  window.find("home_add_server");
  EXPECT_TRUE(eventually([&] { return state.appSetting->homeFolds.isEmpty(); }));
}

TEST_F(HomeScreens, TheWindowFollowsTheLanguageAndTheTextScale) {
  window.click("home_routing");
  state.appSetting.field(&AppSettingProps::locale).set("ru");
  state.themeSetting.field(&ThemeProps::textScale).set({.enable = true, .scale = 2});
  EXPECT_TRUE(eventually([&] { return window.has("home_routing"); }));
  EXPECT_NE(window.text("home_routing"), "Global Routing");
  // The requested scale of 2 is held at 1.4 and then multiplied by 0.86, giving 1.204.
  EXPECT_DOUBLE_EQ(theme().textScale(), 1.4 * 0.86);
  shoot("home_large");
  window.click("home_edit");
  shoot("home_large_editing");
  // At the narrowest the actions of edit mode stay side by side in the bar, each label drawn whole.
  window.resize(390, 700);
  // Carries the right edge of the previous action along, so each one has to start no further left
  // than where its neighbour ends.
  int left = 0;
  for (const char* key : {"home_delete", "home_copy", "home_collapse", "home_done"}) {
    QWidget* action = window.find(key);
    const QRect box(action->mapTo(&running.mainWindow(), QPoint()), action->size());
    EXPECT_GE(box.left(), left) << key;
    EXPECT_LE(box.right(), 390) << key;
    left = box.right();
    // A label that was cut short would paint clearly less than its full text needs. The 4 pixels
    // allow for the blank margins that a line's width includes but its ink doesn't.
    EXPECT_GE(inkedWidth(*action), lineWidth(window.text(key), appFont(17)) - 4) << key;
  }
  // Other tests compare English texts, so the language chosen here is cleared again.
  state.appSetting.field(&AppSettingProps::locale).set(std::nullopt);
}

TEST_F(HomeScreens, SubscriptionsAreReorderedByDragging) {
  ASSERT_TRUE(await(running.app().profiles.addSubscription(toQString(provider.Url("/other")),
                                                           {.label = "Other"})));
  const qint64 other = state.profiles->first().id;
  // Folds up the new subscription, which stands first, so that the other entry has only a short
  // way to be dragged past it.
  window.click(qformat("entry_{}", other));
  window.click("home_edit");
  window.drag(entry() + "_handle", {0, -70});
  EXPECT_EQ(state.profiles->first().id, id);
  // Reading the order again from the restarted app shows that it was stored and not just held in
  // memory.
  running.restart();
  EXPECT_EQ(running.state().profiles->first().id, id);
}

TEST_F(HomeScreens, ACustomGroupReachesTheCore) {
  window.click("home_routing");
  shoot("routing");
  window.click("routing_groups");
  window.click("group_add");
  window.click(qformat("profile_{}_Germany 01", id));
  shoot("group_editor");
  window.click("done");
  EXPECT_TRUE(window.sees("Group Name"));
  // The home screen's choice of a server goes to the core's own GLOBAL.
  expectGroupNamesRefused({"GLOBAL", "DIRECT"}, "Name: invalid value");
  window.type("group_name", "Asia");
  // A pattern takes the place of servers picked one by one, so the picker's rows disappear. It
  // ignores case: "japan" matches "Japan 02", which is chosen as a member below.
  window.type("group_regex", "japan|singapore");
  EXPECT_FALSE(window.has(qformat("profile_{}_Germany 01", id)));
  window.click("done");
  shoot("groups");
  ASSERT_TRUE(eventually([&] { return findGroup(state.groups.get(), "Asia") != nullptr; }));
  window.click("group_0");
  window.click("member_Japan 02");
  shoot("group_members");
  EXPECT_EQ(state.proxyName("Asia"), "Japan 02");
  window.click("back");
  window.click("groups_simple_mode");
  window.click("simple_mode");
  window.click("simple_group_Asia");
  shoot("simple_mode");

  window.click("tab_dashboard");
  window.drag("home_routing", {0, 300});  // pulls the groups down
  EXPECT_EQ(window.title(), "Proxy Groups");
  window.find("group_Asia");
  shoot("proxy_groups");
}

// The core can have one thing of a name, and a choice in a group is stored under its name.
TEST_F(HomeScreens, AGroupIsNotSavedUnderANameThatIsTaken) {
  state.appSetting.field(&AppSettingProps::customGroups).set({{.name = "Asia", .regex = "japan"}});
  state.appSetting.field(&AppSettingProps::policyGroups).set({{.name = "Streaming"}});
  window.click("home_routing");
  window.click("routing_groups");
  window.click("group_add");
  expectGroupNamesRefused({"Asia", "Streaming"}, "A proxy group with this name already exists");
  EXPECT_EQ(state.appSetting->customGroups.size(), 1);
  // The same editor is still open after the refusals and accepts a free name, so it was the names
  // that were refused.
  window.type("group_name", "Europe");
  window.click("done");
  ASSERT_TRUE(eventually([&] { return state.appSetting->customGroups.size() == 2; }));

  // The configuration has a server, and a group for each profile held whole, of the member's name.
  window.click("group_add");
  window.click(qformat("profile_{}_select", id));
  window.click(qformat("profile_{}_Germany 01", id));
  expectGroupNamesRefused({"My Subscription", "Germany 01"}, "Name: invalid value");
  EXPECT_EQ(state.appSetting->customGroups.size(), 2);
  // Nor a server that the group doesn't hold, nor a profile that another group holds whole.
  state.appSetting.update(
      [](AppSettingProps& settings) { settings.customGroups[1].profiles = {"My Subscription"}; });
  window.type("group_regex", "singapore");
  expectGroupNamesRefused({"Japan 01", "My Subscription"}, "Name: invalid value");
  EXPECT_EQ(state.appSetting->customGroups.size(), 2);
  window.click("back");

  // Saving a group under its unchanged name must work: "Asia" is taken, but by the very group
  // being edited.
  window.click("group_0");
  window.click("group_edit");
  window.click("group_speed_test");
  window.click("done");
  EXPECT_TRUE(eventually([&] { return state.appSetting->customGroups.at(0).speedTest; }));
}

// The groups that the app adds for its own settings come before the custom ones, which would give
// way to them.
TEST_F(HomeScreens, AGroupIsNotSavedUnderTheNameOfAGroupOfTheAppsOwn) {
  // Each of these switches brings in a group of the app's own, "Fallback" and "SimpleMode", and
  // those are the names tried below.
  state.appSetting.update([](AppSettingProps& settings) {
    settings.enableFallback = true;
    settings.simpleMode = true;
  });
  window.click("home_routing");
  window.click("routing_groups");
  window.click("group_add");
  expectGroupNamesRefused({"Fallback", "SimpleMode"}, "Name: invalid value");
  EXPECT_TRUE(state.appSetting->customGroups.isEmpty());
}

// Simple mode and the scenes name a group by its name.
TEST_F(HomeScreens, ARenamedGroupStaysWhereItWasChosen) {
  // The middle scene names a server that happens to be called "Asia" too. It must keep that name,
  // while the scene that means the group follows the rename.
  state.appSetting.update([](AppSettingProps& settings) {
    settings.customGroups = {{.name = "Asia", .regex = "japan"}, {.name = "Europe"}};
    settings.simpleMode = true;
    settings.simpleModeGroup = "Asia";
    settings.scenes = {{.nodeType = SceneNodeType::group, .node = "Asia"},
                       {.nodeType = SceneNodeType::node, .node = "Asia"},
                       {.nodeType = SceneNodeType::group, .node = "Europe"}};
    settings.policyGroups = {
        {.name = "Streaming", .strategies = {"DIRECT", "Asia", "Europe"}, .selected = "Asia"}};
  });
  renameTheFirstCustomGroup("Far East");
  EXPECT_EQ(state.appSetting->simpleModeGroup, "Far East");
  QStringList named;
  for (const SceneProps& scene : state.appSetting->scenes) named.append(scene.node);
  EXPECT_EQ(named, (QStringList{"Far East", "Asia", "Europe"}));
  // A policy group that holds it, and starts on it.
  const PolicyGroupProps& holder = state.appSetting->policyGroups.at(0);
  EXPECT_EQ(holder.strategies, (QStringList{"DIRECT", "Far East", "Europe"}));
  EXPECT_EQ(holder.selected, "Far East");
}

// What the profile saved as chosen in the group, and the group as chosen in another, is kept by
// the group's name.
TEST_F(HomeScreens, ARenamedGroupKeepsWhatWasChosenInItAndItsPlaceAsAChoice) {
  state.appSetting.field(&AppSettingProps::customGroups)
      .set({{.name = "Picked", .nodes = {"Germany 01", "Japan 02"}}});
  // The old name occurs in both roles here, as a key and as a value. After the rename both read
  // "Chosen", while the server "Japan 02" stays as it was.
  ASSERT_TRUE(await(running.app().profileList.updateCurrentProfile([](Profile& profile) {
    profile.selectedMap["Picked"] = "Japan 02";
    profile.selectedMap["GLOBAL"] = "Picked";
  })));
  renameTheFirstCustomGroup("Chosen");
  const std::map<QString, QString> expected = {{"Chosen", "Japan 02"}, {"GLOBAL", "Chosen"}};
  EXPECT_EQ(state.selectedMap->toStdMap(), expected);
}

TEST_F(HomeScreens, AGroupOffersOnlyTheServersThatAreLeft) {
  state.appSetting.field(&AppSettingProps::customGroups)
      .set({{.name = "Picked", .nodes = {"Germany 01", "Japan 02"}}});
  running.app().setup.applyProfileDebounced({.quiet = true});
  // Gives 0 while the group isn't there yet, so it can be polled from the start.
  const auto members = [&] {
    const Group* group = findGroup(state.groups.get(), "Picked");
    return group != nullptr ? group->all.size() : 0;
  };
  ASSERT_TRUE(eventually([&] { return members() == 2; }));
  // The server about to be deleted is chosen first, so the group's row further down shows that the
  // choice moved on to the one that is left.
  running.app().proxies.selectProxy("Picked", "Germany 01");
  window.rightClick(node("Germany 01"));
  window.click("swipe_delete");
  ASSERT_TRUE(eventually([&] { return members() == 1; }));
  window.click("home_routing");
  window.click("routing_groups");
  EXPECT_EQ(window.detail("group_0"), "Manual / Japan 02");
  window.click("group_0");
  window.find("member_Japan 02");
  EXPECT_FALSE(window.has("member_Germany 01"));
}

TEST_F(HomeScreens, ScenesAndTestSettingsAreStored) {
  window.click("home_routing");
  window.click("routing_scenes");
  window.click("scene_add");
  window.type("scene_ssid", "Office");
  window.click("scene_mode");
  window.click("choice_global");
  window.click("scene_node");
  window.click(qformat("profile_{}", id));
  window.click(qformat("profile_{}_Japan 02", id));
  shoot("scene_editor");
  window.click("save");
  shoot("scenes");
  EXPECT_EQ(window.detail("scene_0"), "Proxy, Office -> Japan 02");
  // The scene keeps the profile beside the server's name, since the name alone could fit servers
  // in several profiles.
  EXPECT_EQ(state.appSetting->scenes.at(0).profileId, id);

  window.click("tab_dashboard");
  window.click("home_connectivity_method");
  shoot("connectivity");
  const QString testUrl = state.appSetting->testUrl;
  window.click("url_test_settings");
  window.type("url_test_timeout", "0");
  window.type("url_test_interval", "0");
  window.type("url_test_url", "http://");
  // The engine reads the tolerance into 16 bits and refuses the whole configuration past them.
  window.type("url_test_tolerance", "65535");
  window.type("url_test_tolerance", "65536");
  shoot("url_test");
  EXPECT_EQ(state.appSetting->urlTestTimeout, 3);
  EXPECT_EQ(state.appSetting->urlTestInterval, 0);
  EXPECT_EQ(state.appSetting->urlTestTolerance, 65535);
  EXPECT_EQ(state.appSetting->testUrl, testUrl);
}

}  // namespace
}  // namespace kestrune::test
