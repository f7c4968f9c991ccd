// What each type of rule matches is tested through the running core, in tests/e2e/routing.
#include <zstd.h>

#include <random>

#include "core/Corvane/component/cidr/ip_cidr_set.h"
#include "core/Corvane/component/resource/fetcher.h"
#include "core/Corvane/component/resource/vehicle.h"
#include "core/Corvane/component/trie/domain_set.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/rules/parser.h"
#include "core/Corvane/rules/provider/strategy.h"
#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::rules {
namespace {

using test::ErrorText;
using test::Must;
using testing::HasSubstr;

Result<RulePtr> Parse(std::string_view line, const RuleScope& scope = {}) {
  return ParseRule(ParseRulePayload(line, /*need_target=*/true), scope);
}

TEST(Rules, BadLinesAreRefused) {
  std::string nested = "DOMAIN,a";
  for (int i = 0; i < 1000; ++i) nested = "NOT,((" + nested + "))";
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
  for (const char* name : {"Country.mmdb", "ASN.mmdb", "GeoSite.dat"}) home.Write(name, "<html>");
  for (const char* line : {"GEOIP,cn,DIRECT", "IP-ASN,1,DIRECT", "GEOSITE,cn,DIRECT"}) {
    EXPECT_FALSE(Parse(line)) << line;
  }
}

TEST(Rules, ASubRuleThatNamesItselfEnds) {
  SubRules lists = {{"loop", std::make_shared<RuleList>()}};
  const RulePtr rule = Must(Parse("SUB-RULE,(NETWORK,tcp),loop", {.sub_rules = &lists}));
  *lists["loop"] = RuleList({rule});
  Metadata metadata;
  EXPECT_EQ(rule->Match(metadata, {}), std::nullopt);
}

// The configuration accepts lists nested this deep, so matching must reach the last of them.
TEST(Rules, TheDeepestSubRuleListThatIsAcceptedIsReached) {
  SubRules lists;
  const size_t last = kMaxSubRuleDepth - 1;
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

// "a.example." is the fully qualified form of "a.example", and every name that rules see has lost
// its final dot. Only one dot goes, and never so that a pattern of every name is left.
TEST(Rules, ANameWrittenWithItsFinalDotIsTheNameWithout) {
  const auto hits = [](std::string_view line, std::string host) {
    const RuleList list = RuleList::WithStatistics({Must(Parse(line))});
    Metadata metadata{.host = std::move(host)};
    return list.Match(metadata, {}).has_value();
  };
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
    EXPECT_EQ(hits(line, host), hit) << line << " " << host;

  for (const RuleFormat format : {RuleFormat::kText, RuleFormat::kYaml}) {
    const std::string_view file =
        format == RuleFormat::kText
            ? "a.example.\n+.b.example.\n.\n+.\n*.\nc.example..\n"
            : "payload: [a.example., +.b.example., ., +., '*.', c.example..]";
    const StrategyPtr set = Must(ParseRuleSet(file, RuleBehavior::kDomain, format));
    EXPECT_EQ(set->Count(), 2);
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

// Every address that rules see is plain IPv4 where it can be, so a prefix written in the mapped
// form, as a dual-stack socket shows such addresses, stands for the IPv4 prefix.
TEST(Rules, APrefixInTheMappedFormIsTheIPv4Prefix) {
  const Metadata inside{.src_ip = IpAddr::V4(192, 168, 1, 7), .dst_ip = IpAddr::V4(10, 1, 2, 3)};
  const Metadata outside{.src_ip = IpAddr::V4(192, 168, 2, 7), .dst_ip = IpAddr::V4(11, 1, 2, 3)};
  for (const char* line :
       {"IP-CIDR6,::ffff:10.0.0.0/104,x", "IP-CIDR,::ffff:10.0.0.0/104,x,no-resolve",
        "SRC-IP-CIDR,::ffff:192.168.1.0/120,x", "IP-CIDR6,::ffff:192.168.1.0/120,x,src"}) {
    const RuleList list({Must(Parse(line))});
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

// The list skips rules and counts misses in bulk. Asking each rule in turn must give the same.
TEST(RuleList, AgreesWithAPlainWalk) {
  std::mt19937 random(1);
  const auto pick = [&](std::initializer_list<const char*> texts) -> std::string {
    return texts.begin()[random() % texts.size()];
  };
  const auto name = [&] {
    std::string text = pick({"a", "b", "AB"});
    while (random() % 3 != 0) text += pick({".a", ".b", ".ab"});
    return text;
  };
  const auto address = [&] { return pick({"10.0.0.1", "10.0.1.1", "11.0.0.1", "a00:1::1"}); };

  for (int round = 0; round < 200; ++round) {
    std::vector<RulePtr> rules(1 + random() % 12);
    for (RulePtr& rule : rules) {
      rule =
          Must(Parse(random() % 3 != 0
                         ? pick({"DOMAIN,", "DOMAIN-SUFFIX,", "DOMAIN-KEYWORD,"}) + name() + ",x"
                         : pick({"IP-CIDR,", "IP-SUFFIX,"}) + address() +
                               pick({"/0", "/8", "/24", "/32"}) + pick({",x", ",x,no-resolve"})));
    }
    const RuleList list = RuleList::WithStatistics(rules);
    const auto wrapper = [&](size_t i) { return static_cast<RuleWrapper*>(list.rules()[i].get()); };
    std::vector<std::pair<uint64_t, uint64_t>> counts(rules.size());

    for (int connection = 0; connection < 50; ++connection) {
      wrapper(random() % rules.size())->SetDisabled(random() % 4 == 0);
      const IpAddr answer = random() % 4 == 0 ? IpAddr() : Must(IpAddr::Parse(address()));
      Metadata fast{.dst_ip = random() % 4 == 0 ? answer : IpAddr(), .host = name()};
      Metadata plain = fast;

      size_t expected = 0;
      for (; expected < rules.size(); ++expected) {
        if (wrapper(expected)->IsDisabled()) continue;
        const bool hit =
            rules[expected]->Match(plain, {[&] { plain.dst_ip = answer; }}).has_value();
        ++(hit ? counts[expected].first : counts[expected].second);
        if (hit) break;
      }
      const auto hit = list.Match(fast, {[&] { fast.dst_ip = answer; }});
      ASSERT_EQ(hit ? hit->index : rules.size(), expected) << round << " " << fast.host;
      ASSERT_EQ(fast.dst_ip, plain.dst_ip) << "resolved sooner or later than needed";
    }
    for (size_t i = 0; i < rules.size(); ++i) {
      ASSERT_EQ(std::pair(wrapper(i)->HitCount(), wrapper(i)->MissCount()), counts[i]);
    }
  }
}

std::string Compressed(ByteView bytes) {
  std::string packed(ZSTD_compressBound(bytes.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 1));
  return packed;
}

template <typename Set>
std::string BinaryFile(RuleBehavior behavior, const Set& set) {
  ByteWriter file;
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
    Metadata inside{.dst_ip = IpAddr::V4(10, 1, 1, 1), .host = "b.a.example"};
    Metadata outside{.dst_ip = IpAddr::V4(11, 1, 1, 1), .host = "b.example"};
    EXPECT_TRUE(set->Match(inside, {}));
    EXPECT_FALSE(set->Match(outside, {}));
    EXPECT_FALSE(ParseRuleSet(file.substr(0, file.size() - 1), behavior, RuleFormat::kMrs));
    EXPECT_EQ(ErrorText(ParseRuleSet(file, RuleBehavior::kClassical, RuleFormat::kMrs)),
              "invalid behavior");
  }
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
    std::mutex mutex;
    std::string loaded;
    resource::Fetcher fetcher(
        "own", 0s, std::make_shared<resource::FileVehicle>(path),
        [] {
          return Result<resource::StoredCopy>(resource::StoredCopy{"bundled", {}});
        },
        [&](std::string_view bytes) -> Result<resource::Fetcher::Commit> {
          if (bytes.starts_with("broken")) return Fail("bad rule set");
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
    EXPECT_EQ(Must(platform::ReadFile(path)), path == own ? "broken: [" : "bundled");
    ASSERT_OK(platform::WriteFile(path, "mended"));
    ASSERT_OK(fetcher.Update());
    EXPECT_EQ(now(), "mended");
    fetcher.Close();
  }
}

}  // namespace
}  // namespace kestrune::rules
