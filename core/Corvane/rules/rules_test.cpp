// What each type of rule matches is tested through the running core, in tests/e2e/routing.
#include <zstd.h>

#include <random>

#include "base/text.h"
#include "core/Corvane/component/cidr/ip_cidr_set.h"
#include "core/Corvane/component/resource/fetcher.h"
#include "core/Corvane/component/resource/vehicle.h"
#include "core/Corvane/component/trie/domain_set.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/rules/parser.h"
#include "core/Corvane/rules/provider/bundle.h"
#include "core/Corvane/rules/provider/strategy.h"
#include "platform/files.h"
#include "tests/support/archive/archive_file.h"
#include "tests/support/folder_of_any_name.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::rules {
namespace {

using test::ErrorText;
using test::Must;
using testing::HasSubstr;

// The scope is empty by default, so a SUB-RULE line parsed without one finds no list to lead to.
// Tests that need lists pass them in, and the lists must exist by then, since a name that is not
// there is an error here and not at match time.
Result<RulePtr> Parse(std::string_view line, const RuleScope& scope = {}) {
  return ParseRule(ParseRulePayload(line, /*need_target=*/true), scope);
}

TEST(Rules, BadLinesAreRefused) {
  std::string nested = "DOMAIN,a";
  // Each turn wraps the line once more: NOT,((DOMAIN,a)), then NOT,((NOT,((DOMAIN,a)))), up to
  // 1000 levels. The parser has to refuse this by its depth, before recursion on a line from a
  // configuration can use up the stack.
  for (int i = 0; i < 1000; ++i) nested = "NOT,((" + nested + "))";
  // The second text need only be part of the error. 65616 is 65536 + 80, so a port cut to 16 bits
  // before its range is checked would pass as 80.
  const std::pair<std::string, const char*> cases[] = {
      {"HOST,a,DIRECT", "unsupported rule type: HOST"},
      {"DOMAIN-KEYWORD,,DIRECT", "missing subsequent parameters"},
      {"DOMAIN-REGEX,(,DIRECT", "missing closing parenthesis"},
      {"IP-CIDR,10.0.0.0/33,DIRECT", "payloadRule error"},
      {"DST-PORT,65616,DIRECT", "invalid range"},
      {"DST-PORT,/,DIRECT", "payloadRule error"},
      {"AND,((DOMAIN,a),DIRECT", "payload format error"},
      {"NOT,((DOMAIN,a),(DOMAIN,b)),DIRECT", "payload format error"},
      {"OR,((MATCH,a)),DIRECT", "unsupported rule type [MATCH]"},
      {"SUB-RULE,(DOMAIN,a),none", "sub-rule [none] not found"},
      {nested + ",DIRECT", "nested too deeply"},
  };
  for (const auto& [line, error] : cases) EXPECT_THAT(ErrorText(Parse(line)), HasSubstr(error));
}

TEST(Rules, ADamagedDatabaseIsAnError) {
  const test::TempDir home;
  Paths().SetHomeDir(home.path().string());
  // The home must be set and the files in place before the lines are parsed, since it is the
  // parsing that has to fail. An error found only at the first match would leave a rule that
  // silently misses.
  for (const char* name : {"Country.mmdb", "ASN.mmdb", "GeoSite.dat"}) home.Write(name, "<html>");
  for (const char* line : {"GEOIP,cn,DIRECT", "IP-ASN,1,DIRECT", "GEOSITE,cn,DIRECT"}) {
    EXPECT_FALSE(Parse(line)) << line;
  }
}

TEST(Rules, ASubRuleThatNamesItselfEnds) {
  // The list is made empty so that its name can be found while the rule is parsed, and is then
  // filled in place through the shared pointer. That closes the ring: the rule leads to "loop",
  // whose only rule is the same one.
  SubRules lists = {{"loop", std::make_shared<RuleList>()}};
  const RulePtr rule = Must(Parse("SUB-RULE,(NETWORK,tcp),loop", {.sub_rules = &lists}));
  *lists["loop"] = RuleList({rule});
  // A connection left at its defaults counts as TCP, as the hit in the next test shows, so the
  // condition holds at every turn of the ring. Only a limit on depth can end it, and reaching that
  // limit is a miss.
  Metadata metadata;
  EXPECT_EQ(rule->Match(metadata, {}), std::nullopt);
}

// The configuration accepts lists nested this deep, so matching must reach the last of them.
TEST(Rules, TheDeepestSubRuleListThatIsAcceptedIsReached) {
  SubRules lists;
  const size_t last = kMaxSubRuleDepth - 1;
  // All lists are made before any rule is parsed, because the rule in s0 already names s1. With a
  // limit of 3, the root would lead to s0, s0 to s1 and s1 to s2, which holds the NETWORK rule:
  // three lists entered, the last of them still read.
  for (size_t i = 0; i <= last; ++i) lists[fmt::format("s{}", i)] = std::make_shared<RuleList>();
  for (size_t i = 0; i < last; ++i) {
    const RulePtr next =
        Must(Parse(fmt::format("SUB-RULE,(NETWORK,tcp),s{}", i + 1), {.sub_rules = &lists}));
    *lists[fmt::format("s{}", i)] = RuleList({next});
  }
  *lists[fmt::format("s{}", last)] = RuleList({Must(Parse("NETWORK,tcp,found"))});
  const RulePtr root = Must(Parse("SUB-RULE,(NETWORK,tcp),s0", {.sub_rules = &lists}));
  Metadata metadata;
  EXPECT_EQ(root->Match(metadata, {}), "found");
}

// Whether the rule written as `line` takes a connection to `host`.
bool Hits(std::string_view line, std::string host) {
  // The question goes through a list and not straight to the rule, so a hit also shows that the
  // list did not skip the rule as one that could not match.
  const RuleList list = RuleList::WithStatistics({Must(Parse(line))});
  Metadata metadata{.host = std::move(host)};
  return list.Match(metadata, {}).has_value();
}

// "a.example." is the fully qualified form of "a.example", and every name that rules see has lost
// its final dot. Only one dot goes, and never so that a pattern of every name is left.
TEST(Rules, ANameWrittenWithItsFinalDotIsTheNameWithout) {
  // Of "a.example.." one dot goes and "a.example." is left, which equals no name that rules see,
  // so the line is accepted but misses. A leading "." takes only names below the suffix, while
  // "+." or no prefix takes the suffix itself too.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"DOMAIN,A.example.,x", "a.example", true},
      {"DOMAIN,a.example.,x", "b.a.example", false},
      {"DOMAIN,localhost.,x", "localhost", true},
      {"DOMAIN-SUFFIX,a.example.,x", "b.a.example", true},
      {"DOMAIN-SUFFIX,a.example.,x", "ba.example", false},
      {"DOMAIN-SUFFIX,.a.example.,x", "b.a.example", true},
      {"DOMAIN-SUFFIX,.a.example.,x", "a.example", false},
      {"DOMAIN-SUFFIX,+.a.example.,x", "a.example", true},
      {"DOMAIN,a.example..,x", "a.example", false},
      {"DOMAIN-SUFFIX,a.example..,x", "a.example", false},
      {"DOMAIN-WILDCARD,*.A.example.,x", "b.a.example", true},
      {"DOMAIN-WILDCARD,a.example..,x", "a.example", false},
      // A keyword's final dot says that a label ends there.
      {"DOMAIN-KEYWORD,a.example.,x", "a.example.b.example", true},
      {"DOMAIN-KEYWORD,a.example.,x", "a.example", false},
  };
  for (const auto& [line, host, hit] : cases)
    EXPECT_EQ(Hits(line, host), hit) << line << " " << host;

  for (const RuleFormat format : {RuleFormat::kText, RuleFormat::kYaml}) {
    // Both texts hold the same six entries. The star is quoted in the second because a bare *
    // begins an alias in YAML.
    const std::string_view file =
        format == RuleFormat::kText
            ? "a.example.\n+.b.example.\n.\n+.\n*.\nc.example..\n"
            : "payload: [a.example., +.b.example., ., +., '*.', c.example..]";
    const StrategyPtr set = Must(ParseRuleSet(file, RuleBehavior::kDomain, format));
    // Only a.example and +.b.example are kept. The other four entries are left out without failing
    // the whole file; had ".", "+." or "*." lost its dot and been kept, the set could take every
    // name.
    EXPECT_EQ(set->Count(), 2);
    // The first element is spelled as a std::pair so that the type of the whole list can be
    // deduced; the others may then be plain braces.
    for (const auto& [host, hit] : {std::pair{"a.example", true},
                                    {"x.b.example", true},
                                    {"b.example", true},
                                    {"x.a.example", false},
                                    {"c.example", false},
                                    {"example", false}}) {
      Metadata metadata{.host = host};
      EXPECT_EQ(set->Match(metadata, {}), hit) << host;
    }
  }
}

// A name is compared in Unicode's small letters, whoever wrote it in which: a rule, a rule set or
// the program that asks.
TEST(Rules, NamesMatchInAnyLettersBeyondAscii) {
  // The comparison is by small letters and not by full case folding: İ becomes a plain i, so the
  // Turkish name matches, but ß stays ß and does not match SS.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"DOMAIN,BÜCHER.example,x", "bücher.example", true},
      {"DOMAIN,bücher.example,x", "BÜCHER.example", true},
      {"DOMAIN,İstanbul.example,x", "istanbul.example", true},
      {"DOMAIN,straße.example,x", "STRASSE.example", false},
      {"DOMAIN-SUFFIX,ΑΘΗΝΑ.example,x", "www.αθηνα.example", true},
      {"DOMAIN-SUFFIX,.αθηνα.example,x", "ΑΘΗΝΑ.example", false},
      {"DOMAIN-KEYWORD,МОСКВА,x", "новая-москва.example", true},
      {"DOMAIN-KEYWORD,москва,x", "НОВАЯ-МОСКВА.example", true},
      {"DOMAIN-WILDCARD,*.BÜCHER.example,x", "a.bücher.example", true},
      {"DOMAIN-REGEX,^bücher\\.,x", "BÜCHER.example", true},
  };
  for (const auto& [line, host, hit] : cases)
    EXPECT_EQ(Hits(line, host), hit) << line << " " << host;

  const StrategyPtr set = Must(
      ParseRuleSet("BÜCHER.example\n+.ΑΘΗΝΑ.example\n", RuleBehavior::kDomain, RuleFormat::kText));
  for (const auto& [host, hit] : {std::pair{"bücher.example", true},
                                  {"www.αθηνα.example", true},
                                  {"a.bücher.example", false}}) {
    Metadata metadata{.host = host};
    EXPECT_EQ(set->Match(metadata, {}), hit) << host;
  }
}

// Every address that rules see is plain IPv4 where it can be, so a prefix written in the mapped
// form, as a dual-stack socket shows such addresses, stands for the IPv4 prefix.
TEST(Rules, APrefixInTheMappedFormIsTheIPv4Prefix) {
  const Metadata inside{.src_ip = IpAddr::V4(192, 168, 1, 7), .dst_ip = IpAddr::V4(10, 1, 2, 3)};
  const Metadata outside{.src_ip = IpAddr::V4(192, 168, 2, 7), .dst_ip = IpAddr::V4(11, 1, 2, 3)};
  for (const char* line :
       {"IP-CIDR6,::ffff:10.0.0.0/104,x", "IP-CIDR,::ffff:10.0.0.0/104,x,no-resolve",
        "SRC-IP-CIDR,::ffff:192.168.1.0/120,x", "IP-CIDR6,::ffff:192.168.1.0/120,x,src"}) {
    const RuleList list({Must(Parse(line))});
    // Each match starts from a fresh copy, since matching may change the connection, as when a
    // rule has its name resolved.
    Metadata metadata = inside;
    EXPECT_TRUE(list.Match(metadata, {})) << line;
    metadata = outside;
    EXPECT_FALSE(list.Match(metadata, {})) << line;
  }
  Metadata metadata = inside;
  EXPECT_FALSE(RuleList({Must(Parse("IP-CIDR6,::/1,x"))}).Match(metadata, {}));

  for (const RuleFormat format : {RuleFormat::kText, RuleFormat::kYaml}) {
    const std::string_view file =
        format == RuleFormat::kText ? "::ffff:10.0.0.0/104\n" : "payload: ['::ffff:10.0.0.0/104']";
    const StrategyPtr set = Must(ParseRuleSet(file, RuleBehavior::kIPCIDR, format));
    metadata = inside;
    EXPECT_TRUE(set->Match(metadata, {}));
    metadata = outside;
    EXPECT_FALSE(set->Match(metadata, {}));
  }
}

// The list skips rules and counts misses in bulk. Asking each rule in turn, and the rules of each
// sub-rule list the same way, must give the same rule and target, with the same lookup of the name.
// A rule whose target is "pass" hands on to the next, as a pass rule does for the dispatcher.
TEST(RuleList, AgreesWithAPlainWalk) {
  // The fixed seed makes a build draw the same lists and connections on each run, so the round and
  // connection named in a failure can be found again. Adding or removing a draw anywhere changes
  // all that follow.
  std::mt19937 random(1);
  const auto chance = [&](uint32_t in) { return random() % in == 0; };
  // Gives 0 to n - 1. It divides by n, so whatever is picked from must not be empty.
  const auto below = [&](size_t n) { return random() % n; };
  const auto pick = [&](std::initializer_list<const char*> texts) -> std::string {
    return texts.begin()[below(texts.size())];
  };
  const auto recase = [&](std::string text) {
    for (char& c : text) c = chance(3) ? ToUpper(c) : c;
    return text;
  };
  const auto join = [](auto first, auto last) {
    return Join(std::vector<std::string>(first, last), ".");
  };
  // Names are made of a few labels, so that rules and connections often share their ends.
  const auto labels = [&] {
    // Up to 11 labels, more than the 8 by which a sieve sums up a suffix. Longer suffixes that
    // agree in their last 8 labels get through the sieve, and the rule itself must tell them
    // apart.
    std::vector<std::string> name(1 + below(11));
    for (std::string& label : name) label = pick({"a", "b", "ab", "ba"});
    return name;
  };
  // Connections also have their neighbours.
  const std::vector<std::string_view> addresses = Split(
      "10.0.0.1 10.0.1.1 11.0.0.1 192.168.1.1 127.0.0.1 0.0.0.0 a00:1::1 fe80::1 fc00::1 :: ::1 "
      "2001:db8::1 ::ffff:10.0.0.1 ::ffff:192.168.1.1 ::ffff:0.0.0.0",
      " ");
  const auto address_text = [&] { return std::string(addresses[below(addresses.size())]); };
  const auto address = [&] {
    const IpAddr ip = Must(IpAddr::Parse(address_text()));
    const IpAddr near = chance(2) ? ip : chance(2) ? ip.Next() : ip.Prev();
    return near.IsValid() ? near : ip;
  };

  // The names of the current round, shared by its rules and its connections; without that, name
  // rules would seldom hit. They must be filled before a condition is drawn, as picking from none
  // divides by zero.
  std::vector<std::vector<std::string>> names;
  // A rule's condition: its type and payload, and its parameters, each after a comma.
  using Condition = std::pair<std::string, std::string>;
  const auto name_condition = [&]() -> Condition {
    const std::vector<std::string>& name = names[below(names.size())];
    // Takes the last labels, from one to all of them: of a.b.ab, a draw of 1 gives b.ab.
    const auto first = name.end() - static_cast<ptrdiff_t>(1 + below(name.size()));
    const std::string end = recase(join(first, name.end()));
    const std::string dot = chance(4) ? "." : "";
    switch (below(4)) {
      case 0:
        return {"DOMAIN," + end + dot, ""};
      case 1:
        return {"DOMAIN-SUFFIX," + pick({"", ".", "+."}) + end + dot, ""};
      case 2: {
        const std::string whole = recase(join(name.begin(), name.end()));
        const size_t at = below(whole.size());
        // The piece is cut without regard to labels, so it may begin or end with a dot. It is
        // never empty, as `at` lies inside the name, and is shorter than drawn where the name ends
        // first.
        return {"DOMAIN-KEYWORD," + whole.substr(at, 1 + below(6)), ""};
      }
      default: {
        std::vector<std::string> pattern(first, name.end());
        for (std::string& label : pattern) {
          if (chance(5)) label = "*";
          // This runs over a star set just above as well, so a label may also turn from * into ?.
          for (char& c : label) c = chance(8) ? '?' : c;
        }
        return {
            "DOMAIN-WILDCARD," + pick({"", "*."}) + recase(join(pattern.begin(), pattern.end())),
            ""};
      }
    }
  };
  const auto address_condition = [&]() -> Condition {
    const std::string written = address_text();
    // The 1 added lets the full length be drawn too: 0 to 32 for 10.0.0.1. The rule type is picked
    // without regard to the family, so IP-CIDR also gets IPv6 prefixes and IP-CIDR6 IPv4 ones.
    const size_t bits = below(Must(IpAddr::Parse(written)).BitLen() + 1);
    return {pick({"IP-CIDR,", "IP-CIDR6,", "IP-SUFFIX,"}) + written + "/" + std::to_string(bits),
            chance(8) ? ",src" : pick({"", ",no-resolve"})};
  };
  const std::function<Condition(int)> condition = [&](int depth) -> Condition {
    // Draws of 7 and 8 both give AND, OR or NOT. From depth 3 on only 0 to 6 are drawn, which are
    // plain conditions, so the recursion ends.
    switch (below(depth < 3 ? 9 : 7)) {
      case 0:
      case 1:
      case 2:
        return name_condition();
      case 3:
      case 4:
        return address_condition();
      case 5:
        return {"GEOIP," + pick({"lan", "LAN"}), pick({"", ",no-resolve", ",src"})};
      case 6:
        return {chance(2) ? "NETWORK," + pick({"tcp", "UDP"})
                          : "DST-PORT," + pick({"80", "80/443", "1000-2000", "22/8000-8080/443",
                                                "0-79", "443-443"}),
                ""};
      default: {
        const std::string type = pick({"AND", "OR", "NOT"});
        std::vector<std::string> operands(type == "NOT" ? 1 : 1 + below(3));
        for (std::string& operand : operands) {
          const auto [body, params] = condition(depth + 1);
          operand = "(" + body + params + ")";
        }
        return {type + ",(" + Join(operands, ",") + ")", ""};
      }
    }
  };

  // What a plain walk needs of a rule; a SUB-RULE is its condition and the list that it leads to.
  struct Entry {
    std::string line;
    RulePtr rule;
    RulePtr condition;
    // An index into `entries`, with a meaning only where `condition` is set.
    size_t list = 0;
  };
  using Entries = std::vector<Entry>;
  using Found = std::optional<std::pair<size_t, std::string>>;

  for (int round = 0; round < 1000; ++round) {
    names.resize(3);
    for (auto& name : names) name = labels();
    // s1 may lead to s0, and the main list to either.
    SubRules lists = {{"s0", std::make_shared<RuleList>()}, {"s1", std::make_shared<RuleList>()}};
    std::array<Entries, 3> entries;  // s0, s1, the main list
    for (size_t list = 0; list < entries.size(); ++list) {
      // A sub-rule list may be empty, and leading to it is then a miss. The main list has at least
      // one rule, as each connection picks one to switch.
      entries[list].resize(list == 2 ? 1 + below(12) : below(6));
      for (size_t i = 0; i < entries[list].size(); ++i) {
        Entry& entry = entries[list][i];
        // Apart from "pass", a target names its list and position, so an equal target also means
        // that the same rule inside a sub-rule list was reached.
        const std::string target = chance(8)   ? "pass"
                                   : list == 2 ? fmt::format("r{}", i)
                                               : fmt::format("s{}.{}", list, i);
        if (list > 0 && chance(6)) {
          // A list leads only to one before it, 1 to 0 and 2 to 0 or 1. So there are no rings, and
          // the list led to is already filled.
          entry.list = below(list);
          const auto [body, params] = condition(1);
          const std::string inside = "(" + body + params + ")";
          entry.line = fmt::format("SUB-RULE,{},s{}", inside, entry.list);
          // An AND of one operand makes the same condition into a rule that can be asked alone.
          // Its target x is never looked at.
          entry.condition = Must(Parse("AND," + inside + ",x"));
        } else {
          const auto [body, params] = condition(0);
          entry.line = body + "," + target + params;
        }
        entry.rule = Must(Parse(entry.line, {.sub_rules = &lists}));
      }
      if (list < 2) {
        std::vector<RulePtr> rules;
        for (const Entry& entry : entries[list]) rules.push_back(entry.rule);
        *lists[fmt::format("s{}", list)] = RuleList(std::move(rules));
      }
    }
    const Entries& main = entries[2];
    std::vector<RulePtr> rules;
    for (const Entry& entry : main) rules.push_back(entry.rule);
    const RuleList list = RuleList::WithStatistics(rules);
    // The cast holds only because WithStatistics puts each rule in a wrapper; the rules of a list
    // made without statistics must not be cast this way.
    const auto wrapper = [&](size_t i) { return static_cast<RuleWrapper*>(list.rules()[i].get()); };
    std::vector<std::pair<uint64_t, uint64_t>> counts(main.size());

    // `top`: the list is the main one, whose rules can be switched off and count their hits.
    const auto walk = [&](const auto& self, const Entries& walked, bool top, Metadata& metadata,
                          const RuleMatchHelper& helper) -> Found {
      for (size_t i = 0; i < walked.size(); ++i) {
        // A rule that is switched off gets neither a hit nor a miss.
        if (top && wrapper(i)->IsDisabled()) continue;
        const Entry& entry = walked[i];
        Found found;
        if (!entry.condition) {
          if (const RuleMatch adapter = entry.rule->Match(metadata, helper)) {
            found = std::pair(i, std::string(*adapter));
          }
        } else if (entry.condition->Match(metadata, helper)) {
          // A condition that holds is not yet a hit: if the inner list finds nothing, the SUB-RULE
          // misses and the walk goes on. Otherwise the result joins the index of the outer rule to
          // the target found inside.
          if (const Found inner = self(self, entries[entry.list], false, metadata, helper)) {
            found = std::pair(i, inner->second);
          }
        }
        // A rule with the target "pass" counts as hit before the walk moves on. Within a sub-rule
        // list a pass leads to the next rule there, so "pass" never comes out of such a list.
        if (top) ++(found ? counts[i].first : counts[i].second);
        if (found && found->second != "pass") return found;
      }
      return std::nullopt;
    };

    for (int connection = 0; connection < 30; ++connection) {
      // Switching between connections, with counts already gathered, checks that a rule's misses
      // are carried over when it goes off and that walks past it meanwhile are left out when it
      // comes back.
      wrapper(below(main.size()))->SetDisabled(chance(4));
      // The dispatcher looks a name up once, and only while there is no address.
      const IpAddr answer = chance(4) ? IpAddr() : address();
      const auto lookup = [&answer](Metadata& metadata, bool& looked_up) {
        return RuleMatchHelper{
            .resolve_ip =
                [&metadata, &looked_up, &answer] {
                  // A lookup that gives no address still uses up the one attempt, because
                  // `looked_up` is set whatever the answer is. The helper holds references, so the
                  // connection, the flag and the answer must outlive it.
                  if (looked_up || metadata.host.empty() || metadata.dst_ip.IsValid()) return;
                  looked_up = true;
                  metadata.dst_ip = answer;
                },
            .check_pass_rule = [](std::string_view adapter) { return adapter == "pass"; }};
      };
      const auto some_name = [&] {
        std::vector<std::string> name = names[below(names.size())];
        // At least one label is left, as fewer than all are erased. The next line may put up to
        // two in front, so connections come out both shorter and longer than the names in the
        // rules.
        if (chance(3)) name.erase(name.begin(), name.begin() + below(name.size()));
        for (int more = 0; chance(2) && more < 2; ++more) name.insert(name.begin(), labels()[0]);
        return recase(join(name.begin(), name.end()));
      };
      Metadata fast{.network = chance(2) ? NetWork::kTcp : NetWork::kUdp, .src_ip = address()};
      // The ports sit on and beside the edges of the ranges drawn above: 2000 is the last of
      // 1000-2000, and 2001 is just past it.
      fast.dst_port = std::array<uint16_t, 8>{0, 22, 80, 443, 1000, 2000, 2001, 8080}[below(8)];
      fast.dst_ip = chance(3) ? address() : IpAddr();
      fast.host = chance(4) ? "" : some_name();
      fast.sniff_host = chance(3) ? some_name() : "";
      const Metadata before = fast;
      // Each walk gets its own connection and its own lookup flag. With shared ones, an address
      // resolved by the first walk would hide a lookup that the second one missed or made too
      // early.
      Metadata plain = fast;

      bool plain_looked_up = false;
      const Found expected = walk(walk, main, true, plain, lookup(plain, plain_looked_up));
      bool fast_looked_up = false;
      const RuleMatchHelper helper = lookup(fast, fast_looked_up);
      // After a pass the search resumes behind the rule that hit, so each rule is counted at most
      // once per connection. If the pass rule was the last, the search starts at the end of the
      // list and must simply find nothing.
      auto hit = list.Match(fast, helper);
      while (hit && hit->adapter == "pass") hit = list.Match(fast, helper, hit->index + 1);

      // The text is built only when an assertion fails, since what is streamed into one is not
      // evaluated otherwise. It prints `before`, as the connection itself may have been resolved
      // by then.
      const auto described = [&] {
        std::string text = fmt::format("round {}, connection {}\n", round, connection);
        for (size_t at = 0; at < entries.size(); ++at) {
          text += at == 2 ? "rules:\n" : fmt::format("s{}:\n", at);
          for (size_t i = 0; i < entries[at].size(); ++i) {
            const bool off = at == 2 && wrapper(i)->IsDisabled();
            text += fmt::format("  {}{}\n", entries[at][i].line, off ? "  (switched off)" : "");
          }
        }
        return text +
               fmt::format("host '{}', sniffed '{}', address {}, port {}, {}, a lookup gives {}\n",
                           before.host, before.sniff_host, before.dst_ip.ToString(),
                           before.dst_port, ToString(before.network), answer.ToString());
      };
      ASSERT_EQ(hit ? Found(std::pair(hit->index, std::string(hit->adapter))) : std::nullopt,
                expected)
          << described();
      ASSERT_EQ(std::pair(fast.dst_ip.ToString(), fast_looked_up),
                std::pair(plain.dst_ip.ToString(), plain_looked_up))
          << "looked up sooner or later than needed\n"
          << described();
    }
    // Counts are compared after all 30 connections, so hits, misses in bulk and every switch of
    // the round must add up together, also for rules that end it switched off.
    for (size_t i = 0; i < main.size(); ++i) {
      ASSERT_EQ(std::pair(wrapper(i)->HitCount(), wrapper(i)->MissCount()), counts[i])
          << "hits and misses of rule " << i << " in round " << round;
    }
  }
}

std::string Compressed(ByteView bytes) {
  // The buffer starts at the largest size the packed data can need, so compression cannot fail for
  // want of room, and is then cut to the size really written.
  std::string packed(ZSTD_compressBound(bytes.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 1));
  return packed;
}

template <typename Set>
std::string BinaryFile(RuleBehavior behavior, const Set& set) {
  ByteWriter file;
  // A header of 4 + 1 + 8 + 8 + 3 = 24 bytes, with the behavior in the fifth, goes before the
  // set's own bytes. Header and set are compressed together as one piece.
  file.Zeros(4).U8(static_cast<uint8_t>(behavior)).U64(1).U64(3).Zeros(3);
  set.WriteBin(file);
  return Compressed(file.view());
}

TEST(RuleSets, TheBinaryFormatIsReadWholeOrNotAtAll) {
  trie::DomainSet::Builder names;
  Must(names.Insert("+.a.example"));
  cidr::IpCidrSet prefixes;
  Must(prefixes.AddIpCidrForString("10.0.0.0/8"));
  prefixes.Merge();
  const std::pair<RuleBehavior, std::string> files[] = {
      {RuleBehavior::kDomain, BinaryFile(RuleBehavior::kDomain, names.Build())},
      {RuleBehavior::kIPCIDR, BinaryFile(RuleBehavior::kIPCIDR, prefixes)}};

  for (const auto& [behavior, file] : files) {
    const StrategyPtr set = Must(ParseRuleSet(file, behavior, RuleFormat::kMrs));
    // Each connection has both a name and an address, so the same pair serves the domain set and
    // the address set.
    Metadata inside{.dst_ip = IpAddr::V4(10, 1, 1, 1), .host = "b.a.example"};
    Metadata outside{.dst_ip = IpAddr::V4(11, 1, 1, 1), .host = "b.example"};
    EXPECT_TRUE(set->Match(inside, {}));
    EXPECT_FALSE(set->Match(outside, {}));
    // One byte short must fail the whole file, not give a set of the entries read so far.
    EXPECT_FALSE(ParseRuleSet(file.substr(0, file.size() - 1), behavior, RuleFormat::kMrs));
    EXPECT_EQ(ErrorText(ParseRuleSet(file, RuleBehavior::kClassical, RuleFormat::kMrs)),
              "invalid behavior");
  }
  // These 83,886,080 equal bytes pack into a small file, so the limit has to be held against the
  // unpacked size; a check of the file's own size would let this one in.
  const std::string bomb = Compressed(Bytes(80 << 20));
  EXPECT_EQ(ErrorText(ParseRuleSet(bomb, RuleBehavior::kDomain, RuleFormat::kMrs)),
            "rule set is too large");
}

// The bundled copy serves while a file of the user's own does not parse, and fills in for a file
// that is missing, but never takes the place of one that is there.
TEST(RuleSets, TheBundledCopyLeavesTheUsersOwnFileAlone) {
  const test::TempDir folder;
  const std::string own = folder.Write("own.yaml", "broken: [").string();
  const std::string missing = (folder / "missing.yaml").string();
  for (const std::string& path : {own, missing}) {
    SCOPED_TRACE(path);
    // The commit refers to the mutex and the text, so both are declared before the fetcher and
    // outlive it.
    std::mutex mutex;
    std::string loaded;
    resource::Fetcher fetcher(
        "own", 0s, std::make_shared<resource::FileVehicle>(path),
        [] {
          return Result<resource::StoredCopy>(resource::StoredCopy{"bundled", {}});
        },
        [&](std::string_view bytes) -> Result<resource::Fetcher::Commit> {
          if (bytes.starts_with("broken")) return Fail("bad rule set");
          // Parsing only checks the bytes and hands back the step that puts them to use, so a
          // refused file leaves what was loaded before. The commit keeps its own copy because it
          // runs after this call, when the view may no longer hold.
          return [&, bytes = std::string(bytes)] {
            const std::lock_guard lock(mutex);
            loaded = bytes;
          };
        });
    const auto now = [&] {
      const std::lock_guard lock(mutex);
      return loaded;
    };
    ASSERT_OK(fetcher.Initial());
    EXPECT_EQ(now(), "bundled");
    // The broken file is still as the user wrote it, though the bundled copy is in use, while the
    // missing one has been written from the bundle.
    EXPECT_EQ(Must(platform::ReadFile(path)), path == own ? "broken: [" : "bundled");
    ASSERT_OK(platform::WriteFile(path, "mended"));
    // Having fallen back does not tie the fetcher to the bundle: once the file parses, an update
    // takes it.
    ASSERT_OK(fetcher.Update());
    EXPECT_EQ(now(), "mended");
    fetcher.Close();
  }
}

// As a user's own folder, and with it the home, often is.
TEST(RuleSets, TheBundleIsReadFromAHomeNamedInLettersBeyondAscii) {
  const test::TempDir folder;
  const std::filesystem::path home = folder.path() / test::kFolderOfAnyName;
  Paths().SetHomeDir(home.string());
  ASSERT_OK(platform::WriteFile(
      home / "BundleMRS.7z",
      test::PackArchive({{"rules/a.yaml", "payload: [a.example]"}, {"rules/b.list", "b.example"}},
                        test::ArchiveForm::k7z)));
  // MakeBundleFile gives a function, and the archive is read when that is called. The entry asked
  // for is the second one, so it must be found by its name.
  EXPECT_EQ(Must(MakeBundleFile("rules/b.list")()).bytes, "b.example");
  EXPECT_EQ(ErrorText(MakeBundleFile("rules/c.list")()),
            "open path in bundle file error: " + Error(kErrNotExist).text());
  // Without a name there is no function at all, so a caller can tell that no bundled copy was
  // asked for from one that cannot be read.
  EXPECT_EQ(MakeBundleFile(""), nullptr);
}

}  // namespace
}  // namespace kestrune::rules
