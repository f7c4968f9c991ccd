/*
 * Reads JSON by letting Boost.JSON's event parser drive a handler that builds the Value tree in
 * place, and writes it by walking a tree recursively. While reading, a stack of pointers tracks
 * the open containers, and each new value goes into the slot that the innermost one offers.
 * Writing appends to one string throughout, so nested values and nested object writers share the
 * same output and must finish in order.
 */
#include "base/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cmath>

#include "base/scalar_text.h"

namespace kestrune {
namespace {

// This also bounds how deep AppendJson recurses over a value that was parsed here.
constexpr size_t kMaxDepth = 100;

// Receives the parser's events. Its method names are the parser's.
class TreeBuilder {
 public:
  using Code = boost::json::error_code;
  using Text = boost::json::string_view;
  // The parser requires these four limits of its handler. At SIZE_MAX they don't restrict
  // anything, which leaves the depth and the count of values as the bounds.
  static constexpr size_t max_object_size = SIZE_MAX;
  static constexpr size_t max_array_size = SIZE_MAX;
  static constexpr size_t max_key_size = SIZE_MAX;
  static constexpr size_t max_string_size = SIZE_MAX;

  explicit TreeBuilder(size_t most_values) : values_left_(most_values) {}

  // Moves the tree out, so it is for one call after the parse has succeeded.
  Value TakeRoot() { return std::move(root_); }
  bool TooManyValues() const { return too_many_; }

  bool on_document_begin(Code&) { return true; }
  bool on_document_end(Code&) { return true; }
  bool on_comment_part(Text, Code&) { return true; }
  bool on_comment(Text, Code&) { return true; }
  bool on_object_begin(Code& code) { return Open(ValueMap(), code); }
  bool on_object_end(size_t, Code&) { return Close(); }
  bool on_array_begin(Code& code) { return Open(ValueList(), code); }
  bool on_array_end(size_t, Code&) { return Close(); }
  // The parser may deliver a key, string or number in pieces. They gather in `text_` until the
  // closing event brings the last one.
  bool on_key_part(Text part, size_t, Code&) { return Gather(part); }
  bool on_string_part(Text part, size_t, Code&) { return Gather(part); }
  bool on_number_part(Text part, Code&) { return Gather(part); }
  // Kept until the value arrives. An object nested in that value may overwrite it, since the outer
  // slot has been taken by then.
  bool on_key(Text last, size_t, Code&) {
    key_ = Finish(last);
    return true;
  }
  bool on_string(Text last, size_t, Code& code) { return Put(Finish(last), code); }
  bool on_int64(int64_t number, Text, Code& code) { return Put(number, code); }
  bool on_uint64(uint64_t number, Text, Code& code) { return Put(number, code); }
  // The parser's own conversion can be off in the last digit.
  bool on_double(double rough, Text last, Code& code) {
    // The full spelling is read again, earlier pieces included. The parser's number stands only if
    // that reading fails.
    return Put(ParseFloatLiteral(Finish(last)).value_or(rough), code);
  }
  bool on_bool(bool truth, Code& code) { return Put(truth, code); }
  bool on_null(Code& code) { return Put(nullptr, code); }

 private:
  bool Gather(Text part) {
    text_.append(part.data(), part.size());
    return true;
  }
  std::string Finish(Text last) {
    Gather(last);
    return std::exchange(text_, {});
  }
  Value& NextSlot() {
    // Drops the pieces of a whole number, whose event brings the finished value and never collects
    // them. Otherwise they would run into the next string or key.
    text_.clear();
    if (open_.empty()) return root_;
    // A list grows by a null that the caller overwrites. A map gives the slot of the current key,
    // so {"a":1,"a":2} ends with 2.
    return open_.back()->IsList() ? open_.back()->Append(nullptr) : open_.back()->Slot(key_);
  }
  // Stops the parse at a value past the most that it may hold.
  bool Count(Code& code) {
    // Containers count like scalars, but keys don't: [1,2] is three values, and a limit of two
    // stops it at the 2.
    if (values_left_ > 0) {
      --values_left_;
      return true;
    }
    // The parser needs some error code to stop with. The flag lets ParseJson tell this case from a
    // syntax error.
    too_many_ = true;
    code = boost::json::error::exception;
    return false;
  }
  bool Put(Value value, Code& code) {
    if (!Count(code)) return false;
    NextSlot() = std::move(value);
    return true;
  }
  bool Open(Value container, Code& code) {
    if (!Count(code)) return false;
    // The address stays good while the container is open, because its parent takes no further
    // element until it has closed.
    open_.push_back(&(NextSlot() = std::move(container)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> open_;
  std::string key_;
  std::string text_;
  size_t values_left_;
  bool too_many_ = false;
};

void AppendFloat(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  const std::string digits = fmt::to_string(number);
  out += digits;
  // Keeps a float from reading back as an integer: "3" becomes "3.0", while "1e+30" already shows
  // what it is.
  if (digits.find_first_of(".e") == std::string::npos) out += ".0";
}

void AppendJson(std::string& out, const Value& value, int indent, int depth) {
  const auto new_line = [&](int level) {
    if (indent > 0) out.append(1, '\n').append(static_cast<size_t>(indent * level), ' ');
  };
  const auto close = [&](char bracket) {
    // Each item leaves a comma behind it, and the last is taken back here. An empty container has
    // none, and removing a character would eat its opening bracket.
    if (value.size() > 0) {
      out.pop_back();  // the last comma
      new_line(depth);
    }
    out += bracket;
  };
  switch (value.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += value.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += fmt::format_int(value.AsInt()).c_str();
      return;
    case Value::Kind::kUint:
      out += fmt::format_int(value.AsUint()).c_str();
      return;
    case Value::Kind::kFloat:
      return AppendFloat(out, value.AsDouble());
    case Value::Kind::kString:
      return AppendQuoted(out, value.AsString());
    case Value::Kind::kList:
      out += '[';
      for (const Value& item : value.AsList()) {
        new_line(depth + 1);
        AppendJson(out, item, indent, depth + 1);
        out += ',';
      }
      return close(']');
    case Value::Kind::kMap:
      out += '{';
      for (const auto& [key, item] : value.AsMap()) {
        new_line(depth + 1);
        AppendQuoted(out, key);
        out += indent > 0 ? ": " : ":";
        AppendJson(out, item, indent, depth + 1);
        out += ',';
      }
      return close('}');
  }
}

}  // namespace

Result<Value> ParseJson(std::string_view text) { return ParseJson(text, SIZE_MAX); }

Result<Value> ParseJson(std::string_view text, size_t most_values) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  // Lets bytes that are not UTF-8 through into the strings. They are replaced only when the value
  // is written.
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<TreeBuilder> parser(options, most_values);
  boost::json::error_code code;
  // The false says that no more text will follow, so a document cut short is an error instead of a
  // wait for the rest.
  const size_t used = parser.write_some(false, text.data(), text.size(), code);
  // Tested before `code`, which is set in this case too and would give a misleading message.
  if (parser.handler().TooManyValues()) return Fail("more than {} values", most_values);
  if (code) return Fail("invalid JSON at offset {}: {}", used, code.message());
  // The parser stops after one complete document, so whatever it left unread doesn't belong to it.
  if (used < text.size()) return Fail("invalid JSON at offset {}: extra data", used);
  return parser.handler().TakeRoot();
}

std::string ToJson(const Value& value, int indent) {
  std::string out;
  AppendJson(out, value, indent, 0);
  return out;
}

void AppendJson(std::string& out, const Value& value) { AppendJson(out, value, 0, 0); }

std::string& JsonObjectWriter::Key(std::string_view key) {
  // The exchange gives the old flag and clears it, so every field but the first gets a comma ahead
  // of it. The caller must append exactly one value to the returned string.
  if (!std::exchange(first_, false)) out_ += ',';
  AppendQuoted(out_, key);
  out_ += ':';
  return out_;
}

void JsonObjectWriter::Field(std::string_view key, const std::vector<std::string>& texts) {
  Key(key) += '[';
  for (const std::string& text : texts) {
    AppendQuoted(out_, text);
    out_ += ',';
  }
  // Takes back the comma after the last text. An empty list has none and stays "[]".
  if (!texts.empty()) out_.pop_back();
  out_ += ']';
}

}  // namespace kestrune
