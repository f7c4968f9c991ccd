#include "app/script_engine/script_engine.h"

#include "base/text.h"
#include "tests/support/result_matchers.h"

namespace kestrune::app {
namespace {

using std::chrono::milliseconds;
using test::ErrorText;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::string_literals;

constexpr milliseconds kLimit{5000};

Result<std::string> evaluate(std::string_view program, milliseconds limit = kLimit) {
  return evaluateScript(program, {}, limit);
}

TEST(ScriptEngine, TextsCrossInUtf8) {
  const ScriptText globals[] = {{"name", "\U0001F1EF\U0001F1F5 Tōkyō \u2028"}};
  const std::pair<const char*, const char*> cases[] = {
      {"name + '\\uD83C\\uDDEF' + String.fromCharCode(0xD83C, 0xDDF5)",
       "\U0001F1EF\U0001F1F5 Tōkyō \u2028\U0001F1EF\U0001F1F5"},
      {"`${/^\\p{RI}{2}/u.test(name)} ${[...name].length} ${name.length}`", "true 10 12"},
      {"'\\uDC00\\uD800!'", "\ufffd\ufffd!"},
      {"1 + 1", ""},
  };
  for (const auto& [program, value] : cases) {
    EXPECT_EQ(evaluateScript(program, globals, kLimit), std::string(value)) << program;
  }
}

TEST(ScriptEngine, ErrorsGiveTheEnginesMessageAndPlace) {
  const std::pair<const char*, const char*> cases[] = {
      {"let a = 1;\nlet b = (a;", "SyntaxError: expecting ')' (line 2, column 11)"},
      {"const f = () => {\n  missing();\n};\nf();",
       "ReferenceError: 'missing' is not defined (line 2, column 3)"},
      {"null.name", "TypeError: cannot read property 'name' of null (line 1, column 5)"},
      {"throw new Error('\\uD83C\\uDDEF')", "Error: \U0001F1EF (line 1, column 16)"},
      {"throw 'mine'", "mine"},
      {"throw {toString() { throw 1 }}", "an error that cannot be shown as text"},
      {"throw ''", "an error with no text"},
      {"throw {toString() { return ' \\n' }}", "an error with no text"},
      {"new XMLHttpRequest()", "ReferenceError: 'XMLHttpRequest' is not defined (line 1, "},
      {"require('fs')", "ReferenceError: 'require' is not defined"},
  };
  for (const auto& [program, error] : cases) {
    EXPECT_THAT(ErrorText(evaluate(program)), StartsWith(error)) << program;
  }
  EXPECT_EQ(evaluate("console.log('goes nowhere'); console.warn(1); 'still here'"), "still here");
  // A script may throw a text as long as its memory allows, of which a reader needs the start.
  const std::pair<const char*, const char*> long_ones[] = {
      {"throw 'x'.repeat(1e6)", ""},
      {"throw new Error('\u9999'.repeat(1e6))", " (line 1, column 16)"},
  };
  for (const auto& [program, place] : long_ones) {
    const std::string error = ErrorText(evaluate(program));
    EXPECT_LE(error.size(), 1100u) << program;
    EXPECT_TRUE(IsValidUtf8(error)) << program;
    EXPECT_THAT(error, EndsWith("\u2026"s + place)) << program;
  }
}

// The script owns the trace that the place is read from, and may make it as long as its memory
// allows.
TEST(ScriptEngine, APlaceIsReadFromAnyTrace) {
  const std::pair<const char*, const char*> cases[] = {
      {"at myscript:3:4, at script:5:6x, at script:7", "Error: mine"},
      {"at (script:7:8)", "Error: mine (line 7, column 8)"},
      {"script:9:10", "Error: mine (line 9, column 10)"},
  };
  for (const auto& [trace, error] : cases) {
    const std::string program =
        fmt::format("const e = new Error('mine'); e.stack = '{}'; throw e", trace);
    EXPECT_EQ(ErrorText(evaluate(program)), error) << trace;
  }
  // No program that the engine can hold has a line or column of ten digits.
  EXPECT_EQ(ErrorText(evaluate("const e = new Error('long'); "
                               "e.stack = 'script:' + '1'.repeat(1e7) + ':2'; throw e")),
            "Error: long");
  EXPECT_EQ(ErrorText(evaluate("const e = new Error('long'); "
                               "e.stack = 'script:1:' + '2'.repeat(10) + ' script:3:4'; throw e")),
            "Error: long (line 3, column 4)");
}

// Each limit ends the run with a word on which one it was, within about its own time, and leaves
// nothing behind for the next run.
TEST(ScriptEngine, ScriptsEndAtTheirLimits) {
  // Time enough for the memory or the stack to fill on a busy machine, so that their limit, not
  // the clock, ends the run.
  constexpr milliseconds kTimeToFill{30000};
  struct Case {
    const char* what;
    const char* program;
    milliseconds limit;
    const char* error;
  };
  const Case cases[] = {
      {"a loop", "for (;;);", milliseconds(200), "the script ran for more than 200 ms"},
      {"a loop that catches", "for (;;) try { for (;;); } catch (e) {}", milliseconds(200),
       "the script ran for more than 200 ms"},
      {"a loop in turning the error into text", "throw {toString() { for (;;); }}",
       milliseconds(200), "the script ran for more than 200 ms"},
      {"large arrays", "const a = []; for (;;) a.push(new Array(1e5).fill(0));", kTimeToFill,
       "the script used more than 256 MiB of memory"},
      {"a string that doubles", "let s = 'x'; for (;;) s += s;", kTimeToFill,
       "InternalError: string too long"},
      {"many small objects", "const a = []; for (let i = 0; ; i++) a.push({i});", kTimeToFill,
       "the script used more than 256 MiB of memory"},
      {"the runs of a regular expression", "const a = []; for (;;) a.push(/x(y)z/g.exec('xyz'));",
       kTimeToFill, "the script used more than 256 MiB of memory"},
      {"the memory's error caught and thrown on",
       "try { const a = []; for (;;) a.push({}); } catch (e) { throw e }", kTimeToFill,
       "the script used more than 256 MiB of memory"},
      {"an error of the script's own after it caught the memory's",
       "try { const a = []; for (;;) a.push(new Array(1e5).fill(0)); } catch (e) {}\nmissing()",
       kTimeToFill, "ReferenceError: 'missing' is not defined (line 2, column 1)"},
      {"a refusal in writing the trace of an error, as of a name beyond ASCII",
       "const n = '\\u00e9'.repeat(1.2e8); ({[n]() { null.x }})[n]()", kTimeToFill,
       "the script used more than 256 MiB of memory"},
      {"a refusal in writing the trace of the memory's error",
       "({['\\u00e9'.repeat(1e3)]() { let l; for (let i = 0;; i++) l = [l, 'x'.repeat(1e3) + i] }})"
       "['\\u00e9'.repeat(1e3)]()",
       kTimeToFill, "the script used more than 256 MiB of memory"},
      {"a built-in that gives up on a refusal without throwing anything",
       "'a'.repeat(2 ** 25).normalize('NFD')", kTimeToFill,
       "the script used more than 256 MiB of memory"},
      // Each round fills what `big` leaves of the memory with the small blocks of the matches
      // and is refused at another point among them. The room is kept to 16 MiB, as each small
      // block costs a checker of memory some twenty times what it costs the engine.
      {"refusals with no room left for the error that a built-in called by another throws",
       "const big = 'x'.repeat(240 << 20), s = 'a'.repeat(1 << 22); let last;"
       "for (let k = 0; k < 24; k++) {"
       "  const pad = 'y'.repeat(k * 2039); try { [...s.matchAll(/a/g)] } catch (e) { last = e } }"
       "throw last",
       kTimeToFill, "the script used more than 256 MiB of memory"},
      {"a value with no room left to be written out in UTF-8", "'\\u9999'.repeat(6e7)", kTimeToFill,
       "the script used more than 256 MiB of memory"},
      {"an error with no room left to be written out in UTF-8",
       "throw new Error('\\u9999'.repeat(6e7))", kTimeToFill,
       "the script used more than 256 MiB of memory"},
      {"the text of a thrown object with no room left to be written out in UTF-8",
       "throw {toString() { return '\\u9999'.repeat(6e7) }}", kTimeToFill,
       "the script used more than 256 MiB of memory"},
      {"deep recursion", "function f(n) { return f(n + 1) + 1 } f(0)", kTimeToFill,
       "InternalError: stack overflow"},
      {"deep recursion through JSON",
       "let o = {}; for (let i = 0; i < 1e6; i++) o = {o}; JSON.stringify(o)", kTimeToFill,
       "InternalError: stack overflow"},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(ErrorText(evaluate(c.program, c.limit)), HasSubstr(c.error)) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + milliseconds(2000)) << c.what;
    EXPECT_EQ(evaluate("typeof s + typeof a + [1, 2].map((x) => x * 2)"), "undefinedundefined2,4")
        << c.what;
  }
}

}  // namespace
}  // namespace kestrune::app
