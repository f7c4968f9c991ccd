#include "app/script_engine/script_engine.h"

#include "tests/support/result_matchers.h"

namespace kestrune::app {
namespace {

using std::chrono::milliseconds;
using test::ErrorText;
using testing::HasSubstr;

constexpr milliseconds kLimit{2000};

Result<std::string> evaluate(std::string_view program) {
  return evaluateScript(program, {}, kLimit);
}

// What later editions of the language a script may use: each program gives a text when the
// construct runs as it should.
TEST(ScriptEngine, WhichLaterSyntaxRuns) {
  struct Case {
    const char* construct;
    const char* program;
    const char* value;  // or nullptr where the engine refuses it
  };
  const Case cases[] = {
      {"arrow functions", "var f = (x) => x + 1; String(f(1))", nullptr},
      {"let", "let a = 1; { let a = 2; } String(a)", nullptr},
      {"const, as if it were var", "const a = 1; { const a = 2; } String(a)", "2"},
      {"template strings", "var a = 1; `a${a + 1}`", nullptr},
      {"spread in arrays", "String([0, ...[1, 2]])", nullptr},
      {"spread in calls", "String(Math.max(...[1, 2]))", nullptr},
      {"spread in objects", "JSON.stringify({...{a: 1}, b: 2})", nullptr},
      {"rest parameters", "function f(a, ...b) { return b.length } String(f(1, 2, 3))", nullptr},
      {"default parameters", "function f(a = 5) { return a } String(f())", nullptr},
      {"destructuring objects", "var {a, b} = {a: 1, b: 2}; String(a + b)", nullptr},
      {"destructuring arrays", "var [a, b] = [1, 2]; String(a + b)", nullptr},
      {"optional chaining", "var o = {}; String(o?.a?.b)", nullptr},
      {"nullish coalescing", "String(null ?? 1)", nullptr},
      {"shorthand properties", "var a = 1; JSON.stringify({a})", "{\"a\":1}"},
      {"shorthand methods", "({f() { return 'm' }}).f()", "m"},
      {"computed keys", "JSON.stringify({['a' + 1]: 2})", "{\"a1\":2}"},
      {"for of", "var s = ''; for (var x of ['a', 'b']) s += x; s", nullptr},
      {"classes", "class A { f() { return 'c' } } new A().f()", nullptr},
      {"generators", "function* g() { yield 1 } String(g().next().value)", nullptr},
      {"async functions", "async function f() { return 1 } typeof f()", nullptr},
      {"exponent operator", "String(2 ** 10)", "1024"},
      {"Promise", "new Promise(function(done) { done() }) && 'made'", nullptr},
      {"Map and Set", "String(new Map([[1, 2]]).get(1) + new Set([1, 1]).size)", nullptr},
      {"Symbol", "typeof Symbol.iterator", "symbol"},
      {"Proxy and Reflect", "String(Reflect.has(new Proxy({a: 1}, {}), 'a'))", "true"},
      {"Object.assign", "JSON.stringify(Object.assign({a: 1}, {b: 2}))", "{\"a\":1,\"b\":2}"},
      {"Object.entries", "JSON.stringify(Object.entries({a: 1}))", "[[\"a\",1]]"},
      {"Array.from", "String(Array.from('ab', function(c) { return c + 1 }))", "a1,b1"},
      {"Array find", "String([1, 2].find(function(x) { return x > 1 }))", "2"},
      {"Array includes", "String([1, NaN].includes(NaN))", "true"},
      {"String includes and startsWith", "String('abc'.includes('b') && 'abc'.startsWith('a'))",
       "true"},
      {"String padStart", "'1'.padStart(3, '0')", "001"},
      {"Unicode regular expressions", "String(/^.$/u.test('\\u{1F1EF}'))", nullptr},
      {"named capture groups", "/(?<y>\\d+)/.exec('a12').groups.y", nullptr},
      {"Array flat", "JSON.stringify([[1, [2]], 3].flat())", "[1,[2],3]"},
      {"Array fill", "String(new Array(2).fill(0))", "0,0"},
      {"Object.values and fromEntries",
       "JSON.stringify(Object.fromEntries([['a', Object.values({b: 1})]]))", "{\"a\":[1]}"},
      {"String padEnd, trimStart and replaceAll",
       "'ab'.padEnd(5, 'xy') + ' a'.trimStart() + 'a.b'.replaceAll('.', '-')", "abxyxaa-b"},
  };
  for (const Case& c : cases) {
    const Result<std::string> value = evaluate(c.program);
    if (c.value) {
      EXPECT_EQ(value, std::string(c.value)) << c.construct;
    } else {
      EXPECT_FALSE(value) << c.construct;
    }
  }
}

TEST(ScriptEngine, TextsCrossInUtf8EvenWhenBuiltFromHalves) {
  const ScriptText globals[] = {{"name", "\U0001F1EF\U0001F1F5 Tokyo \u2028"}};
  const std::pair<const char*, const char*> cases[] = {
      {"name + '\\uD83C\\uDDEF' + String.fromCharCode(0xD83C, 0xDDF5)",
       "\U0001F1EF\U0001F1F5 Tokyo \u2028\U0001F1EF\U0001F1F5"},
      {"String(/\U0001F1EF\U0001F1F5/.test(name)) + name.length", "true12"},
      {"'\\uDC00\\uD800!'", "\ufffd\ufffd!"},
      {"1 + 1", ""},
  };
  for (const auto& [program, value] : cases) {
    EXPECT_EQ(evaluateScript(program, globals, kLimit), std::string(value)) << program;
  }
  EXPECT_THAT(ErrorText(evaluate("throw new Error('\\uD83C\\uDDEF')")),
              testing::Eq("Error: \U0001F1EF"));
}

}  // namespace
}  // namespace kestrune::app
