/*
 * Runs whole override blocks and single expressions on small YAML mappings and compares the
 * resulting mapping or the error text. Most tests are tables whose rows pair an expression with
 * what it should give. Applied compiles and runs one expression on its own copy of a proxy, so no
 * row sees another's changes. ErrorText gives "<ok>" for a success, which lets one table hold both
 * failing and passing rows.
 */
#include "core/Corvane/adapter/provider/override/override.h"

#include "base/text.h"
#include "base/yaml.h"
#include "core/runtime/task_group.h"
#include "tests/support/result_matchers.h"

namespace kestrune::provider {
namespace {

using test::ErrorText;
using test::Must;
using testing::HasSubstr;
using Cases = std::initializer_list<std::pair<std::string, std::string>>;

Value Yaml(std::string_view text) { return Must(ParseYaml(text)); }

// A parse error and a failed run come back the same way, through the two TRYs, so callers that
// care which one it was must look at the text.
Result<Value> Applied(std::string_view source, Value proxy) {
  TRY(TRY(OverrideExpr::Parse(source)).Apply(proxy));
  return proxy;
}

// Many expected values and error texts below depend on this mapping: the 5-byte name, the port
// 443, the three items of the list, and the absence of a key "no".
const char* const kProxy =
    "{name: HK 01, port: 443, tfo: true, list: [1, 2, 3], map: {b: 1, a: {c: 2}}}";

Result<Value> Values(const std::string& expression) {
  // The brackets collect a stream of any length into one list. Without them, an expression with
  // three results could not be assigned, and one with none would leave .out unset.
  return TRY(Applied(".out = [" + expression + "]", Yaml(kProxy)))["out"];
}

// Each expression with the values that it yields, as the items of a YAML list.
void ExpectValues(Cases cases) {
  for (const auto& [expression, expected] : cases) {
    const Result<Value> values = Values(expression);
    // Stops here on a failure, because the next line reads the value.
    ASSERT_OK(values) << expression;
    EXPECT_EQ(*values, Yaml("[" + expected + "]")) << expression;
  }
}

TEST(OverrideTest, AppliesKeysThenNameRulesThenAffixesThenExpressions) {
  // The name shows the order of the steps. The first rule matches "HK " before the 0 and makes
  // "HK-01"; the second turns "-0" into "$", since $$ is an escaped dollar, which gives "HK$1".
  // The brackets come next, and the expression then sees both the final name and the udp that the
  // plain key has set. The empty dialer-proxy is written because it is set, while tfo, which the
  // block lacks, keeps the proxy's value.
  const auto schema = Must(DecodeAs<OverrideSchema>(Yaml(R"yaml(
udp: false
routing-mark: "7"
dialer-proxy: ""
additional-prefix: "["
additional-suffix: "]"
proxy-name: [{pattern: '^(?<area>\w+) (?=0)', target: "${area}-"}, {pattern: "-0", target: $$}]
override-expr: ['.sni = "\(.name) \(.udp)"']
)yaml"),
                                                    kProviderDecoder));
  Value proxy = Yaml("{name: HK 01, udp: true, tfo: true}");
  ASSERT_OK(schema.Apply(proxy));
  EXPECT_EQ(proxy, Yaml("{name: '[HK$1]', udp: false, tfo: true, routing-mark: 7, dialer-proxy: '',"
                        " sni: '[HK$1] false'}"));

  const auto decode = [](std::string_view yaml) {
    return DecodeAs<OverrideSchema>(Yaml(yaml), kProviderDecoder);
  };
  // The end of the 4-byte source ".a =" is column 5.
  EXPECT_THAT(ErrorText(decode("override-expr: [.a =]")), HasSubstr("column 5: expected value"));
  EXPECT_THAT(ErrorText(decode("proxy-name: [{pattern: (}]")), HasSubstr("error parsing regexp"));
  // Expressions count from 0. The first one sets .a to 1, so the second yields that integer where
  // a mapping is required.
  EXPECT_EQ(ErrorText(Must(decode("override-expr: [.a = 1, .a]")).Apply(proxy)),
            R"(override-expr[1] ".a": filter expression must produce a mapping, got !!int)");
}

// Its search gives up on the rest of the name, whose rename can't then be told from one that found
// nothing more: the name is neither half renamed nor kept.
TEST(OverrideTest, ANameRuleWhoseSearchGivesUpFailsTheOverride) {
  OverrideSchema schema;
  // "HK" matches at once, so a replacement is already due when the second branch starts on the run
  // of a's. The b after them keeps $ from matching, and the search tries ever more ways to split
  // the run.
  schema.proxy_name = {{Must(OverrideProxyName::Pattern::Parse("HK|(a+)+$")), "JP"}};
  // Checked with the cap of a short name's search and with the budget of a long one's.
  for (const size_t length : {30, 300}) {
    Value proxy = Yaml("{name: HK 01}");
    proxy.Set("name", "HK " + std::string(length, 'a') + "b");
    EXPECT_EQ(ErrorText(schema.Apply(proxy)),
              "proxy name replace error: the search took more steps than it may")
        << length;
  }
  // Two a's can be split in few ways, so the same search ends without another match and the rename
  // succeeds.
  Value proxy = Yaml("{name: HK aab}");
  ASSERT_OK(schema.Apply(proxy));
  EXPECT_EQ(proxy["name"], Value("JP aab"));
}

TEST(OverrideExprTest, StatementsChangeTheMapping) {
  const Value before = Yaml("{n: 1, s: x, l: [1, 2, 3]}");
  // In the first row the comment swallows the second line too, so n ends at 2, not 9, and writing
  // index 1 of a new list fills index 0 with null. In the second the list doubles to [2, 4, 6]
  // before its last item loses 1. In the third, assigning an empty stream leaves .n and .s as they
  // were, and .s.b = 1 does not turn the text into a mapping.
  for (const auto& [source, expected] : Cases{
           {".a-b.c[1] = .n | .n += 1 # .n = 9\n | .n = 9",
            "n: 2, s: x, l: [1, 2, 3], a-b: {c: [null, 1]}"},
           {R"(.l[] |= . * 2 | .l[-1] -= 1 | .["k y"] += 1)", "n: 1, s: x, l: [2, 4, 5], k y: 1"},
           {".s.b = 1 | .m[] = 1 | .n = select(false) | .s |= select(false)",
            "n: 1, s: x, l: [1, 2, 3], m: null"},
           {"(.[] | select(. == 1)) = 7 | (select(.no) | .x) = 1 | (.new | .[0]) = 0",
            "n: 7, s: x, l: [1, 2, 3], new: [0]"},
           {"(.l[] | select(. > 1)) *= 10", "n: 1, s: x, l: [1, 20, 30]"},
           {"del(.l[0], .l[-2], .s.b, .n)", "s: x, l: [3]"},
           {"del(.[])", ""},
           {R"(. = . | select(.n) | .s = .l | with_entries(select(.key != "l")))",
            "n: 1, s: [1, 2, 3]"},
       }) {
    EXPECT_EQ(Must(Applied(source, before)), Yaml("{" + expected + "}")) << source;
  }
}

TEST(OverrideExprTest, StreamsAndOperators) {
  // In (1, 2) + (10, 20) the right side varies fastest. (false, null) and (1 % 0) yields two
  // falses without failing, since the right side is not evaluated, and .no or 0 is true because 0
  // counts as true. The lowest int64 is accepted as a literal only with its sign. 1e-400 is too
  // small for a double and becomes 0.0. A key given twice in a mapping keeps its last value, so
  // "c" is null.
  ExpectValues({
      {".map[], .no, .no[], .no.x[], .list[7], ..port, .list[-1]",
       "{c: 2}, 1, null, null, null, 443, 3"},
      {".list[] | (., . * 10)", "1, 2, 3, 10, 20, 30"},
      {"(1, 2) + (10, 20)", "11, 21, 12, 22"},
      {R"((false, 1) // "x", .no[] // 2, (false, null) and (1 % 0), .no or 0)",
       "x, 1, 2, false, false, true"},
      {"1 + 2 * 3 - 4 == 3 and 2 < 3, 10 - 2 - 3, .port -1, 0x1E, -9223372036854775808",
       "true, 5, 442, 30, -9223372036854775808"},
      {"4 / 2, -7 % 3, 7.5 % 2, 1 + 2.5, 1 / 0, 1e3, 1e-400, -1e-400, 5e-324 > 0",
       "2.0, -1, 1.5, 3.5, .inf, 1000.0, 0.0, -0.0, true"},
      {R"("a" + 1, 1 + "a", "a" + null, null + 1, "ab" * 2, 2 * "ab", "a,b" / ",", "" / ",")",
       "a1, 1a, a, 1, abab, abab, [a, b], []"},
      {"[1] + 2, [1] + [[2]], [1] + null, [1, 2, 1.0, 2] - [2, 1], [1] * [3]",
       "[1, 2], [1, [2]], [1], [1.0], [3]"},
      {R"(.map * {"a": {"d": 3}}, .map + {"a": {"d": 3}})",
       "{b: 1, a: {c: 2, d: 3}}, {b: 1, a: {d: 3}}"},
      {R"(1 == 1.0, "1" == 1, [] == [], null == false, "null" == null, null <= null, null < 1, "a" < "b")",
       "false, true, false, false, false, true, false, true"},
      {R"({"a": .no[], "b": (1, 2), "c": 1, "c": ~}, (.map | .b += 1 | .a = .b))",
       "{b: 2, c: null}, {b: 2, a: 2}"},
      {R"x("\(1000000) \(1e6) \(0.00001) \(2.0) \(.no)\(.no[]) \(.list[]) \(\"q\" + (\"r\")) \t\\n")x",
       R"('1000000 1e+06 1e-05 2 null 1 qr \t\n')"},
  });
}

TEST(OverrideExprTest, Functions) {
  // In the first sub, each "ab" becomes "ba$$": $x gives b, ${1} gives a, $1x names a group that
  // does not exist and gives nothing, $$ gives one dollar, and the last $ stands for itself. With
  // "x*|b" the empty match of x* wins before b is tried, so b stays. In "baac" no empty match is
  // taken right after "aa". unique counts "1", 1 and 1.0 as the same and keeps the first. NaN
  // equals nothing, itself included, so only its type is compared.
  ExpectValues({
      {R"(.list | has(-3), .list | has(3), .list | has(1.0), has("tfo"), .no | not)",
       "true, false, false, true, true"},
      {"[] | all, [0, null] | all, [0, null] | any, .list | all_c(. > 1), .list | any_c(. > 2), "
       ".list | any_c(.[])",
       "true, false, true, false, true, false"},
      {R"x(.name | test("(?i)^hk"; "gg"), "abab" | sub("(a)(?P<x>b)", "$x${1}$1x$$$"), "abc" | sub("x*|b", "-"))x",
       "true, ba$$ba$$, -a-b-c-"},
      {R"("baac" | sub("a*", "-"), "abab" | sub("^a|b$", "x"))", "-b-c-, xbax"},
      // Between the characters that split("") cuts, of which a byte that is not UTF-8 is one.
      {"\"a\x80\x80\xc3\xa9\xa9\xe2\x82\" | sub(\"\", \"-\") == "
       "\"-a-\x80-\x80-\xc3\xa9-\xa9-\xe2-\x82-\"",
       "true"},
      {"\"\u3000 é x\u00a0\" | trim | (upcase, length), \"ÉΣA\" | downcase", "É X, 4, éσa"},
      {R"("Ηνωμένο Βασίλειο" | upcase, "ǅ ᾈ µſ ß" | upcase, "ǅ ᾈ" | downcase)",
       "ΗΝΩΜΈΝΟ ΒΑΣΊΛΕΙΟ, Ǆ ᾈ ΜS ß, ǆ ᾀ"},
      {"\"ıͅ ⅱ ⓚ\" | upcase, \"İ Ⅱ Ⓚ\" | downcase", "IΙ Ⅱ Ⓚ, i ⅱ ⓚ"},
      {R"(["a", null, 1, true, []] | join(","), "é," | split(""), "" | split(","), .no | split(","))",
       "'a,,1,true,', [é, ','], ['']"},
      {R"({"b": 0, "B": 0} | keys, .list | keys, [3, "a", null, [], true, 1.5, false] | sort)",
       "[B, b], [0, 1, 2], [null, false, true, 1.5, 3, a, []]"},
      {R"(["1", 1, 1.0, [1], [1]] | unique, [[1, [2]]] | (flatten, flatten(1)), .list | reverse)",
       "['1', [1]], [1, 2], [1, [2]], [3, 2, 1]"},
      {R"(("42", "0x1F", "0o17", "1_000", "0x1p-2", "9223372036854775808", "-Inf") | tonumber, ("+nan", "-NaN") | tonumber | type)",
       "42, 31, 15, 1000.0, 0.25, 9223372036854775808.0, -.inf, '!!float', '!!float'"},
      {R"((null, 5, "5", [1, ["a", "2"]], .map, {}) | tostring, 1.5 | type)",
       R"('null', '5', '5', "- 1\n- - a\n  - \"2\"", "a:\n    c: 2\nb: 1", '{}', '!!float')"},
      {R"(contains({"map": {"a": {}}, "name": "HK"}), .list | contains([3, 4]), 1 | contains(1.0))",
       "true, false, false"},
      {".list | map(. + 1, select(. == 1)), .map | filter(. == 1), .list | map_values(select(. > "
       "2) | 0)",
       "[2, 3, 4, 1], [1], [1, 2, 0]"},
      {".no | to_entries, [7] | to_entries, .map | to_entries | from_entries",
       "[{key: 0, value: 7}], {a: {c: 2}, b: 1}"},
  });
}

TEST(OverrideExprTest, SaysWhereAnExpressionIsMalformed) {
  // Columns count bytes. The é is 0xc3 0xa9 in UTF-8: the first byte passes as a letter of ISO
  // 8859-1, the second does not, so the error names '©' at column 3. In "x\" the quote is escaped,
  // which leaves the string open. For a malformed interpolation the inner column counts within its
  // own text: in "1 2" the 2 stands at 3, while the string itself begins at column 2.
  for (const auto& [source, error] : Cases{
           {" # nothing", "expression is empty"},
           {".a !", "unexpected '!' at column 4"},
           {".é", "unexpected '©' at column 3"},
           {"\x01 \x7f", R"(unexpected '\x01' at column 1)"},
           {". \x9b[0m", R"(unexpected '\u009b' at column 3)"},
           {". \xad", R"(unexpected '\u00ad' at column 3)"},
           {R"(.a = "x\")", "unterminated string at column 6"},
           {".a = 1 |", "column 9: expected expression after pipe"},
           {".a = .b or .c", R"(column 9: unexpected "or")"},
           {"del(.a, .)", "column 11: del(.) cannot be represented by a mapping override"},
           {". | del(.a)", R"(column 5: unknown function "del")"},
           {"(select(.a)) = 1", "column 14: conditional assignment must select a path"},
           {".a.[0]", "column 4: expected field name after '.'"},
           {".a[-1.5]", R"(column 4: invalid array index "-1.5")"},
           {"-.a", "column 1: unary '-' is only supported for number literals"},
           {"9223372036854775808", R"(column 1: invalid number "9223372036854775808")"},
           {"-0x1e", R"(column 2: invalid number "-0x1e")"},
           {"1e+", R"(column 1: invalid number "1e+")"},
           {"-1e309", R"(column 2: invalid number "-1e309")"},
           {"{a: 1}", "column 2: expected quoted map key"},
           {"nope(1", "column 7: expected ')' after function arguments"},
           {R"("\(1")", "column 1: unterminated interpolation"},
           {R"x( "\(1 2)")x", R"(column 2: invalid interpolation: column 3: unexpected "2")"},
       }) {
    EXPECT_EQ(ErrorText(OverrideExpr::Parse(source)), error);
  }
}

TEST(OverrideExprTest, SaysWhyARunFails) {
  // These sources all parse; the failure comes from the values they meet, so each row depends on
  // the proxy. Even all_c without its condition is refused only when it runs. "" * 10000001 fails
  // although its result would be empty, because the cap is on the count and not on the size.
  for (const auto& [source, error] : Cases{
           {"select(.no)", "filter expression produced no result; a mapping is required"},
           {". = 5", "root expression must produce a mapping, got !!int"},
           {".a = .list[]", "expression produced 3 results; collect them with [...]"},
           {".a[0][-1].b = 1", "update .a[0][-1].b: array index -1 is out of range"},
           {"(.map) += 1", "update selected path: cannot add mapping and !!int"},
           {"1 + null", "operator + cannot be used with !!int and !!null"},
           {".list - 1", "!!int cannot be subtracted from !!seq"},
           {R"("a" * 2.0)", "string multiplier must be a non-negative integer"},
           {R"("" * 10000001)", "string multiplier cannot exceed 10 million"},
           {"7 % 0", "cannot modulo by zero"},
           {R"(1 < "a")", "cannot compare number and !!str"},
           {"test(1, 2, 3)", "test expects [1 2] arguments, got 3"},
           {R"(test(1, "gi"))", R"(unsupported test options "gi")"},
           {R"(.name | sub("a", .no[]))", "sub argument 2 must be a string"},
           {".no | upcase", "upcase requires string input"},
           {"[{}, []] | sort", "sort only supports scalar array values in override-expr"},
           {R"("1e400" | tonumber)", R"(cannot convert "1e400" to number)"},
           {R"("-0x10" | tonumber)", R"(cannot convert "-0x10" to number)"},
           {"1 | contains([])", "!!seq cannot check contained in !!int"},
           {"all_c", "all_c expects a condition"},
           {"1 | map(.)", "map: expected array or mapping, got !!int"},
           {".list | to_entries | from_entries", "entry 0 key must be a string in override-expr"},
       }) {
    EXPECT_EQ(ErrorText(Applied(source, Yaml(kProxy))), error);
  }
}

TEST(OverrideExprTest, NoExpressionExhaustsMemoryOrATasksStack) {
  const auto times = [](std::string_view text, int count) {
    return Join(std::vector<std::string_view>(count, text), "");
  };
  TaskGroup task;
  // Spawned so that the deeply nested sources meet the stack of a task and not that of the test's
  // own thread.
  task.Spawn([&] {
    // The repeated doublings would need 5 * 2^64 bytes for the name and 2^50 copies of the
    // mapping, so they must be refused on the way. The row that ends in "[" passes through the
    // binary operators at every level of nesting, which uses more stack for each level than plain
    // parentheses. The rows that expect "<ok>" guard the other side: limits so tight that ordinary
    // long or nested expressions fail would break them.
    for (const auto& [source, error] : Cases{
             {times("(", 100'000), "nested too deeply"},
             {times(".a = ", 100'000), "nested too deeply"},
             {times("1 or 1 and 1 // 1 == 1 + 1 * [", 100), "nested too deeply"},
             {times(".a", 1000) + " = 1", "path is too long"},
             {times(R"(. = {"a": .} | )", 1000) + ".", "nested too deeply"},
             {".a[9223372036854775807] = 1", "too much memory"},
             {R"(.a = .name * 10000000 * 10000000)", "too much memory"},
             {times(".name += .name | ", 64) + ".", "too much memory"},
             {times("[., .] | ", 50) + ".", "too much memory"},
             {R"(.a = ("x" * 5000 | sub("", "y" * 100000)))", "too much memory"},
             {R"(.a = ("x" * 100000 | split("") | join("y" * 100000)))", "too much memory"},
             {R"(.a = ("x" * 100000 | split("") | . - .))", "too much memory"},
             {R"(.a = ("a" * 10000000 | [contains("a" * 4000 + "b"), contains("a" * 4000 + "b")]))",
              "too much memory"},
             {R"(.a = ("ab" * 50000 | test("[ab]*a" + "[ab]" * 20000)))", "too much memory"},
             {R"(.a = ("a" * 100000 | sub("a.*X|a", "b")))", "too much memory"},
             {R"(.a = ("x" * 100 | split("") | map("" | test("\\pL{100}"))))", "too much memory"},
             {R"(.a = ("x" * 20 | split("") | map(test("\\pL{0}" * 3000))))", "too much memory"},
             {R"(.a = ("a," * 2000 | sub(",", ";") | test("(;a)+;$")))", "<ok>"},
             {".a = " + times("1 + ", 10'000) + R"(("ab" * 10000000 | length))", "<ok>"},
             {".list |= " + times("map_values([.] | ", 19) + "." + times(")", 19), "<ok>"},
         }) {
      EXPECT_THAT(ErrorText(Applied(source, Yaml(kProxy))), HasSubstr(error))
          << source.substr(0, 60);
    }
  });
  // Must come before the clock starts, so that the table's work is not timed, and before the
  // lambda's captured locals go away.
  task.Wait();

  // A comparison with a long text costs no more than the text's length once.
  const auto start = std::chrono::steady_clock::now();
  // 4000 comparisons with a text of 10 million bytes: copying it each time would move 40 billion
  // bytes.
  EXPECT_EQ(
      ErrorText(Applied(R"(.a = "x" * 10000000 | .b = [("x" * 4000 | split("") | .[]) == .a])",
                        Yaml(kProxy))),
      "<ok>");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  OverrideSchema schema;
  schema.override_expr = {Must(OverrideExpr::Parse(".name *= 100000"))};
  Value proxy = Yaml(kProxy);
  // The name grows to 500,000 bytes, which the budget allows but which exceeds the 262,144 that
  // expressions may add.
  EXPECT_THAT(ErrorText(schema.Apply(proxy)), HasSubstr("grown too large"));
  // Each of these takes a third of the budget or more. A long list of them must not take as
  // many budgets, or one proxy's override could take any time at all.
  schema.override_expr.assign(
      8, Must(OverrideExpr::Parse(R"(.a = ("x" * 100000 | split("") | map(.) | length))")));
  proxy = Yaml(kProxy);
  EXPECT_THAT(ErrorText(schema.Apply(proxy)), HasSubstr("too much memory or time"));
  // Each rule matches the whole name and doubles it, so the length check stops the chain long
  // before the 64th. The expressions are still in the schema, but the name rules run first and
  // their error is the one returned.
  schema.proxy_name.assign(64, {Must(OverrideProxyName::Pattern::Parse(".+")), "$0$0"});
  proxy = Yaml(kProxy);
  EXPECT_EQ(ErrorText(schema.Apply(proxy)), "proxy name replace error: the name is too long");
}

// What unique tells values apart by is paid for as what it makes. A collection's key is its YAML,
// which for a value nested deep in the proxy is indented on each line by more than the line's value
// takes: here some four times the value, which sort, making as much else, leaves within the budget.
TEST(OverrideExprTest, UniquePaysForTheKeysOfItsValues) {
  Value deep = ValueList(150'000, Value(7));
  for (int i = 0; i < 60; ++i) deep = ValueMap{{"a", std::move(deep)}};
  const Value proxy = ValueMap{{"name", "HK"}, {"deep", std::move(deep)}};
  // Run first as a control: since sort passes on the same proxy, the failure of unique comes from
  // its keys and not from the size of the value.
  EXPECT_EQ(ErrorText(Applied(".n = ([.deep] | sort | length)", proxy)), "<ok>");
  EXPECT_THAT(ErrorText(Applied(".n = ([.deep] | unique | length)", proxy)),
              HasSubstr("too much memory"));
}

}  // namespace
}  // namespace kestrune::provider
