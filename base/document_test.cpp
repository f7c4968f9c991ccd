#include "base/json.h"
#include "base/yaml.h"
#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

using test::ErrorText;
using test::Must;
using testing::HasSubstr;

TEST(Json, KeepsOrderWideIntegersAndTypes) {
  const std::string text =
      R"({"z":18446744073709551615,"a":[-9223372036854775808,"443",443,0.1,2.0,null,true,{}],)"
      R"("t":"\"\\\n\u0001é🙂","pi":3.141592653589793})";
  EXPECT_EQ(ToJson(Must(ParseJson(text))), text);
  EXPECT_EQ(ToJson(ValueMap{{"a", ValueList{1, 2}}}, 2), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(ToJson("a\xff\xc3"), R"("a\ufffd\ufffd")");
  EXPECT_EQ(ToJson("plain \"q\" b\\s \x7f\x1f~ end"), R"("plain \"q\" b\\s \u007f\u001f~ end")");
}

TEST(Json, AnObjectWrittenFieldByFieldIsItsMapWritten) {
  const auto describe = [](auto& record) {
    record.Field("text", std::string_view("q\"b\\\n\x01\xff é"));
    record.Field("literal", "x");
    record.Field("numbers", std::vector<std::string>{"1", "\""});
    record.Field("none", std::vector<std::string>());
    record.Field("low", INT64_MIN);
    record.Field("high", UINT64_MAX);
    record.Field("small", uint16_t{7});
    record.Field("yes", true);
    record.Field("null", Value());
    record.Object("inner", [](auto& inner) { inner.Field("a", 1); });
    record.Object("empty", [](auto&) {});
  };
  ValueMapWriter tree;
  describe(tree);
  std::string text = "[";
  {
    JsonObjectWriter record(text);
    describe(record);
  }
  EXPECT_EQ(text, "[" + ToJson(tree.Take()));
}

TEST(Json, RefusesWhatIsNotOneDocument) {
  for (const std::string& text :
       {std::string(), std::string("{} x"), std::string("[1,]"), std::string(100000, '[')}) {
    EXPECT_FALSE(ParseJson(text)) << text.substr(0, 10);
  }
}

// Each container, item and member's value counts as one.
TEST(Json, StopsAtTheValuePastTheMost) {
  constexpr std::string_view kSix = R"([1,[2],{"a":null}])";
  EXPECT_EQ(ToJson(Must(ParseJson(kSix, 6))), kSix);
  EXPECT_EQ(ErrorText(ParseJson(kSix, 5)), "more than 5 values");
  EXPECT_EQ(ErrorText(ParseJson("[1,2,3", 2)), "more than 2 values");
}

TEST(ValueMap, FindsKeysOfALargeMapAfterErasing) {
  ValueMap map;
  for (int i = 0; i < 500; ++i) map.Set(std::to_string(i), i);
  for (int i = 0; i < 500; i += 2) EXPECT_TRUE(map.Erase(std::to_string(i)));
  for (int i = 0; i < 500; ++i) EXPECT_EQ(map[std::to_string(i)], i % 2 ? Value(i) : Value());
  EXPECT_EQ(map.begin()->first, "1");
}

TEST(ValueMap, TakesAKeyGivenTwiceAtItsFirstPlaceWithItsLastValue) {
  const ValueMap small{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(ToJson(small), R"({"a":3,"b":2})");
  const ValueMap large{{"0", 0},   {"1", 1},   {"2", 2},   {"3", 3},   {"4", 4},   {"5", 5},
                       {"6", 6},   {"7", 7},   {"8", 8},   {"9", 9},   {"10", 10}, {"11", 11},
                       {"12", 12}, {"13", 13}, {"14", 14}, {"15", 15}, {"16", 16}, {"17", 17}};
  for (int i = 0; i < 18; ++i) EXPECT_EQ(large[std::to_string(i)], i);
  const ValueMap repeated{{"0", 0},   {"1", 1},   {"2", 2},   {"3", 3},   {"4", 4},   {"5", 5},
                          {"6", 6},   {"7", 7},   {"8", 8},   {"9", 9},   {"10", 10}, {"11", 11},
                          {"12", 12}, {"13", 13}, {"14", 14}, {"15", 15}, {"16", 16}, {"3", 17}};
  EXPECT_EQ(repeated.size(), 17u);
  EXPECT_EQ(repeated["3"], 17);
  EXPECT_EQ((repeated.begin() + 3)->first, "3");
}

TEST(Yaml, ReadsTypesAnchorsAndMerges) {
  const Value read = Must(ParseYaml(R"(
base: &base {port: 443, tls: true}
one: {port: "443", <<: *base}
scalars: [0x1F, 010, 1_000, 1e3, ~, yes, 1.2.3.4, !!str 5, 2024-01-01]
80: number as key
)"));
  EXPECT_EQ(ToJson(read["one"]), R"({"port":"443","tls":true})");
  EXPECT_EQ(ToJson(read["scalars"]), R"([31,8,1000,1000.0,null,"yes","1.2.3.4","5","2024-01-01"])");
  EXPECT_EQ(read["80"], "number as key");
  EXPECT_TRUE(Must(ParseYaml("# nothing")).IsNull());
}

TEST(Yaml, RefusesBombsAndAmbiguity) {
  std::string bomb = "a0: &a0 [x, x]\n";
  std::string tower = bomb;
  for (int i = 1; i < 200; ++i) {
    bomb += fmt::format("a{0}: &a{0} [*a{1}, *a{1}]\n", i, i - 1);
    tower += fmt::format("a{0}: &a{0} [*a{1}]\n", i, i - 1);
  }
  const std::pair<std::string, std::string> cases[] = {
      {bomb, "excessive aliasing"},
      {tower, "nested too deeply"},
      {std::string(5000, '['), "nested too deeply"},
      {"a: &a [*a]", "unknown anchor"},
      {"a: 1\na: 2", "line 2: mapping key \"a\" already defined"},
      {"a: \xff", "UTF-8"}};
  for (const auto& [text, problem] : cases) {
    EXPECT_THAT(ErrorText(ParseYaml(text)), HasSubstr(problem));
  }
}

TEST(Yaml, WhatIsWrittenReadsBackTheSame) {
  ValueMap map{
      {"nested", ValueList{ValueList{1, 2.0}, ValueMap{{"a", ValueMap()}, {"b", nullptr}}}}};
  for (const char* text : {"0123", "true", "", "1e3", "~", "a: b", "a #b", "- x", " x", "x\ny\n",
                           "*.example.com", "<<", "🇯🇵 Tokyo", "\x7f\u2028", "x:", "a\tb"}) {
    map.Set(text, text);
  }
  map.Set(std::string(2000, 'k'), ValueList{true, false});
  EXPECT_EQ(Must(ParseYaml(ToYaml(map))), Value(map));

  const std::string text = "id: 0123\nlist:\n  - name: 🇯🇵 a\n    udp: \"no\"\n  - MATCH,DIRECT\n";
  EXPECT_EQ(ToYaml(Must(ParseYaml(text))), text);
}

}  // namespace
}  // namespace kestrune
