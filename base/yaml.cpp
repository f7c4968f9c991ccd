/*
 * Turns YAML text into a Value tree, and a tree back into block-style text. Reader pulls libyaml
 * events one at a time into a single slot: Node starts from the event that begins a node and
 * leaves the slot at the one that ends it, so whoever reads next must advance first. Anchored
 * nodes are kept as finished values, and what they copy is charged to a budget. The writer asks
 * the reader's own Resolve which texts would come back as another type, so changing Resolve also
 * changes what gets quoted.
 */
#include "base/yaml.h"

#include <yaml.h>

#include <cmath>
#include <map>

#include "base/json.h"
#include "base/scalar_text.h"

namespace kestrune {
namespace {

constexpr int kMaxDepth = 100;
// What anchors and aliases may copy, in bytes of memory: a fixed allowance, and more for a long
// text.
constexpr size_t kCopyAllowance = 32 << 20;
// A text of 1 MiB may thus copy 32 MiB + 32 MiB = 64 MiB.
constexpr size_t kCopyPerInputByte = 32;
// A longer key needs the explicit "? key" form.
constexpr size_t kLongestSimpleKey = 1000;

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), text) != choices.end();
}

std::string_view TextOf(const yaml_char_t* text) {
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// What an unquoted scalar means.
Value Resolve(std::string_view text) {
  if (IsOneOf(text, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (IsOneOf(text, {"true", "True", "TRUE"})) return true;
  if (IsOneOf(text, {"false", "False", "FALSE"})) return false;
  if (std::string_view("+-.0123456789").find(text[0]) == std::string_view::npos) return text;
  if (IsOneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return HUGE_VAL;
  if (IsOneOf(text, {"-.inf", "-.Inf", "-.INF"})) return -HUGE_VAL;
  if (IsOneOf(text, {".nan", ".NaN", ".NAN"})) return std::nan("");
  if (auto integer = ParseIntegerLiteral(text)) return std::move(*integer);
  if (text.find_first_not_of("+-._0123456789eE") == std::string_view::npos) {
    if (const auto number = ParseFloatLiteral(text)) return *number;
  }
  return text;
}

struct Extent {
  size_t bytes = sizeof(Value);
  int depth = 0;
};

// Adds up the whole tree below a value. The list [ab, c] comes to three times sizeof(Value) plus 3
// bytes, at depth 1; a scalar has depth 0.
Extent Measure(const Value& value) {
  Extent extent;
  extent.bytes += value.AsString().size();
  const auto add = [&](const Value& child, size_t key_bytes) {
    const Extent inner = Measure(child);
    extent.bytes += inner.bytes + key_bytes;
    extent.depth = std::max(extent.depth, inner.depth + 1);
  };
  for (const Value& item : value.AsList()) add(item, 0);
  for (const auto& [key, item] : value.AsMap()) add(item, sizeof(key) + key.size());
  return extent;
}

class Reader {
 public:
  explicit Reader(std::string_view text)
      : copy_budget_(kCopyAllowance + kCopyPerInputByte * text.size()) {
    if (yaml_parser_initialize(&parser_) == 0) throw std::bad_alloc();
    // libyaml wants a pointer that is not null even for a length of 0. It reads from the caller's
    // text without copying it, so the text must outlive the Reader.
    const char* start = text.empty() ? "" : text.data();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const yaml_char_t*>(start),
                                 text.size());
  }
  ~Reader() {
    yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // For "a: 1" the events are stream start, document start, mapping start, two scalars, mapping
  // end and document end; the third call steps from the document's start to its root.
  Result<Value> Document() {
    TRY(Advance());  // the start of the stream
    if (TRY(Advance()) == YAML_STREAM_END_EVENT) return Value();
    TRY(Advance());
    Value root = TRY(Node(0));
    TRY(Advance());  // the end of the document
    return root;
  }

 private:
  struct Anchor {
    Value value;
    Extent extent;
  };

  Result<yaml_event_type_t> Advance() {
    // Frees the strings of the previous event, so anything still needed from it must have been
    // copied by now. On the first call event_ is zeroed and there is nothing to free.
    yaml_event_delete(&event_);
    if (yaml_parser_parse(&parser_, &event_) != 0) return event_.type;
    const char* problem = parser_.problem != nullptr ? parser_.problem : "out of memory";
    if (parser_.error == YAML_READER_ERROR) return Fail("yaml: {}", problem);
    return Fail("yaml: line {}: {}", parser_.problem_mark.line + 1, problem);
  }

  Failure Refuse(std::string_view problem) const {
    return Fail("yaml: line {}: {}", event_.start_mark.line + 1, problem);
  }

  Status Spend(const Extent& extent) {
    if (extent.bytes > copy_budget_) return Refuse("document contains excessive aliasing");
    copy_budget_ -= extent.bytes;
    return {};
  }

  // The node that begins at the current event.
  Result<Value> Node(int depth) {
    if (depth > kMaxDepth) return Refuse("document is nested too deeply");
    if (event_.type == YAML_ALIAS_EVENT) return Alias(depth);
    // Aliases have returned, so what is neither scalar nor list starts a mapping. The anchor is
    // copied because reading the node's children replaces the event.
    const bool scalar = event_.type == YAML_SCALAR_EVENT;
    const bool list = event_.type == YAML_SEQUENCE_START_EVENT;
    const std::string anchor(TextOf(scalar ? event_.data.scalar.anchor
                                    : list ? event_.data.sequence_start.anchor
                                           : event_.data.mapping_start.anchor));
    Result<Value> node = scalar ? Scalar() : list ? List(depth) : Map(depth);
    // Stored only once the node is complete, so an alias inside it cannot refer to the node
    // itself. A later anchor of the same name replaces the earlier one. The stored copy is paid
    // for like those that aliases make.
    if (node && !anchor.empty()) {
      const Extent extent = Measure(*node);
      TRY(Spend(extent));
      anchors_[anchor] = {*node, extent};
    }
    return node;
  }

  Result<Value> Alias(int depth) {
    const std::string name(TextOf(event_.data.alias.anchor));
    const auto found = anchors_.find(name);
    if (found == anchors_.end()) return Refuse(fmt::format("unknown anchor '{}' referenced", name));
    const auto& [value, extent] = found->second;
    // The copy brings its own levels: a value of depth 2 used at depth 99 would reach 101.
    if (depth + extent.depth > kMaxDepth) return Refuse("document is nested too deeply");
    TRY(Spend(extent));
    return value;
  }

  std::string_view ScalarText() const {
    return {reinterpret_cast<const char*>(event_.data.scalar.value), event_.data.scalar.length};
  }

  bool AtUntaggedPlainScalar() const {
    return event_.type == YAML_SCALAR_EVENT && event_.data.scalar.tag == nullptr &&
           event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
  }

  Result<Value> Scalar() const {
    const std::string_view text = ScalarText();
    // These tags send even a quoted scalar through Resolve, where the content decides: !!int abc
    // stays a text. With any other tag, or quoted without one, the scalar is a text as it stands.
    const bool typed = IsOneOf(TextOf(event_.data.scalar.tag),
                               {YAML_NULL_TAG, YAML_BOOL_TAG, YAML_INT_TAG, YAML_FLOAT_TAG});
    if (!typed && !AtUntaggedPlainScalar()) return Value(text);
    Value value = Resolve(text);
    if ((value.IsNumber() || value.IsBool()) && value.ToString() != text) value.KeepSpelling(text);
    return value;
  }

  Result<Value> List(int depth) {
    ValueList list;
    while (TRY(Advance()) != YAML_SEQUENCE_END_EVENT) {
      Value item = TRY(Node(depth + 1));
      list.push_back(std::move(item));
    }
    return Value(std::move(list));
  }

  Result<Value> Map(int depth) {
    ValueMap map;
    ValueList merged;
    while (TRY(Advance()) != YAML_MAPPING_END_EVENT) {
      const bool merge = AtUntaggedPlainScalar() && ScalarText() == "<<";
      const Value key_node = TRY(Node(depth + 1));
      if (key_node.IsList() || key_node.IsMap()) return Refuse("invalid map key");
      // Keys are compared as text, so 1 and "1" in one mapping count as a repeat.
      const std::string key = key_node.ToString();
      if (!merge && map.Contains(key)) {
        return Refuse(fmt::format("mapping key \"{}\" already defined", key));
      }
      TRY(Advance());
      Value value = TRY(Node(depth + 1));
      if (!merge) {
        map.Set(key, std::move(value));
      } else if (value.IsList()) {
        for (Value& source : value.MutableList()) merged.push_back(std::move(source));
      } else {
        merged.push_back(std::move(value));
      }
    }
    // Merging waits for the end of the mapping, so that its own keys win wherever << stands; among
    // the sources the earlier one wins. From <<: [{a: 1}, {a: 2, b: 3}] and b: 4 come b: 4 and a:
    // 1.
    for (Value& source : merged) {
      if (!source.IsMap()) return Refuse("map merge requires map or sequence of maps as the value");
      for (auto& [key, value] : source.MutableMap()) {
        if (!map.Contains(key)) map.Set(key, std::move(value));
      }
    }
    return Value(std::move(map));
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  std::map<std::string, Anchor> anchors_;
  size_t copy_budget_;
};

bool NeedsQuotes(std::string_view text) {
  constexpr auto kNowhere = std::string_view::npos;
  // Resolve turns empty text into null, so text[0] below has a character to look at.
  if (!Resolve(text).IsString() || !IsPrintableLine(text)) return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` ").find(text[0]) != kNowhere) return true;
  if (text.ends_with(' ') || text.ends_with(':') || text.starts_with("...")) return true;
  // Bare, "a: b" would read as a mapping and "a #b" would lose its end to a comment, while a:b and
  // a#b can stand as they are.
  if (text.find(": ") != kNowhere || text.find(" #") != kNowhere) return true;
  // Readers of YAML 1.1 take these for booleans, dates, or numbers in base 60.
  return text.find_first_not_of("0123456789_:-") == kNowhere ||
         IsOneOf(text, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON",
                        "off", "Off", "OFF", "<<", "="});
}

void AppendText(std::string& out, std::string_view text) {
  if (NeedsQuotes(text)) return AppendQuoted(out, text);
  out += text;
}

void AppendLeaf(std::string& out, const Value& value) {
  if (value.IsString()) return AppendText(out, value.AsString());
  if (!value.spelling().empty()) {
    out += value.spelling();
  } else if (const double number = value.AsDouble(); !std::isfinite(number)) {
    out += std::isnan(number) ? ".nan" : number > 0 ? ".inf" : "-.inf";
  } else {
    out += ToJson(value);
  }
}

// Writes from the cursor, which stands at column `indent`, to the end of a line.
void AppendBlock(std::string& out, const Value& value, size_t indent) {
  // Scalars count as size 0, like empty lists and maps, and fit on the current line.
  if (value.size() == 0) {
    AppendLeaf(out, value);
    out += '\n';
    return;
  }
  // Pads only at the start of a line, so a map in a list begins right after the dash: [{a: 1, b:
  // 2}] gives "- a: 1" and then "  b: 2".
  const auto align = [&] {
    if (out.ends_with('\n')) out.append(indent, ' ');
  };
  for (const Value& item : value.AsList()) {
    align();
    out += "- ";
    AppendBlock(out, item, indent + 2);
  }
  for (const auto& [key, item] : value.AsMap()) {
    align();
    std::string name;
    AppendText(name, key);
    out += name.size() > kLongestSimpleKey ? "? " + name + '\n' : name;
    // Has an effect only after the "? key" form, whose colon starts a new line.
    align();
    out += item.size() == 0 ? ": " : ":\n";
    AppendBlock(out, item, indent + 2);
  }
}

}  // namespace

Result<Value> ParseYaml(std::string_view text) { return Reader(text).Document(); }

std::string ToYaml(const Value& value) {
  std::string out;
  AppendBlock(out, value, 0);
  return out;
}

}  // namespace kestrune
