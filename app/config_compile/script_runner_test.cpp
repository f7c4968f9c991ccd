#include "app/config_compile/script_runner.h"

#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::ErrorText;
using testing::HasSubstr;

TEST(ScriptRunner, MainTransformsTheConfiguration) {
  const QString script = "function main(c) { console.log(c); c.port += 1; return c }  // done";
  EXPECT_EQ(Value(test::Must(runOverrideScript(script, {{"port", 1}, {"name", "'\"\u2028"}}))),
            Value(ValueMap{{"port", 2}, {"name", "'\"\u2028"}, {"proxy-providers", ValueMap()}}));
  EXPECT_OK(validateScript("var plain = 1"));
}

TEST(ScriptRunner, EveryWayToGoWrongIsAnError) {
  const std::pair<const char*, const char*> cases[] = {
      {"function main( {", "SyntaxError"},
      {"// main(", "identifier 'main' undefined"},
      {"function main() { throw 'mine' }", "mine"},
      {"function main() { return [] }", "must return an object"},
      {"function main() { return main() + 1 }", "RangeError"},
      {"new XMLHttpRequest()", "identifier 'XMLHttpRequest' undefined"},
  };
  for (const auto& [script, error] : cases) {
    EXPECT_THAT(ErrorText(validateScript(script)), HasSubstr(error));
  }
  for (const char* script : {"function main() { for (;;) try { for (;;); } catch (e) {} }",
                             "throw {toString() { for (;;); }}"}) {
    EXPECT_THAT(ErrorText(validateScript(script, std::chrono::milliseconds(100))),
                HasSubstr("ran for more than"));
  }
}

}  // namespace
}  // namespace kestrune::app
