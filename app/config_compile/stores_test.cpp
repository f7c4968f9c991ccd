#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThreadPool>

#include "app/config_compile/ca_store.h"
#include "app/config_compile/config_file_store.h"
#include "app/config_compile/modules_store.h"
#include "app/config_compile/profile_compile.h"
#include "app/config_compile/script_runner.h"
#include "app/config_compile/store_file.h"
#include "app/state/qt_text.h"
#include "app/state/worker.h"
#include "base/yaml.h"
#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/qt/ui_thread_watch.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::Must;
using testing::HasSubstr;
using testing::Not;

class Stores : public testing::Test {
 protected:
  void write(const QString& name, const QString& text) {
    Must(writeTextFile(paths.inSupport(name), text));
  }
  std::string read(const QString& name) {
    return Must(readTextFile(paths.inSupport(name))).toStdString();
  }
  // A compile of profile 1, whose configuration goes through script 3, which reads `script`.
  CompileInput scriptedCompile(const QString& script) {
    setScriptProgramFolder(fromPath(test::ProgramPath("KestruneScript").parent_path()));
    write("scripts/3.js", script);
    CompileInput input;
    input.paths = paths;
    input.setup = {
        .profileId = 1, .overwriteType = OverwriteType::script, .script = Script{3, {}, {}}};
    input.profiles = {{.id = 1}};
    return input;
  }

  QTemporaryDir folder;
  AppPaths paths{folder.path(), {}, {}, {}, {}};
  ConfigFileStore configs{paths};
  ModulesStore modules{paths};
};

TEST_F(Stores, ImportsReplaceByUrlOrNameButNeverTheDefault) {
  Must(configs.importUploadedConfig("1", "default.conf"));
  Must(configs.importUploadedConfig("2", "a", "http://h/a"));
  Must(configs.importUploadedConfig("33", " default.conf "));
  const ConfigFileIndex index = Must(configs.importUploadedConfig("4", "b", "HTTP://H/a"));
  ASSERT_EQ(index.files.size(), 3);
  EXPECT_EQ(index, Must(configs.loadConfigIndex()));
  EXPECT_EQ(index.currentId, "default");
  EXPECT_EQ(Must(configs.readConfigText("default")), defaultConfigText());
  EXPECT_EQ(Must(configs.readConfigText(index.files[1].id)), "33");
  EXPECT_EQ(index.files[1].size, 2);
  EXPECT_EQ(index.lastConfigUpdateTime(), index.files[2].lastUpdate);
}

TEST_F(Stores, NoOperationLosesAFile) {
  Must(configs.importUploadedConfig("1", "a"));
  const QString b = Must(configs.importUploadedConfig("2", "b")).files.last().id;
  EXPECT_TRUE(test::FailedWith(configs.renameConfig(b, " a"), kErrExist));
  Must(configs.useConfig(b));
  EXPECT_FALSE(configs.deleteConfig(b));
  EXPECT_FALSE(configs.deleteConfig("default"));
  Must(configs.useConfig("default"));
  Must(configs.deleteConfig(b));
  EXPECT_FALSE(configs.saveConfigContent(b, "a late download"));
  EXPECT_EQ(Must(configs.readConfigText(b)), "");
}

TEST_F(Stores, ADamagedIndexIsRepaired) {
  write("routing_configs/2.yaml", "second");
  write("routing_configs/index.json", R"({"currentId":2,"files":[7,
      {"id":1,"url":"http://h/a","size":"12","isDefault":"true"},{"id":2,"url":"HTTP://H/a"}]})");
  const ConfigFileIndex index = Must(configs.loadConfigIndex());
  ASSERT_EQ(index.files.size(), 2);
  EXPECT_EQ(index.currentId, "1");
  EXPECT_EQ(index.files[1], (ConfigFileEntry{"1", "default.conf", "http://h/a",
                                             QDateTime::fromSecsSinceEpoch(0), false, 12}));

  Must(configs.saveConfigContent("default", "mine"));
  write("routing_configs/index.json", "{cut off");
  EXPECT_EQ(Must(configs.loadConfigIndex()).files.size(), 1);
  EXPECT_EQ(Must(configs.readConfigText("default")), "mine");
  EXPECT_EQ(QDir(paths.inSupport("routing_configs")).entryList({"index.json*"}).size(), 2);
}

TEST_F(Stores, AFileIsReadWithoutTheMarkBeforeItsText) {
  Must(platform::WriteFile(toPath(paths.inSupport("a.conf")), "\xEF\xBB\xBF[General]\n"));
  EXPECT_EQ(read("a.conf"), "[General]\n");
}

TEST_F(Stores, ModulesReadTheOlderLayout) {
  write("modules.json",
        R"([{"id":5,"content":"#!name= Ads \n#!desc=","lastUpdate":"x"},{"enabled":false}])");
  const ModuleIndex index =
      Must(modules.changeModules([](auto& all) { all.modules.removeLast(); }));
  EXPECT_EQ(moduleDisplayName(index.modules.at(0)), "Ads");
  EXPECT_EQ(read("modules.json"),
            R"({"saveToIcloud":false,"modules":[{"id":"5","name":"","url":"",)"
            R"("enabled":true,"content":"#!name= Ads \n#!desc="}]})");
  EXPECT_EQ(test::ErrorText(modules.changeModules([](auto& all) { all.saveToIcloud = true; })),
            "iCloud Drive is unavailable");
  EXPECT_EQ(moduleNameFromUrl("http://h/x/Ads.conf/?t=1"), "Ads.conf");
}

TEST_F(Stores, TheCompileReadsScriptIncludeModulesAndOtherProfiles) {
  setScriptProgramFolder(fromPath(test::ProgramPath("KestruneScript").parent_path()));
  write("scripts/3.js", "function main(c) { c.before = c.rules[0]; return c }");
  write("profiles/2.yaml", "proxies: [{name: other}, nameless]");
  Must(configs.importUploadedConfig("DOMAIN,included,DIRECT", "more"));
  Must(configs.saveConfigContent("default", "[General]\ninclude = more"));
  write("modules.json",
        R"([{"content":"DOMAIN,on,DIRECT"},{"content":"DOMAIN,off,DIRECT","enabled":false}])");
  CompileInput input;
  input.paths = paths;
  EXPECT_EQ(Must(test::await(compileProfile(qApp, input))).digest, "");

  input.setup = {
      .profileId = 1, .overwriteType = OverwriteType::script, .script = Script{3, {}, {}}};
  input.coreReading = {{"rule", ValueList{"own"}}};
  input.profiles = {{.id = 1}, {.id = 2, .url = "http://h/s"}};
  input.settings.appSettingProps.policyGroups = {{.name = "P", .strategies = {"h"}}};
  EXPECT_THAT(
      Must(test::await(compileProfile(qApp, input))).yaml.toStdString(),
      testing::AllOf(HasSubstr("before: own"), HasSubstr("DOMAIN,included"), HasSubstr("DOMAIN,on"),
                     Not(HasSubstr("DOMAIN,off")), HasSubstr("name: other")));
  write("scripts/3.js", "throw 'broken'");
  EXPECT_EQ(test::ErrorText(test::await(compileProfile(qApp, input))), "broken");
  // A script that has been emptied is still the profile's script, unlike one whose file is gone.
  write("scripts/3.js", "");
  EXPECT_THAT(test::ErrorText(test::await(compileProfile(qApp, input))),
              HasSubstr("'main' is not defined"));
  ASSERT_TRUE(QFile::remove(paths.scriptFilePath(3)));
  EXPECT_OK(test::await(compileProfile(qApp, input)));
}

// As many workers for all of the app's background work as a desktop of `count` threads has, while
// it lives.
class WorkersCapped {
 public:
  explicit WorkersCapped(int count) { pool_.setMaxThreadCount(count); }
  ~WorkersCapped() { pool_.setMaxThreadCount(threads_); }

 private:
  QThreadPool& pool_ = *QThreadPool::globalInstance();
  const int threads_ = pool_.maxThreadCount();
};

// A compile mostly waits for its profile's script, and a desktop of two threads has no more
// workers than that for all of the app's background work.
TEST_F(Stores, ACompileHoldsNoWorkerWhileItsScriptRuns) {
  const CompileInput input = scriptedCompile(
      "function main(c) { const end = Date.now() + 3000; while (Date.now() < end); return c }");
  const WorkersCapped workers(2);
  const Future<CompiledConfig> compiles[] = {compileProfile(qApp, input),
                                             compileProfile(qApp, input)};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_OK(test::await(runInWorker([] {})));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  for (const Future<CompiledConfig>& compile : compiles) EXPECT_OK(test::await(compile));
}

// As the compile of a profile that the user has left: its script's program is ended, the one that
// waited for its turn never starts, and the turns go on.
TEST_F(Stores, ACompileWhoseOwnerIsGoneEndsWithItsScript) {
  const CompileInput input = scriptedCompile("function main(c) { for (;;); }");
  const WorkersCapped workers(1);
  auto owner = std::make_unique<QObject>();
  const Future<CompiledConfig> compiles[] = {compileProfile(owner.get(), input),
                                             compileProfile(owner.get(), input)};
  Must(test::await(delay(std::chrono::milliseconds(500))));
  const auto left = std::chrono::steady_clock::now();
  owner.reset();
  for (const Future<CompiledConfig>& compile : compiles) {
    EXPECT_TRUE(test::FailedWith(test::await(compile), kErrAbandoned));
  }
  EXPECT_OK(test::await(validateScript("1")));
  EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(2));
}

// Where the hold isn't measured, as under a checker of memory, whose script program runs several
// times slower and on a loaded machine would outlast its time limit, a tenth shows the rest.
int large(int count) { return test::UiThreadWatch::Meaningful() ? count : count / 10; }

// As many servers as a large subscription has, with a few values each.
ValueList manyServers(int count = large(300'000)) {
  ValueList servers;
  for (int i = 0; i < count; ++i) {
    servers.push_back(ValueMap{{"name", fmt::format("server {} of the subscription", i)},
                               {"server", fmt::format("s{}.example.com", i)},
                               {"port", 443},
                               {"ws-opts", ValueMap{{"path", fmt::format("/path/{}", i)}}}});
  }
  return servers;
}

// What a profile's script is given or gives back may be as large as a configuration that the core
// can hand the app, and the UI thread, which starts the script's program and hears of its end, must
// not be held while it is copied, nor when it goes.
TEST_F(Stores, ALargeConfigurationOfAScriptNeverHoldsTheUiThreadForLong) {
  const struct {
    const char* name;
    ValueMap given;
    const char* script;
  } cases[] = {
      {"a long text given",
       {{"padding", std::string(60 << 20, 'x')}},
       "function main(c) { delete c.padding; return c }"},
      {"many values given",
       {{"servers", manyServers()}},
       "function main(c) { delete c.servers; return c }"},
      {"a long text given back",
       {},
       "function main(c) { c.padding = 'x'.repeat(48 << 20); return c }"},
  };
  for (const auto& [name, given, script] : cases) {
    SCOPED_TRACE(name);
    CompileInput input = scriptedCompile(script);
    input.coreReading = given;
    const Future<CompiledConfig> compiled = compileProfile(qApp, std::move(input));
    const test::UiThreadWatch watch;
    EXPECT_OK(test::await(compiled));
    Must(test::await(delay(std::chrono::milliseconds(100))));
    if (test::UiThreadWatch::Meaningful()) {
      EXPECT_LT(watch.longest().count(), 20);  // a frame, where letting go of it all takes two
    }
  }
}

// The same for a script run on its own, as the script editor checks one, whose main may give back
// as large a configuration: the caller's future takes it without a copy. A script's test checks
// what it downloads from the address that anyone's Script line names.
TEST_F(Stores, ALargeConfigurationOfAScriptRunOnItsOwnNeverHoldsTheUiThreadForLong) {
  setScriptProgramFolder(fromPath(test::ProgramPath("KestruneScript").parent_path()));
  {
    // Read on a worker, as the app reads a configuration: the allocator's heap of the thread that
    // builds it keeps the blocks that it frees, and a heap of the UI thread's would have its next
    // allocation there sort out the blocks that the run freed.
    ValueMap config = std::move(*Must(test::await(runInWorker([] {
      return std::make_shared<ValueMap>(ValueMap{{"servers", manyServers()}});
    }))));
    const Future<ValueMap> run =
        runOverrideScript("function main(c) { return c }", std::move(config));
    const test::UiThreadWatch watch;
    ASSERT_TRUE(test::eventually([&] { return run.isDone(); }));
    ASSERT_TRUE(run.result());
    EXPECT_EQ((*run.result())["servers"].AsList().size(), large(300'000));
    Must(test::await(delay(std::chrono::milliseconds(300))));
    if (test::UiThreadWatch::Meaningful()) {
      EXPECT_LT(watch.longest().count(), 40);
    }
  }
  // Nor a script that is as long, which has no main and so runs as it is.
  const QString scripts[] = {
      QString("function main() { return {ports: new Array(%1).fill(0)} }").arg(large(3'900'000)),
      "/*" + QString(large(60 << 20), u'x') + "*/ 1"};
  for (const QString& script : scripts) {
    SCOPED_TRACE(script.left(20).toStdString());
    const test::UiThreadWatch watch;
    EXPECT_OK(test::await(validateScript(script)));
    Must(test::await(delay(std::chrono::milliseconds(300))));
    if (test::UiThreadWatch::Meaningful()) {
      EXPECT_LT(watch.longest().count(), 40);
    }
  }
}

// As the compile of a profile that the user leaves, before its script has started or while it
// waits for its turn: what it read is dropped with it.
TEST_F(Stores, ALargeConfigurationOfACompileWhoseOwnerGoesIsLetGoOfOffTheUiThread) {
  const WorkersCapped workers(1);
  const CompileInput looping = scriptedCompile("function main(c) { for (;;); }");
  for (const bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "waiting for its turn" : "at once");
    auto owner = std::make_unique<QObject>();
    std::optional<Future<CompiledConfig>> turn;
    if (waits) turn = compileProfile(owner.get(), looping);
    CompileInput input = looping;
    input.coreReading.Set("servers", manyServers(600'000));
    const Future<CompiledConfig> compiled = compileProfile(owner.get(), std::move(input));
    const test::UiThreadWatch watch;
    Must(test::await(delay(std::chrono::milliseconds(waits ? 2000 : 0))));
    owner.reset();
    EXPECT_TRUE(test::FailedWith(test::await(compiled), kErrAbandoned));
    Must(test::await(delay(std::chrono::milliseconds(1000))));
    if (test::UiThreadWatch::Meaningful()) {
      EXPECT_LT(watch.longest().count(), 20);  // a frame, where letting go of it all takes two
    }
  }
}

// The engine refuses the whole configuration for a server dialled through one that it lacks.
TEST_F(Stores, AServerDialledThroughOneOfAnotherProfileBringsItAlong) {
  write("profiles/2.yaml", "proxies: [{name: hop, dialer-proxy: far}, {name: x}, {name: far}]");
  CompileInput input;
  input.paths = paths;
  input.setup = {.profileId = 1};
  input.coreReading = Must(ParseYaml("proxies: [{name: a, dialer-proxy: hop}, {name: b}]")).AsMap();
  input.profiles = {{.id = 1}, {.id = 2, .url = "http://h/s"}};
  const Value compiled =
      Must(ParseYaml(Must(test::await(compileProfile(qApp, input))).yaml.toStdString()));
  std::vector<std::string> names;
  for (const Value& proxy : compiled["proxies"].AsList()) names.push_back(proxy["name"].AsString());
  EXPECT_THAT(names, testing::ElementsAre("a", "b", "hop", "far"));
}

// A subscription's own ports stay on this machine, but what the user's override script adds to it
// is his own, as it would be in a local profile.
TEST_F(Stores, TheOverrideScriptOfASubscriptionOpensThePortsItAsksFor) {
  CompileInput input = scriptedCompile(
      "function main(c) { c.listeners.push({name: 'mine', type: 'socks', port: 7001, listen: "
      "'0.0.0.0'}, {name: 'own', type: 'tun', device: 'own0'}); return c }");
  input.coreReading = Must(ParseYaml(R"({listeners: [{name: sub, type: socks, port: 7000},
                                                     {name: t, type: tun, device: sub0}]})"))
                          .AsMap();
  input.profiles = {{.id = 1, .url = "http://h/s"}};
  const Value compiled =
      Must(ParseYaml(Must(test::await(compileProfile(qApp, input))).yaml.toStdString()));
  std::vector<std::string> listeners;
  for (const Value& one : compiled["listeners"].AsList()) {
    listeners.push_back(one["name"].AsString() + " " +
                        (one["listen"].IsNull() ? "" : one["listen"].AsString()));
  }
  EXPECT_THAT(listeners, testing::ElementsAre("sub 127.0.0.1", "mine 0.0.0.0", "own "));
}

TEST_F(Stores, TheAuthorityIsKeptProtectedAndExports) {
  const CaStore store(paths);
  const CaCertificate ca = Must(generateCa());
  Must(store.saveCa(ca));
  EXPECT_EQ(store.loadCa(), ca);
  EXPECT_THAT(read("ca/ca_key.pem"), Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(read("ca/ca.json"), Not(HasSubstr(ca.passphrase.toStdString())));

  const QByteArray bytes = Must(exportPkcs12(ca));
  const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.constData());
  PKCS12* bundle = d2i_PKCS12(nullptr, &cursor, bytes.size());
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  ASSERT_EQ(PKCS12_parse(bundle, qPrintable(ca.passphrase), &key, &certificate, nullptr), 1);
  EXPECT_EQ(X509_verify(certificate, key), 1);
  EXPECT_EQ(X509_check_ca(certificate), 1);
  EXPECT_EQ(X509_get_pathlen(certificate), 0);
  X509_free(certificate);
  EVP_PKEY_free(key);
  PKCS12_free(bundle);

  const auto pasted = importCaFromPem("key:\n" + ca.privateKeyPem + "and\n" + ca.certificatePem);
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->name, ca.name);
  EXPECT_EQ(pasted->privateKeyPem, ca.privateKeyPem);
  EXPECT_FALSE(importCaFromPem(ca.certificatePem + Must(generateCa()).privateKeyPem));
  EXPECT_FALSE(importCaFromPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"));

  // As earlier versions left it: in the clear, without fingerprint or passphrase.
  write("ca/ca_key.pem", ca.privateKeyPem);
  write("ca/ca.json", "{}");
  const std::optional<CaCertificate> old = Must(store.ensureCaPassphrase());
  EXPECT_EQ(old.value().fingerprint, ca.fingerprint);
  EXPECT_EQ(store.loadCa().value().passphrase.size(), 8);
  Must(store.deleteCa());
  EXPECT_FALSE(store.loadCa());
}

// The last of the three files can't be written, as on a disk that filled up after the first two:
// none of them takes the place of the one before.
TEST_F(Stores, AnAuthorityThatCannotBeSavedWholeLeavesTheOneBefore) {
  const CaStore store(paths);
  const CaCertificate before = Must(generateCa());
  Must(store.saveCa(before));
  const CaCertificate next = Must(generateCa());
  // A folder stands where the record is written before it takes its place.
  const QString inTheWay = paths.inSupport("ca/ca.json.saving");
  ASSERT_TRUE(QDir().mkpath(inTheWay));
  EXPECT_FALSE(store.saveCa(next));
  ASSERT_TRUE(QDir(inTheWay).removeRecursively());
  const CaCertificate left = store.loadCa().value();
  EXPECT_EQ(Must(certificateFingerprint(left.certificatePem)), before.fingerprint);
  EXPECT_EQ(left, before);
  EXPECT_EQ(QDir(paths.inSupport("ca")).entryList(QDir::Files | QDir::Hidden).size(), 3);
  Must(store.saveCa(next));
  EXPECT_EQ(store.loadCa(), next);
}

}  // namespace
}  // namespace kestrune::app
