// Regular expressions over UTF-8 text, in two kinds with one interface. Both are immutable and
// cheap to copy, and any thread may share one.
//
// `Regex` runs in linear time and is the one to reach for. `BacktrackingRegex` adds look-around and
// back-references, which users' filters rely on; the work of each search is capped, whatever the
// text's length (FindAll and ReplaceAll are one search), and a search that reaches the cap finds
// nothing more.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrune {

struct RegexOptions {
  bool ignore_case = false;
  bool multiline = false;  // ^ and $ also match at line ends
  bool dot_all = false;    // . also matches a line feed
};

// Views into the searched text: the whole match, then each group. A group that took no part is an
// empty view with a null data pointer.
using RegexMatch = std::vector<std::string_view>;

// What both kinds can do. Searches are not anchored.
class CompiledRegex {
 public:
  class Engine;

  const std::string& pattern() const;
  std::optional<size_t> GroupNumber(std::string_view name) const;

  bool Search(std::string_view text) const;
  // The first match that begins at `start` or later. The text before `start` still counts, for
  // anchors and word boundaries.
  std::optional<RegexMatch> Find(std::string_view text, size_t start = 0) const;
  std::vector<RegexMatch> FindAll(std::string_view text) const;

  // In `replacement`, $1, ${1} and ${name} stand for a group, $0 and $& for the whole match, and $$
  // for a dollar sign. Any other dollar sign stands for itself.
  std::string ReplaceAll(std::string_view text, std::string_view replacement) const;
  // The same, except that a search that reaches the cap fails the whole, where ReplaceAll gives
  // the text replaced as far as the searches before it went.
  Result<std::string> ReplaceEvery(std::string_view text, std::string_view replacement) const;

 protected:
  explicit CompiledRegex(std::shared_ptr<const Engine> engine) : engine_(std::move(engine)) {}
  const Engine& engine() const { return *engine_; }

 private:
  std::shared_ptr<const Engine> engine_;
};

class Regex : public CompiledRegex {
 public:
  static Result<Regex> Compile(std::string_view pattern, RegexOptions options = {});
  // For a pattern written in the program, where a bad one is a programming fault and throws.
  static Regex MustCompile(std::string_view pattern, RegexOptions options = {});

  // The most that a search does for each byte of the text that it reads, whatever the text: its
  // work grows with the text's length times this, which a long pattern makes large.
  size_t WorkPerByte() const;

 private:
  using CompiledRegex::CompiledRegex;
};

class BacktrackingRegex : public CompiledRegex {
 public:
  static Result<BacktrackingRegex> Compile(std::string_view pattern, RegexOptions options = {});

 private:
  using CompiledRegex::CompiledRegex;
};

// A pattern of either kind that matches exactly `text`.
std::string QuoteRegex(std::string_view text);

}  // namespace kestrune
