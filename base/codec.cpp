#include "base/codec.h"

#include <charconv>
#include <cmath>

#include "base/encoding.h"
#include "base/scalar_text.h"

namespace kestrune {
namespace {

std::string ExponentForm(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  char digits[32];
  char* end = std::to_chars(digits, std::end(digits), number, std::chars_format::scientific).ptr;
  std::replace(digits, end, 'e', 'E');
  return {digits, end};
}

std::optional<bool> OldYamlBoolean(std::string_view text) {
  for (const std::string_view yes : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (text == yes) return true;
  }
  for (const std::string_view no : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

Failure BadNumber(const Value& in, std::string_view reason, const Place& at) {
  return at.CannotParse("int", fmt::format("parsing \"{}\": {}", in, reason));
}

}  // namespace

std::string Place::ToString() const {
  if (parent_ == nullptr) return {};
  const std::string outer = parent_->ToString();
  if (step_ == Step::kItem) return fmt::format("{}[{}]", outer, index_);
  if (step_ == Step::kEntry) return fmt::format("{}[{}]", outer, key_);
  return fmt::format("{}{}{}", outer, outer.empty() ? "" : ".", key_);
}

Failure Place::Mismatch(std::string_view expected_type, const Value& got) const {
  return Fail("'{}' expected type '{}', got unconvertible type '{}'", ToString(), expected_type,
              got.KindName());
}

Failure Place::CannotParse(std::string_view type, std::string_view reason) const {
  return Fail("cannot parse '{}' as {}: {}", ToString(), type, reason);
}

namespace internal {

bool Problems::Note(const Status& status) {
  // A hostile document must not make the message grow without end.
  constexpr size_t kLongestMessage = 8192;
  if (status) return true;
  if (!error_) {
    error_ = status.error();
  } else if (error_->text().size() < kLongestMessage) {
    error_ = Error(error_->text() + "," + status.error().text());
  }
  return false;
}

Status Problems::Finish() const { return error_ ? Fail(*error_) : Status(); }

Status DecodeInteger(const Value& in, int bits, bool is_signed, uint64_t& out, const Place& at) {
  std::optional<Value> number;
  if (in.IsNumber()) {
    number = in;
  } else if (in.IsString() && at.lenient()) {
    number = ParseIntegerLiteral(in.AsString());
    if (!number) return BadNumber(in, "invalid syntax", at);
  } else {
    return at.Mismatch(is_signed ? "int" : "uint", in);
  }
  // A number that does not convert gives the fallback, so two fallbacks tell.
  const uint64_t largest = ~uint64_t{0} >> (64 - bits + is_signed);
  if (is_signed) {
    const int64_t value = number->AsInt(0);
    out = static_cast<uint64_t>(value);
    if (value == number->AsInt(1) && (value < 0 ? ~out : out) <= largest) return {};
  } else {
    out = number->AsUint(0);
    if (out == number->AsUint(1) && out <= largest) return {};
  }
  return BadNumber(in, "value out of range", at);
}

Status DecodeFloat(const Value& in, double limit, double& out, const Place& at) {
  if (!in.IsNumber() && !(in.IsString() && at.lenient())) return at.Mismatch("float64", in);
  const auto number = in.IsNumber() ? in.AsDouble() : ParseFloatLiteral(in.AsString());
  if (!number) return BadNumber(in, "invalid syntax", at);
  if (std::isfinite(*number) && std::abs(*number) > limit) {
    return BadNumber(in, "value out of range", at);
  }
  out = *number;
  return {};
}

Status ExpectList(const Value& in, const Place& at) {
  return in.IsList() ? Status() : Fail("'{}' is not a slice", at);
}

Status ExpectMap(const Value& in, const Place& at) {
  return in.IsMap() ? Status() : Fail("'{}' expected a map, got '{}'", at, in.KindName());
}

void AppendItem(std::string& list, std::string_view item) {
  list.append(list.empty() ? "" : ", ").append(item);
}

std::string_view TypeNameIn(std::string_view signature) {
  signature.remove_prefix(signature.find("T = ") + 4);
  signature = signature.substr(0, signature.find_first_of(";]<"));
  return signature.substr(signature.rfind(':') + 1);
}

}  // namespace internal

Status Codec<bool>::Decode(const Value& in, bool& out, const Place& at) {
  std::optional<bool> truth;
  if (in.IsBool()) {
    truth = in.AsBool();
  } else if (at.lenient()) {
    if (in.IsInt()) truth = in.AsDouble() != 0;
  } else if (!at.strict()) {
    truth = OldYamlBoolean(in.AsString());
  }
  if (!truth) return at.Mismatch("bool", in);
  out = *truth;
  return {};
}

Value Codec<bool>::Encode(const bool& value) { return value; }

Status Codec<std::string>::Decode(const Value& in, std::string& out, const Place& at) {
  if (in.IsString()) {
    out = in.AsString();
  } else if (at.lenient() && in.IsNumber()) {
    // A password such as 0123 that YAML read as a number is the text that the document wrote.
    out = !in.spelling().empty()           ? std::string(in.spelling())
          : in.IsFloat()                   ? ExponentForm(in.AsDouble())
          : in.kind() == Value::Kind::kInt ? std::to_string(in.AsInt())
                                           : std::to_string(in.AsUint());
  } else if (!at.strict() && !at.lenient() && (in.IsNumber() || in.IsBool())) {
    out = in.ToString();
  } else {
    return at.Mismatch("string", in);
  }
  return {};
}

Value Codec<std::string>::Encode(const std::string& value) { return value; }

Status Codec<Bytes>::Decode(const Value& in, Bytes& out, const Place& at) {
  if (!in.IsString()) return ListCodec<Bytes>::Decode(in, out, at);
  Result<Bytes> bytes = Base64Decode(in.AsString());
  if (!bytes) return Fail("try decode '{}' by base64 error: {}", at, bytes.error());
  out = std::move(*bytes);
  return {};
}

Value Codec<Bytes>::Encode(const Bytes& value) { return Base64Encode(value); }

Status Codec<Value>::Decode(const Value& in, Value& out, const Place&) {
  out = in;
  return {};
}

Value Codec<Value>::Encode(const Value& value) { return value; }

Status Codec<ValueMap>::Decode(const Value& in, ValueMap& out, const Place& at) {
  TRY(internal::ExpectMap(in, at));
  if (at.strict()) out = {};
  internal::Problems problems;
  for (const auto& [key, value] : in.AsMap()) {
    if (value.IsNull() && at.lenient()) {
      problems.Note(Fail("filed {} invalid", at.Entry(key)));
    } else {
      out.Set(key, value);
    }
  }
  return problems.Finish();
}

Value Codec<ValueMap>::Encode(const ValueMap& value) { return value; }

}  // namespace kestrune
