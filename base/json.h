// JSON text to and from Value.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"
#include "base/scalar_text.h"
#include "base/value.h"

namespace kestrune {

// Exactly one document, nested at most 100 deep. Of a repeated key the last value holds.
Result<Value> ParseJson(std::string_view text);
// The same, for a text from elsewhere of which each small value takes tens of times the bytes that
// it is spelt in: reading stops, and fails, at the value past the first `most_values`.
Result<Value> ParseJson(std::string_view text, size_t most_values);

// On one line, or with `indent` spaces for each level. Bytes that are not UTF-8 become U+FFFD, and
// a number that is not finite becomes null.
std::string ToJson(const Value& value, int indent = 0);
// The same on one line, onto `out`.
void AppendJson(std::string& out, const Value& value);

// Writes an object's JSON text field by field, with the bytes that ToJson gives a map of the same
// fields in the same order: for a record on a hot path, which a Value would only carry to be
// written out. The object closes when the writer goes.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;
  ~JsonObjectWriter() { out_ += '}'; }

  void Field(std::string_view key, std::string_view text) { AppendQuoted(Key(key), text); }
  void Field(std::string_view key, const char* text) { Field(key, std::string_view(text)); }
  void Field(std::string_view key, const std::string& text) { Field(key, std::string_view(text)); }
  template <std::integral T>
  void Field(std::string_view key, T number) {
    if constexpr (std::same_as<T, bool>) {
      Key(key) += number ? "true" : "false";
    } else {
      Key(key) += fmt::format_int(number).c_str();
    }
  }
  void Field(std::string_view key, const std::vector<std::string>& texts);
  void Field(std::string_view key, const Value& value) { AppendJson(Key(key), value); }
  // An object of the fields that `describe` writes with the writer that it is handed.
  template <typename Describe>
  void Object(std::string_view key, const Describe& describe) {
    JsonObjectWriter inner(Key(key));
    describe(inner);
  }

 private:
  // Ahead of the field's value.
  std::string& Key(std::string_view key);

  std::string& out_;
  bool first_ = true;
};

}  // namespace kestrune
