/*
 * Builds the matcher of a rule set, either from single entries or from the bytes of a file. Text
 * and YAML are cut into entries and go through NewStrategy, which inserts them one by one. The
 * binary form is unpacked and read straight into a finished set by ParseMrs. Both ways end in a
 * Strategy over a domain set, an address set or a RuleList, and the Matches overloads say how each
 * of these is asked.
 */
#include "core/Corvane/rules/provider/strategy.h"

#include <zstd.h>

#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/component/cidr/ip_cidr_set.h"
#include "core/Corvane/component/trie/domain_set.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/rules/parser.h"

namespace kestrune::rules {
namespace {

// 64 MiB. A small packed file can unpack to a huge one, so Unpack tests this before each round;
// the result may pass it by less than one output block.
constexpr size_t kMaxUnpackedSize = 64 << 20;
// A file of the wrong kind would otherwise fill the log.
constexpr int kMaxWarnings = 20;

bool Matches(const trie::DomainSet& set, Metadata& metadata, const RuleMatchHelper&) {
  return !metadata.RuleHost().empty() && set.Has(metadata.RuleHost());
}

bool Matches(const cidr::IpCidrSet& set, Metadata& metadata, const RuleMatchHelper& helper) {
  // Comes before dst_ip is read, so that an address found by this call is the one looked up. The
  // helper may have no resolver, and then dst_ip is used as it stands.
  if (helper.resolve_ip) helper.resolve_ip();
  return set.IsContain(metadata.dst_ip.Unmap());
}

bool Matches(const RuleList& list, Metadata& metadata, const RuleMatchHelper& helper) {
  return list.Match(metadata, helper).has_value();
}

template <typename Set>
class Strategy final : public RuleStrategy {
 public:
  // The count is passed in because it is not the size of the set: it is the number of entries
  // taken, or the number that a binary file states.
  Strategy(RuleBehavior behavior, Set set, int count)
      : behavior_(behavior), set_(std::move(set)), count_(count) {}

  RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override { return count_; }
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    return Matches(set_, metadata, helper);
  }

 private:
  const RuleBehavior behavior_;
  const Set set_;
  const int count_;
};

template <typename Set>
StrategyPtr StrategyOf(RuleBehavior behavior, Set set, int count) {
  return std::make_shared<Strategy<Set>>(behavior, std::move(set), count);
}

// Gives the number that `insert` took.
int InsertAll(const std::vector<std::string_view>& entries,
              const std::function<Status(std::string_view)>& insert) {
  int skipped = 0;
  for (const std::string_view entry : entries) {
    const Status inserted = insert(entry);
    // Only a failed entry raises `skipped`, as && stops at a good one. With 25 bad entries, the
    // first 20 are logged one by one and the line below gives the total of 25.
    if (!inserted && ++skipped <= kMaxWarnings) {
      log::Warnln("[Provider] skip rule [{}]: {}", entry, inserted.error());
    }
  }
  if (skipped > kMaxWarnings) log::Warnln("[Provider] skipped {} rules in all", skipped);
  return static_cast<int>(entries.size()) - skipped;
}

// Builds a rule with an empty scope, so rules that need providers or sub-rules are refused here.
Result<RulePtr> ParseClassicalRule(std::string_view entry) {
  const RuleLine line = ParseRulePayload(entry, /*need_target=*/false);
  if (line.type == "MATCH" || line.type == "RULE-SET" || line.type == "SUB-RULE") {
    return Fail("unsupported rule type on classical rule-set: {}", line.type);
  }
  RulePtr rule = TRY(ParseRule(line));
  // line.type is only the outermost keyword, so this looks for set names that the test above
  // cannot see.
  if (!rule->ProviderNames().empty()) return Fail("a rule-set cannot name another");
  return rule;
}

Result<Bytes> Unpack(std::string_view packed) {
  const std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                          ZSTD_freeDStream);
  if (!stream) return Fail(kErrOutOfMemory);
  Bytes bytes;
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  // zstd returns 0 once a frame is complete and written out. Going on while input is left unpacks
  // frames that follow one another. Starting at 1 makes empty input enter the loop, where it fails
  // as cut short.
  for (size_t pending = 1; pending != 0 || in.pos < in.size;) {
    if (bytes.size() >= kMaxUnpackedSize) return Fail("rule set is too large");
    const size_t filled = bytes.size();
    bytes.resize(filled + ZSTD_DStreamOutSize());
    // Made anew in each round, since the resize may have moved the bytes. Starting at `filled`
    // appends to what is already there.
    ZSTD_outBuffer out{bytes.data(), bytes.size(), filled};
    pending = ZSTD_decompressStream(stream.get(), &out, &in);
    if (ZSTD_isError(pending)) return Fail("zstd: {}", ZSTD_getErrorName(pending));
    // With all input read and room left in the output, a frame that still wants more was cut
    // short. If the output is full, zstd may be holding data back, so another round follows.
    if (pending != 0 && in.pos == in.size && out.pos < out.size) return Fail(kErrUnexpectedEof);
    bytes.resize(out.pos);
  }
  return bytes;
}

// The unpacked layout is 4 bytes, the behaviour in 1, the count in 8, the length of an extra block
// in 8, that block, and then the set itself.
Result<StrategyPtr> ParseMrs(std::string_view packed, RuleBehavior behavior) {
  const Bytes bytes = TRY(Unpack(packed));
  ByteReader reader(bytes);
  // The magic's value is not published. The behaviour and the set's version catch other files.
  TRY(reader.Skip(4));
  const uint8_t stored_behavior = TRY(reader.U8());
  if (stored_behavior != static_cast<uint8_t>(behavior)) return Fail("invalid behavior");
  const uint64_t stored_count = TRY(reader.U64());
  // Capped before the cast, so that a larger count cannot overflow an int.
  const auto count = static_cast<int>(std::min<uint64_t>(stored_count, INT32_MAX));
  const auto extra_size = static_cast<int64_t>(TRY(reader.U64()));
  // Lengths of 2^63 and more turn negative in the cast and must not reach Skip.
  if (extra_size < 0) return Fail("length is invalid");
  TRY(reader.Skip(extra_size));

  if (behavior == RuleBehavior::kDomain) {
    auto set = TRY(trie::DomainSet::ReadBin(reader));
    return StrategyOf(behavior, std::move(set), count);
  }
  if (behavior == RuleBehavior::kIPCIDR) {
    auto set = TRY(cidr::IpCidrSet::ReadBin(reader));
    return StrategyOf(behavior, std::move(set), count);
  }
  return Fail("invalid format: a classical rule-set has no binary form");
}

}  // namespace

StrategyPtr NewStrategy(RuleBehavior behavior, const std::vector<std::string_view>& entries) {
  if (behavior == RuleBehavior::kDomain) {
    trie::DomainSet::Builder names;
    const int count = InsertAll(entries, [&](std::string_view entry) -> Status {
      if (entry.find_first_of("/,<> ") != std::string_view::npos) return Fail("invalid domain");
      return names.Insert(WithoutFinalDot(entry));
    });
    return StrategyOf(behavior, names.Build(), count);
  }
  if (behavior == RuleBehavior::kIPCIDR) {
    cidr::IpCidrSet set;
    // As a rule-set file's binary form holds it, and as the addresses that it is asked about are.
    const int count = InsertAll(entries, [&](std::string_view entry) -> Status {
      const IpPrefix prefix = TRY(IpPrefix::Parse(entry));
      return set.AddIpCidr(prefix.Unmap());
    });
    // Runs once, after the last insertion and before the set becomes const inside the Strategy.
    set.Merge();
    return StrategyOf(behavior, std::move(set), count);
  }
  std::vector<RulePtr> rules;
  const int count = InsertAll(entries, [&](std::string_view entry) -> Status {
    RulePtr rule = TRY(ParseClassicalRule(entry));
    rules.push_back(std::move(rule));
    return {};
  });
  return StrategyOf(behavior, RuleList(std::move(rules)), count);
}

Result<StrategyPtr> ParseRuleSet(std::string_view bytes, RuleBehavior behavior, RuleFormat format) {
  if (format == RuleFormat::kMrs) return ParseMrs(bytes, behavior);

  Value document;  // what the entries of a YAML file point into
  std::vector<std::string_view> entries;
  if (format == RuleFormat::kText) {
    // The UTF-8 byte order mark goes first, or it would become part of the first entry.
    for (const std::string_view line : Fields(TrimPrefix(bytes, "\xef\xbb\xbf"), "\n")) {
      // "example.com # note" gives "example.com". A # without a space before it stays, so a
      // comment at the very start of a line is left for the test below.
      const std::string_view entry = Trim(Cut(line, " #").before);
      if (!entry.empty() && !entry.starts_with('#')) entries.push_back(entry);
    }
  } else {
    document = TRY(ParseYaml(bytes));
    const Value* payload = document.Find("payload");
    // A `payload:` with nothing after it is null and is accepted like an empty list.
    if (payload == nullptr || !(payload->IsList() || payload->IsNull())) {
      return Fail("file must have a `payload` field");
    }
    for (const Value& item : payload->AsList()) entries.push_back(item.AsString());
  }
  StrategyPtr strategy = NewStrategy(behavior, entries);
  // A file without entries passes and gives a strategy with a count of 0.
  if (strategy->Count() == 0 && !entries.empty()) return Fail("file doesn't have any valid rule");
  return strategy;
}

}  // namespace kestrune::rules
