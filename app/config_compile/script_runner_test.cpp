#include "app/config_compile/script_runner.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThreadPool>
#include <limits>

#include "app/script_engine/script_exchange.h"
#include "app/state/qt_text.h"
#include "base/json.h"
#include "platform/open_handles.h"
#include "platform/this_process.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::ErrorText;
using test::Must;
using testing::HasSubstr;
using testing::StartsWith;

QString builtPrograms() { return fromPath(test::ProgramPath("KestruneScript").parent_path()); }

class ScriptRunner : public testing::Test {
 protected:
  void SetUp() override { setScriptProgramFolder(builtPrograms()); }
};

Result<ValueMap> overridden(const QString& script, ValueMap config) {
  return test::await(runOverrideScript(script, std::move(config)));
}

Status validated(const QString& script, std::chrono::milliseconds limit = kScriptTimeLimit) {
  return test::await(validateScript(script, limit));
}

// Fails, rather than hangs, for a script whose run never ends.
Status validateWithin(const QString& script, std::chrono::milliseconds limit,
                      std::chrono::seconds patience) {
  const Future<void> checked = validateScript(script, limit);
  if (!test::eventually([&] { return checked.isDone(); }, patience)) {
    return Fail("still running after {} s", patience.count());
  }
  return checked.result();
}

// A profile as subscriptions give them, in the kinds that JSON has.
constexpr char kProfile[] = R"({
  "mixed-port": 7890, "allow-lan": false, "log-level": null, "hosts": {}, "tun": {"dns-hijack": []},
  "dns": {"enable": true, "nameserver": ["223.5.5.5", "https://dns.example/dns-query"]},
  "quota": 9007199254740991, "ratio": 1.5,
  "proxies": [
    {"name": "🇭🇰 香港 01", "type": "ss", "server": "hk1.example.com", "port": 8388,
     "cipher": "aes-128-gcm", "password": "p1", "udp": true},
    {"name": "🇯🇵 東京 02", "type": "vmess", "server": "jp2.example.com", "port": 443,
     "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "alterId": 0, "tls": true,
     "ws-opts": {"path": "/ray", "headers": {"Host": "cdn.example.com"}}},
    {"name": "剩余流量：100 GB", "type": "ss", "server": "info.example.com", "port": 1,
     "cipher": "aes-128-gcm", "password": "x"},
    {"name": "🇺🇸 Los Angeles 03", "type": "trojan", "server": "us3.example.com", "port": 443,
     "password": "p3", "sni": "us3.example.com"},
    {"name": "🇭🇰 Hong Kong 04 IPLC", "type": "hysteria2", "server": "hk4.example.com",
     "port": 20000, "password": "p4", "ports": "20000-30000"}
  ],
  "proxy-groups": [{"name": "Proxy", "type": "select", "proxies": ["DIRECT"]}],
  "rules": ["DOMAIN-SUFFIX,example.org,Proxy", "MATCH,Proxy"]
})";

ValueMap profile() { return Must(ParseJson(kProfile)).MutableMap(); }

// What users paste from guides: each script's main leaves its finding in "out", which is checked
// against the JSON written here.
TEST_F(ScriptRunner, RunsTheIdiomsOfTodaysScripts) {
  struct Case {
    const char* idiom;
    const char* script;
    const char* out;
  };
  const Case cases[] = {
      {"arrow functions, const and template strings",
       "const main = (c) => ({...c, out: `${c.proxies.length} on ${c['mixed-port']}`});",
       R"("5 on 7890")"},
      {"let in a block, for of and default parameters",
       "function main(c, n = 2) { let s = 0; for (const p of c.proxies) { let n = p.port; s += n }"
       " return {...c, out: [s, n]} }",
       "[29275, 2]"},
      {"destructuring, rest and spread in calls",
       "function main({proxies: [first, ...rest], ...c}) {"
       " return {...c, proxies: [first, ...rest], out: [first.port, rest.length,"
       " Math.max(...rest.map(({port}) => port))]} }",
       "[8388, 4, 20000]"},
      {"optional chaining and nullish coalescing",
       "function main(c) { return {...c, out: c.proxies.map((p) => p['ws-opts']?.headers?.Host ??"
       " p.sni ?? null)} }",
       R"([null, "cdn.example.com", null, "us3.example.com", null])"},
      {"classes, Map and Set",
       "class Count { constructor() { this.by = new Map() } add(k) {"
       " this.by.set(k, (this.by.get(k) ?? 0) + 1); return this } }"
       "function main(c) { const n = new Count(); c.proxies.forEach((p) => n.add(p.type));"
       " return {...c, out: [Object.fromEntries(n.by), new Set(c.proxies.map((p) => p.port)).size]}"
       " }",
       R"([{"ss": 2, "vmess": 1, "trojan": 1, "hysteria2": 1}, 4])"},
      {"flatMap, Object.fromEntries and replaceAll",
       "function main(c) { return {...c, out: Object.fromEntries(c.proxies.flatMap((p) =>"
       " p.port === 443 ? [[p.name.replaceAll(' ', '_'), p.server]] : []))} }",
       R"({"🇯🇵_東京_02": "jp2.example.com", "🇺🇸_Los_Angeles_03": "us3.example.com"})"},
      {"named groups and lookbehind",
       "function main(c) { return {...c, out: c.proxies.map((p) =>"
       " /(?<place>\\S+) (?<n>\\d+)/u.exec(p.name)?.groups.n ?? (p.name.match(/(?<=：)\\d+/) ??"
       " ['-'])[0])} }",
       R"(["01", "02", "100", "03", "04"])"},
      {"a deep copy through JSON",
       "function main(c) { const copy = JSON.parse(JSON.stringify(c)); copy.dns.nameserver.pop();"
       " return {...c, out: [c.dns.nameserver.length, copy.dns.nameserver.length]} }",
       "[2, 1]"},
      {"sorting by name with localeCompare",
       "function main(c) { const bare = (p) => p.name.replace(/^\\p{RI}{2} /u, '');"
       " return {...c, out: c.proxies.toSorted((a, b) => bare(a).localeCompare(bare(b)))"
       ".map((p) => p.server.split('.')[0])} }",
       R"(["hk4", "us3", "info", "jp2", "hk1"])"},
      {"filtering by a regular expression and building groups",
       R"js(
        const skip = /剩余|流量|expire/i;
        function main(config) {
          config.proxies = config.proxies.filter(({name}) => !skip.test(name));
          const hk = config.proxies.filter(({name}) => /香港|Hong Kong|🇭🇰/.test(name));
          config['proxy-groups'].unshift(
            {name: 'HK', type: 'url-test', proxies: hk.map(({name}) => name), interval: 300},
            {name: 'All', type: 'select', proxies: ['HK', ...config.proxies.map((p) => p.name)]});
          config.out = config['proxy-groups'].map(({name, proxies}) => `${name}:${proxies.length}`);
          return config;
        })js",
       R"(["HK:2", "All:5", "Proxy:1"])"},
  };
  for (const Case& c : cases) {
    ValueMap config = Must(overridden(c.script, profile()));
    EXPECT_EQ(config["out"], Must(ParseJson(c.out))) << c.idiom;
    config.Erase("out");
    if (config["proxies"].AsList().size() == 5) {
      config.Erase("proxy-providers");
      EXPECT_EQ(Value(config), Value(profile())) << c.idiom;
    }
  }
}

// Numbers, texts, nulls and empty maps and lists come back as they went.
TEST_F(ScriptRunner, TheConfigurationCrossesBothWaysAsItIs) {
  const ValueMap given = profile();
  const ValueMap returned = Must(overridden("function main(c) { return c }", given));
  ValueMap expected = given;
  expected.Set("proxy-providers", ValueMap());
  EXPECT_EQ(ToJson(returned), ToJson(expected));
  EXPECT_TRUE(returned["mixed-port"].IsInt());
  EXPECT_EQ(returned["quota"].AsInt(), 9007199254740991);
  EXPECT_TRUE(returned["log-level"].IsNull());
  EXPECT_TRUE(returned["hosts"].IsMap());
  EXPECT_TRUE(returned["tun"]["dns-hijack"].IsList());
  EXPECT_EQ(returned["proxies"][1]["name"], Value("🇯🇵 東京 02"));
}

// The engine holds every number as a double, which has no room for the last digits of an integer
// beyond 2^53.
TEST_F(ScriptRunner, LargeIntegersComeBackWhole) {
  const ValueMap given{{"ids", ValueList{int64_t{9007199254740993}, int64_t{-9007199254740995}}},
                       {"min", std::numeric_limits<int64_t>::min()},
                       {"max", std::numeric_limits<int64_t>::max()},
                       {"top", std::numeric_limits<uint64_t>::max()},
                       {"proxy-providers", ValueMap()}};
  const std::pair<const char*, const char*> cases[] = {
      {"function main(c) { return c }",
       R"({"ids":[9007199254740993,-9007199254740995],"min":-9223372036854775808,)"
       R"("max":9223372036854775807,"top":18446744073709551615,"proxy-providers":{}})"},
      {"function main(c) { return {proxies: [{id: c.top, ids: c.ids.slice(1)}], max: c.max} }",
       R"({"proxies":[{"id":18446744073709551615,"ids":[-9007199254740995]}],)"
       R"("max":9223372036854775807})"},
      {"function main(c) { return {ids: c.ids.map((id) => id + 2), n: 2 ** 60} }",
       R"({"ids":[9007199254740994,-9007199254740994],"n":1152921504606846976})"},
  };
  for (const auto& [script, expected] : cases) {
    EXPECT_EQ(ToJson(Must(overridden(script, given))), expected) << script;
  }
  // Two that the script holds as the same double, each in its place.
  const ValueMap twins{{"marks", ValueList{int64_t{9007199254740993}, int64_t{9007199254740992}}},
                       {"proxy-providers", ValueMap()}};
  EXPECT_EQ(Value(Must(overridden("function main(c) { return c }", twins))), Value(twins));
}

// A text that the script cuts between the two halves of a character keeps the rest.
TEST_F(ScriptRunner, ALoneSurrogateComesBackAsAReplacementCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"name.slice(0, 1)", "\ufffd"},
      {"name.slice(1, 4) + name.slice(-2)",
       "\ufffd\U0001F1F0"
       "01"},
      {R"('\\\uDC00' + '\\ud800' + '\\\\\uDBFF\uDFFF')", "\\\ufffd\\ud800\\\\\U0010FFFF"},
  };
  for (const auto& [change, name] : cases) {
    const std::string script = fmt::format(
        "function main(c) {{ const name = c.proxies[0].name; c.proxies[0].name = {}; return c }}",
        change);
    const ValueMap config = Must(overridden(toQString(script), profile()));
    EXPECT_EQ(config["proxies"][0]["name"], Value(name)) << change;
    EXPECT_EQ(config["proxies"][1]["name"], Value("🇯🇵 東京 02")) << change;
  }
  const ValueMap keyed = Must(overridden(
      R"(function main(c) { c.hosts = {['\uDBFF' + c.proxies[0].name[0]]: '::1'}; return c })",
      profile()));
  EXPECT_EQ(keyed["hosts"], Value(ValueMap{{"\ufffd\ufffd", "::1"}}));
}

TEST_F(ScriptRunner, EveryWayToGoWrongIsAnError) {
  const std::pair<const char*, const char*> cases[] = {
      {"function main( {", "SyntaxError"},
      {"// main(", "ReferenceError: 'main' is not defined"},
      {"function main() { throw 'mine' }", "mine"},
      {"function main() { return [] }", "must return the configuration object, not an array"},
      {"function main() { return 'text' }", "must return the configuration object, not a string"},
      {"function main(c) { return JSON.stringify(c) }", "not a string"},
      {"function main() { return '{\"mark\": 9007199254740993}' }", "not a string"},
      {"function main() {}", "must return the configuration object, not undefined"},
      {"async function main(c) { return c }",
       "TypeError: main must return the configuration object, not a Promise"},
      {"function main(c) { return {then(done) { done(c) }} }",
       "must return the configuration object, not a thenable"},
      {"function main() { return main() + 1 }", "InternalError: stack overflow"},
      {"function main() { return {n: '\u9999'.repeat(6e7)} }",
       "the script used more than 256 MiB of memory"},
      {"function main() { return {name: 'x'.repeat(7e7)} }",
       "the script gave back more than 64 MiB"},
      {"function main() { return {ports: new Array(5e6).fill(0)} }",
       "the configuration that main returned can't be read: more than 4000000 values"},
      {"new XMLHttpRequest()", "ReferenceError: 'XMLHttpRequest' is not defined"},
  };
  for (const auto& [script, error] : cases) {
    EXPECT_THAT(ErrorText(validated(script)), HasSubstr(error)) << script;
  }
  EXPECT_THAT(ErrorText(validated("function main() { for (;;); }", std::chrono::milliseconds(100))),
              HasSubstr("ran for more than 100 ms"));
  EXPECT_THAT(ErrorText(overridden("const main = (c) => Promise.resolve(c);", {})),
              HasSubstr("not a Promise"));
  // The configuration holds the servers' passwords, which have no place in an error.
  const std::string deep = ErrorText(overridden(
      "function main(c) { for (let i = 0; i < 100; i++) c = {c}; return c }", profile()));
  EXPECT_THAT(deep, HasSubstr("the configuration that main returned can't be read"));
  EXPECT_LT(deep.size(), 200u) << deep;
  // Nor all of a value of another kind, which may be as long as the script's memory allows.
  for (const char* script : {"function main() { return Symbol('x'.repeat(1e6)) }",
                             "function main() { return 10n ** 20000n }",
                             "function main() { return new Function(' '.repeat(1e6)) }"}) {
    const std::string other = ErrorText(validated(script));
    EXPECT_THAT(other, StartsWith("TypeError: main must return the configuration object, not "));
    EXPECT_LT(other.size(), 1100u) << script;
  }
  // Nor in an error about a script that gave the configuration back as a text of another form, or
  // as an object that JSON writes as one.
  const std::pair<const char*, const char*> secrets[] = {
      {"function main(c) { return 'proxies: [{password: hunter2}]' }", "not a string"},
      {"function main(c) { c.proxies[0].password = 'hunter2'; return new String(JSON.stringify(c)) "
       "}",
       "not a string"},
      {"function main(c) { c.proxies[0].password = 'hunter2'; return {toJSON: () => c.proxies} }",
       "not an object that JSON writes as something else"},
      {"function main(c) { return {toJSON: () => 'password: hunter2'} }",
       "not an object that JSON writes as something else"},
  };
  for (const auto& [script, words] : secrets) {
    const std::string text = ErrorText(overridden(script, profile()));
    EXPECT_THAT(text, HasSubstr("must return the configuration object, "s + words)) << script;
    EXPECT_THAT(text, Not(HasSubstr("hunter2"))) << script;
  }
  EXPECT_OK(validated("let plain = 1"));
  // Whose value, larger than any configuration, it doesn't give back.
  EXPECT_OK(validated("'x'.repeat(1e8)"));
}

// The script's main is called by code of the runner's own, which the user has no line of: an error
// names the line of the script that it came from, or none.
TEST_F(ScriptRunner, AnErrorNamesALineOfTheScriptOrNone) {
  const std::pair<const char*, const char*> cases[] = {
      {"// main(", "ReferenceError: 'main' is not defined"},
      {"var main = 5;\n// main(", "TypeError: not a function"},
      {"function main(c) {\n  c.self = c;\n  return c;\n}", "TypeError: circular reference"},
      {"function main(c) {\n  return c.missing.name;\n}",
       "TypeError: cannot read property 'name' of undefined (line 2, column 19)"},
      {"function main(c) {\n  return {toJSON() { throw new Error('late') }};\n}",
       "Error: late (line 2, column 37)"},
      {"function main(c) {\n  return c",
       "SyntaxError: unexpected token in expression: '' (line 2, column 11)"},
  };
  for (const auto& [script, error] : cases) {
    EXPECT_EQ(ErrorText(validated(script)), error) << script;
  }
}

// The engine looks at the clock only while it runs the script's own code, and each of these loops
// inside one of its built-ins for far longer than the limit.
TEST_F(ScriptRunner, ALoopInsideTheEngineStillEndsAtTheLimit) {
  const char* scripts[] = {
      "Array.prototype.indexOf.call({length: 2**53 - 1}, 1)",
      "new Array(2**32 - 1).join('')",
      "'a'.repeat(5e7).indexOf('a'.repeat(1e6) + 'b')",
  };
  for (const char* script : scripts) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(ErrorText(validateWithin(script, 300ms, 20s)),
                HasSubstr("the script ran for more than 300 ms"))
        << script;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << script;
  }
}

// The app ends the program once the script's time is up, but one that has quit or crashed by then
// can't, and a loop inside a built-in would otherwise keep the program running for good. This one
// takes memory and gives it back at each step, so that the program often ends itself while the loop
// holds the heap's lock.
TEST_F(ScriptRunner, TheProgramEndsOfItselfAfterItsTime) {
  const Bytes request =
      encodeScriptRequest("Array.prototype.indexOf.call({length: 2**53 - 1}, 1, 2**40)", {}, 300ms);
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    QProcess child;
    child.start(builtPrograms() + "/KestruneScript" + toQString(platform::ProgramSuffix()), {});
    ASSERT_TRUE(child.waitForStarted());
    child.write(reinterpret_cast<const char*>(request.data()), static_cast<qint64>(request.size()));
    child.closeWriteChannel();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(child.waitForFinished(20'000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

// A script may catch the engine's refusal of memory, keep all that it holds, and be refused again,
// each time inside a built-in that another calls, which leaves the engine little room for its
// error. This script's heap comes to such a point in a request without the globals that the app
// sends.
TEST_F(ScriptRunner, TheProgramTellsOfEachRefusalOfMemoryAfterOneThatWasCaught) {
  QProcess child;
  child.start(builtPrograms() + "/KestruneScript" + toQString(platform::ProgramSuffix()), {});
  ASSERT_TRUE(child.waitForStarted());
  const Bytes request = encodeScriptRequest(
      "const s = 'a'.repeat(1 << 22), keep = []; let last;"
      "try { for (;;) keep.push('y'.repeat(100)) } catch (e) {}"
      "for (let k = 0; k < 50; k++) { try { [...s.matchAll(/a/g)] } catch (e) { last = e } }"
      "throw last",
      {}, 30s);
  child.write(reinterpret_cast<const char*>(request.data()), static_cast<qint64>(request.size()));
  child.closeWriteChannel();
  EXPECT_TRUE(child.waitForFinished(60'000));
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(ErrorText(decodeScriptReply(toView(child.readAllStandardOutput()))),
            "the script used more than 256 MiB of memory");
}

// Each program may take a thread of the processor and 256 MiB of memory, and the user may start a
// script's test as often as he likes.
TEST_F(ScriptRunner, NoMoreProgramsRunAtOnceThanThePoolHasWorkers) {
  QThreadPool& pool = *QThreadPool::globalInstance();
  const int threads = pool.maxThreadCount();
  pool.setMaxThreadCount(2);
  const auto started = std::chrono::steady_clock::now();
  std::vector<Future<void>> runs;
  for (int i = 0; i < 25; ++i) {
    runs.push_back(validateScript("const end = Date.now() + 1500; while (Date.now() < end);"));
  }
  for (const Future<void>& run : runs) EXPECT_OK(test::await(run));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  pool.setMaxThreadCount(threads);
}

// However a run ends, its program, its channels and what the app kept of it go, and the user may
// run scripts all day: some two hundred runs in a row that succeed, fail, are ended as they write a
// reply larger than any configuration, run out of time in the script's code or in a loop of the
// engine's own, where the program is ended, or are abandoned leave the app's programs, descriptors
// and threads as they were.
TEST_F(ScriptRunner, ManyRunsLeaveNothingBehind) {
  struct Held {
    size_t handles = 0, threads = 0, programs = 0;
  };
  // Less the descriptors and threads of the pool's workers, which it ends when they have been idle
  // for long.
  const auto held = [] {
    QThreadPool::globalInstance()->waitForDone();
    return Held{platform::OpenHandleCount(), platform::ThreadCount(),
                platform::ChildProcessCount()};
  };
  const auto run = [&](int times) {
    for (int i = 0; i < times; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(overridden("function main(c) { c.n = 'y'.repeat(1000); return c }", profile()));
      EXPECT_FALSE(overridden("function main() { throw new Error('x') }", profile()));
      // Whose program is ended as it writes.
      if (i % 5 == 0) {
        EXPECT_FALSE(overridden("function main() { return {n: 'x'.repeat(7e7)} }", {}));
      }
      EXPECT_FALSE(validated("for (;;);", 20ms));
      // Whose program is ended once its time and the grace after it are up.
      if (i % 10 == 0) {
        EXPECT_THAT(
            ErrorText(validated("Array.prototype.indexOf.call({length: 2**53 - 1}, 1)", 20ms)),
            HasSubstr("ran for more than 20 ms"));
      }
      auto owner = std::make_unique<QObject>();
      const Future<void> left = validateScript("for (;;);", kScriptTimeLimit, owner.get());
      if (i % 2 == 1) Must(test::await(delay(5ms)));
      owner.reset();
      EXPECT_TRUE(test::FailedWith(test::await(left), kErrAbandoned));
    }
  };
  // The first runs of each kind may leave what the system makes once, such as Windows' threads
  // that wait for the programs to end.
  run(2);
  // Counted as the check below counts, with the poll of `eventually` running, which takes a
  // handle of its own on Windows.
  Held before;
  (void)test::eventually([&] {
    before = held();
    return true;
  });
  run(45);
  EXPECT_TRUE(test::eventually([] { return qApp->findChildren<QProcess*>().empty(); }));
  Held after;
  EXPECT_TRUE(test::eventually([&] {
    after = held();
    return after.handles <= before.handles && after.threads <= before.threads &&
           after.programs <= before.programs;
  })) << after.handles
      << " descriptors, " << after.threads << " threads and " << after.programs
      << " programs, where there were " << before.handles << ", " << before.threads << " and "
      << before.programs;
}

TEST_F(ScriptRunner, AnEngineThatIsMissingOrCrashesIsAnError) {
  const test::TempDir folder;
  setScriptProgramFolder(fromPath(folder.path()));
  EXPECT_THAT(ErrorText(validated("let plain = 1")), HasSubstr("KestruneScript"));
  if (platform::SystemName() == "windows") return;  // which runs no shell script
  const QString fake = fromPath(folder.Write("KestruneScript", "#!/bin/sh\nkill -SEGV $$\n"));
  QFile(fake).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  EXPECT_EQ(ErrorText(validated("let plain = 1")), "the script engine crashed");
  // As it ends itself once the time is up, which may come before it has written its reply, where
  // tearing down a large heap takes longer than the time that it is given after the script's.
  const test::TempDir lateFolder;
  setScriptProgramFolder(fromPath(lateFolder.path()));
  const QString late = fromPath(lateFolder.Write("KestruneScript", "#!/bin/sh\nexit 2\n"));
  QFile(late).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  EXPECT_EQ(ErrorText(validated("let plain = 1", 300ms)), "the script ran for more than 300 ms");
  // Nor is more taken from one than any caller reads.
  const test::TempDir endlessFolder;
  setScriptProgramFolder(fromPath(endlessFolder.path()));
  const QString endless =
      fromPath(endlessFolder.Write("KestruneScript", "#!/bin/sh\nexec cat /dev/zero\n"));
  QFile(endless).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  EXPECT_EQ(ErrorText(validated("let plain = 1", 300ms)), "the script gave back more than 64 MiB");
}

}  // namespace
}  // namespace kestrune::app
