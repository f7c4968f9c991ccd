#include "base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <charconv>
#include <stdexcept>

namespace kestrune {

class CompiledRegex::Engine {
 public:
  explicit Engine(std::string_view pattern) : pattern_(pattern) {}
  virtual ~Engine() = default;

  const std::string& pattern() const { return pattern_; }

  // What is left of the work that one search may do: one call of Search or Find, or all the calls
  // of Find that make one FindAll or ReplaceAll.
  struct Budget {
    uint64_t left = 10'000'000;
    bool reached = false;  // by a search that gave up, and so found nothing
  };

  // Looks for the first match from `start` on; `match` may be null.
  virtual bool Find(std::string_view text, size_t start, RegexMatch* match,
                    Budget& budget) const = 0;
  virtual std::optional<size_t> GroupNumber(const std::string& name) const = 0;

 private:
  std::string pattern_;
};

namespace {

class LinearEngine : public CompiledRegex::Engine {
 public:
  LinearEngine(std::string_view pattern, RegexOptions options)
      : Engine(pattern), re_(InlineFlags(options).append(pattern), RE2::Quiet) {}

  const RE2& re() const { return re_; }

  bool Find(std::string_view text, size_t start, RegexMatch* match, Budget&) const override {
    std::vector<re2::StringPiece> groups(match ? re_.NumberOfCapturingGroups() + 1 : 0);
    if (!re_.Match({text.data(), text.size()}, start, text.size(), RE2::UNANCHORED, groups.data(),
                   static_cast<int>(groups.size()))) {
      return false;
    }
    for (const re2::StringPiece& group : groups) match->emplace_back(group.data(), group.size());
    return true;
  }

  std::optional<size_t> GroupNumber(const std::string& name) const override {
    const auto& names = re_.NamedCapturingGroups();
    const auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    return found->second;
  }

 private:
  static std::string InlineFlags(RegexOptions options) {
    return fmt::format("{}{}{}", options.ignore_case ? "(?i)" : "", options.multiline ? "(?m)" : "",
                       options.dot_all ? "(?s)" : "");
  }

  RE2 re_;
};

class BacktrackingEngine : public CompiledRegex::Engine {
 public:
  // `counted` is the pattern compiled with the callouts that charge a search's budget, or null
  // when it is too large with them.
  BacktrackingEngine(std::string_view pattern, pcre2_code* code, pcre2_code* counted)
      : Engine(pattern), code_(code), counted_(counted) {
    if (!limits_) throw std::bad_alloc();
    pcre2_set_match_limit(limits_.get(), kMaxSteps);
    pcre2_set_heap_limit(limits_.get(), kMaxHeapKiB);
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &group_count_);
  }

  bool Find(std::string_view text, size_t start, RegexMatch* match, Budget& budget) const override {
    const Owned<pcre2_match_data> data(pcre2_match_data_create(group_count_ + 1, nullptr));
    if (!data) throw std::bad_alloc();
    const auto matched = [&](const pcre2_code* code, pcre2_match_context* limits) {
      const int found = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                    start, 0, data.get(), limits);
      if (found < 0 && found != PCRE2_ERROR_NOMATCH) budget.reached = true;
      return found >= 0;
    };
    if (counted_ == nullptr || text.size() - start <= kShortText) {
      if (!matched(code_.get(), limits_.get())) return false;
    } else {
      const Owned<pcre2_match_context> limits(pcre2_match_context_copy(limits_.get()));
      if (!limits) throw std::bad_alloc();
      Work work{.budget = budget, .at = start};
      pcre2_set_callout(limits.get(), &Work::Charge, &work);
      if (!matched(counted_.get(), limits.get())) return false;
    }
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
    for (uint32_t i = 0; match != nullptr && i <= group_count_; ++i) {
      const size_t from = offsets[2 * i];
      const size_t to = offsets[2 * i + 1];
      match->push_back(from == PCRE2_UNSET ? std::string_view() : text.substr(from, to - from));
    }
    return true;
  }

  std::optional<size_t> GroupNumber(const std::string& name) const override {
    const int number =
        pcre2_substring_number_from_name(code_.get(), reinterpret_cast<PCRE2_SPTR>(name.c_str()));
    if (number < 0) return std::nullopt;
    return number;
  }

 private:
  // The matcher's own limit counts steps from each place where a match may begin afresh, so a
  // text of n characters may take n times as many. The budget of the whole search is charged
  // through a callout before every item of the pattern: one for the step and one for each
  // character that the matcher moved over since the last, so that a scan through the text costs
  // what it reads.
  // The callouts make a match some one and a half times slower, and a text as short as a name or
  // a domain can't take long even at the matcher's own limit, so such a text goes without them.
  static constexpr uint32_t kMaxSteps = 1'000'000;
  static constexpr size_t kShortText = 256;
  static constexpr uint32_t kMaxHeapKiB = 16 * 1024;

  struct Work {
    Budget& budget;
    size_t at;

    static int Charge(pcre2_callout_block* block, void* data) {
      Work& work = *static_cast<Work*>(data);
      const size_t now = block->current_position;
      const uint64_t cost = 1 + (now > work.at ? now - work.at : work.at - now);
      work.at = now;
      if (cost > work.budget.left) {
        work.budget.left = 0;
        return PCRE2_ERROR_MATCHLIMIT;
      }
      work.budget.left -= cost;
      return 0;
    }
  };

  struct Free {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
  };
  template <typename T>
  using Owned = std::unique_ptr<T, Free>;

  Owned<pcre2_code> code_;
  Owned<pcre2_code> counted_;
  Owned<pcre2_match_context> limits_{pcre2_match_context_create(nullptr)};
  uint32_t group_count_ = 0;
};

// Match offsets are worked out from pointers, so even an empty text needs an address.
std::string_view Addressable(std::string_view text) { return text.data() ? text : ""; }

// The group that the start of `reference` (the text behind a dollar sign) names, which it consumes.
std::optional<size_t> TakeGroup(const CompiledRegex::Engine& engine, size_t group_count,
                                std::string_view& reference) {
  if (reference.starts_with('&')) {
    reference.remove_prefix(1);
    return 0;
  }
  const bool braced = reference.starts_with('{');
  const size_t end = braced ? reference.find('}')
                            : std::min(reference.find_first_not_of("0123456789"), reference.size());
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view name = braced ? reference.substr(1, end - 1) : reference.substr(0, end);

  size_t number = 0;
  const auto [stop, problem] = std::from_chars(name.data(), name.data() + name.size(), number);
  const bool numeric = problem == std::errc() && stop == name.data() + name.size();
  const auto group = numeric ? number : engine.GroupNumber(std::string(name));
  if (!group || *group >= group_count) return std::nullopt;
  reference.remove_prefix(braced ? end + 1 : end);
  return group;
}

void AppendExpanded(std::string& out, const CompiledRegex::Engine& engine, const RegexMatch& match,
                    std::string_view replacement) {
  for (size_t dollar; (dollar = replacement.find('$')) != std::string_view::npos;) {
    out += replacement.substr(0, dollar);
    replacement.remove_prefix(dollar + 1);
    if (const auto group = TakeGroup(engine, match.size(), replacement)) {
      out += match[*group];
      continue;
    }
    out += '$';
    if (replacement.starts_with('$')) replacement.remove_prefix(1);
  }
  out += replacement;
}

// The matches one after another, as far as the budget takes the searches.
std::vector<RegexMatch> FindEvery(const CompiledRegex::Engine& engine, std::string_view text,
                                  CompiledRegex::Engine::Budget& budget) {
  text = Addressable(text);
  std::vector<RegexMatch> matches;
  for (size_t start = 0; start <= text.size();) {
    RegexMatch match;
    if (!engine.Find(text, start, &match, budget)) break;
    start = match[0].data() - text.data() + match[0].size();
    if (match[0].empty()) {
      // Step over one whole character, or the same empty match would come again.
      ++start;
      while (start < text.size() && (text[start] & 0xc0) == 0x80) ++start;
    }
    matches.push_back(std::move(match));
  }
  return matches;
}

std::string ReplaceEach(const CompiledRegex::Engine& engine, std::string_view text,
                        std::string_view replacement, CompiledRegex::Engine::Budget& budget) {
  text = Addressable(text);
  std::string out;
  size_t copied = 0;
  for (const RegexMatch& match : FindEvery(engine, text, budget)) {
    const size_t start = match[0].data() - text.data();
    out += text.substr(copied, start - copied);
    AppendExpanded(out, engine, match, replacement);
    copied = start + match[0].size();
  }
  return out.append(text.substr(copied));
}

}  // namespace

const std::string& CompiledRegex::pattern() const { return engine_->pattern(); }

std::optional<size_t> CompiledRegex::GroupNumber(std::string_view name) const {
  return engine_->GroupNumber(std::string(name));
}

bool CompiledRegex::Search(std::string_view text) const {
  Engine::Budget budget;
  return engine_->Find(Addressable(text), 0, nullptr, budget);
}

std::optional<RegexMatch> CompiledRegex::Find(std::string_view text, size_t start) const {
  RegexMatch match;
  Engine::Budget budget;
  if (start > text.size() || !engine_->Find(Addressable(text), start, &match, budget)) {
    return std::nullopt;
  }
  return match;
}

std::vector<RegexMatch> CompiledRegex::FindAll(std::string_view text) const {
  Engine::Budget budget;
  return FindEvery(*engine_, text, budget);
}

std::string CompiledRegex::ReplaceAll(std::string_view text, std::string_view replacement) const {
  Engine::Budget budget;
  return ReplaceEach(*engine_, text, replacement, budget);
}

Result<std::string> CompiledRegex::ReplaceEvery(std::string_view text,
                                                std::string_view replacement) const {
  Engine::Budget budget;
  std::string replaced = ReplaceEach(*engine_, text, replacement, budget);
  if (budget.reached) return Fail("the search took more steps than it may");
  return replaced;
}

Result<Regex> Regex::Compile(std::string_view pattern, RegexOptions options) {
  auto engine = std::make_shared<LinearEngine>(pattern, options);
  if (!engine->re().ok()) return Fail("error parsing regexp: {}", engine->re().error());
  return Regex(std::move(engine));
}

size_t Regex::WorkPerByte() const {
  return static_cast<size_t>(static_cast<const LinearEngine&>(engine()).re().ProgramSize());
}

Regex Regex::MustCompile(std::string_view pattern, RegexOptions options) {
  auto regex = Compile(pattern, options);
  if (!regex) throw std::invalid_argument(regex.error().text());
  return std::move(*regex);
}

Result<BacktrackingRegex> BacktrackingRegex::Compile(std::string_view pattern,
                                                     RegexOptions options) {
  pattern = Addressable(pattern);
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dot_all) flags |= PCRE2_DOTALL;
  // The flag that allows \uXXXX takes \x{...} away, so it is only for patterns that need it.
  if (pattern.find("\\u") != std::string_view::npos) flags |= PCRE2_ALT_BSUX;

  int problem = 0;
  PCRE2_SIZE offset = 0;
  const auto compile = [&](uint32_t more) {
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags | more,
                         &problem, &offset, nullptr);
  };
  pcre2_code* code = compile(0);
  if (code == nullptr) {
    PCRE2_UCHAR text[256] = {};
    pcre2_get_error_message(problem, text, sizeof(text));
    return Fail("error parsing regexp: {} in `{}`", reinterpret_cast<const char*>(text), pattern);
  }
  // The callouts that charge a search's budget make the compiled pattern several times larger; a
  // pattern that fits only without them keeps the matcher's own limit alone.
  pcre2_code* counted = compile(PCRE2_AUTO_CALLOUT);
  return BacktrackingRegex(std::make_shared<BacktrackingEngine>(pattern, code, counted));
}

std::string QuoteRegex(std::string_view text) {
  constexpr std::string_view kSpecial = R"(\.+*?()|[]{}^$)";
  std::string quoted;
  for (const char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

}  // namespace kestrune
