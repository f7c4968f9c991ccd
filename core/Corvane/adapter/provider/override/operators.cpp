/*
 * Computes the binary operators on two single values. ApplyOperator charges the budget, then picks
 * a helper by the operator's name. The arithmetic helpers settle nulls, texts and collections
 * first and leave what remains to Calculate, which refuses anything but two numbers. Equality and
 * ordering follow separate rules, in ReadsTheSame and IsOrdered. Repeating, splitting and list
 * subtraction can cost far more than their operands' size suggests, so they pay again before they
 * start.
 */
#include "core/Corvane/adapter/provider/override/operators.h"

#include <cmath>

#include "core/Corvane/adapter/provider/override/values.h"

namespace kestrune::provider::expr {
namespace {

constexpr int64_t kMaxRepetitions = 10'000'000;

Result<Value> Calculate(char name, const Value& left, const Value& right) {
  if (!left.IsNumber() || !right.IsNumber()) {
    return Fail("operator {} cannot be used with {} and {}", name, TypeOf(left), TypeOf(right));
  }
  // Two integers stay integers except under division, so 4 / 2 is 2.0 and 1 / 0 is infinity, not a
  // failure.
  if (!left.IsInt() || !right.IsInt() || name == '/') {
    const double a = left.AsDouble(), b = right.AsDouble();
    if (name == '%') return std::fmod(a, b);
    return name == '+' ? a + b : name == '-' ? a - b : name == '*' ? a * b : a / b;
  }
  if (name == '%') {
    const int64_t divisor = Truncated(right);
    if (divisor == 0) return Fail("cannot modulo by zero");
    // The lowest int64 divided by -1 overflows, which C++ leaves undefined, so -1 is answered
    // without dividing. Otherwise the remainder takes the left side's sign: -7 % 3 is -1.
    return divisor == -1 ? 0 : Truncated(left) % divisor;
  }
  const uint64_t a = Truncated(left), b = Truncated(right);  // unsigned, to wrap around
  return static_cast<int64_t>(name == '+' ? a + b : name == '-' ? a - b : a * b);
}

Result<Value> Add(Value left, const Value& right) {
  if (left.IsNull()) return right;
  if (left.IsList()) {
    // A list adds its items, null adds nothing, and any other value becomes one item: [1] + [[2]]
    // is [1, [2]].
    for (const Value& item : right.AsList()) left.Append(item);
    if (!right.IsList() && !right.IsNull()) left.Append(right);
    return left;
  }
  if (left.IsMap()) {
    if (!right.IsMap()) return Fail("cannot add mapping and {}", TypeOf(right));
    // The right side wins for a key that both have, and nested mappings are replaced whole;
    // merging them is what * does.
    for (const auto& [key, member] : right.AsMap()) left.Set(key, member);
    return left;
  }
  if (left.IsString() && right.IsNull()) return left;
  if (left.IsString() && IsCollection(right))
    return Fail("cannot add string and {}", TypeOf(right));
  if (left.IsString() || right.IsString()) return PlainText(left) + PlainText(right);
  return Calculate('+', left, right);
}

Result<Value> Subtract(Value left, const Value& right, Budget& budget) {
  if (left.IsNull()) return right;
  if (!left.IsList()) return Calculate('-', left, right);
  if (!right.IsList()) return Fail("{} cannot be subtracted from !!seq", TypeOf(right));
  TRY(SpendOnSearch(budget, left, right));
  // Drops every occurrence, and Equal tells 1 from 1.0: [1, 2, 1.0, 2] - [2, 1] leaves [1.0].
  std::erase_if(left.MutableList(), [&](const Value& item) {
    return std::any_of(right.AsList().begin(), right.AsList().end(),
                       [&](const Value& unwanted) { return Equal(item, unwanted); });
  });
  return left;
}

Value Merge(Value left, const Value& right) {
  // Only two mappings merge; otherwise the right side replaces the left, so [1] * [3] is [3]. With
  // {a: {c: 2}} * {a: {d: 3}} the call for "a" merges again and gives {a: {c: 2, d: 3}}.
  if (!left.IsMap() || !right.IsMap()) return right;
  for (const auto& [key, member] : right.AsMap()) {
    Value& slot = left.Slot(key);
    slot = Merge(std::move(slot), member);
  }
  return left;
}

Result<Value> Repeat(const std::string& text, const Value& times, Budget& budget) {
  // -1 stands for anything but an integer, so one check refuses both "a" * 2.0 and a negative
  // count.
  const int64_t count = times.IsInt() ? Truncated(times) : -1;
  if (count < 0) return Fail("string multiplier must be a non-negative integer");
  if (count > kMaxRepetitions) return Fail("string multiplier cannot exceed 10 million");
  TRY(budget.Afford(count, text.size()));
  std::string repeated;
  repeated.reserve(count * text.size());
  while (repeated.size() < count * text.size()) repeated += text;
  return repeated;
}

Result<Value> Multiply(const Value& left, const Value& right, Budget& budget) {
  if (right.IsNull()) return left;
  if (left.IsMap() && !right.IsMap()) return Fail("cannot multiply mapping and {}", TypeOf(right));
  if (IsCollection(right) && (left.IsNull() || left.kind() == right.kind()))
    return Merge(left, right);
  if (left.IsString()) return Repeat(left.AsString(), right, budget);
  if (right.IsString()) return Repeat(right.AsString(), left, budget);
  return Calculate('*', left, right);
}

Result<Value> Divide(const Value& left, const Value& right, Budget& budget) {
  if (!left.IsString()) return Calculate('/', left, right);
  if (!right.IsString()) return Fail("operator / cannot be used with !!str and {}", TypeOf(right));
  // At worst the text splits at every byte, so a Value is paid for each byte.
  TRY(budget.Afford(left.AsString().size(), sizeof(Value)));
  return left.AsString().empty() ? ValueList() : SplitText(left.AsString(), right.AsString());
}

// Looser than Equal between scalars, and false for any collection.
bool ReadsTheSame(const Value& left, const Value& right) {
  if (IsCollection(left) || IsCollection(right)) return false;
  // Numbers and nulls skip the comparison by text: 1 == 1.0 and null == "null" are false, while
  // "1" == 1 is true.
  if (left.IsNull() || right.IsNull() || (left.IsNumber() && right.IsNumber()))
    return Equal(left, right);
  // A text is read where it lies: a copy would cost a long one's length at every comparison.
  const auto text = [](const Value& value, std::string& written) -> std::string_view {
    if (value.IsString()) return value.AsString();
    return written = PlainText(value);
  };
  std::string left_written, right_written;
  return text(left, left_written) == text(right, right_written);
}

Result<Value> IsOrdered(std::string_view name, const Value& left, const Value& right) {
  if (IsCollection(left) || IsCollection(right)) {
    return Fail("cannot compare {} and {}", TypeOf(left), TypeOf(right));
  }
  // One null beside a scalar makes every ordering false; two nulls count as equal, so null <= null
  // is true.
  if (left.IsNull() != right.IsNull()) return false;
  const int order = left.IsNull() ? 0 : TRY(Compare(left, right));
  // Equal values satisfy just <= and >=. With order -1, "<" compares true with true and holds,
  // while ">" compares true with false and does not.
  return order == 0 ? name.ends_with('=') : (order < 0) == name.starts_with('<');
}

// Each value is a part, and so are each few bytes of a text: a search for one text in another may
// compare the whole of the one at each byte of the other.
size_t SearchedParts(const Value& value) {
  constexpr size_t kBytesOfAPart = 16;
  size_t parts = 1 + value.AsString().size() / kBytesOfAPart;
  for (const Value& item : value.AsList()) parts += SearchedParts(item);
  for (const auto& [key, member] : value.AsMap())
    parts += key.size() / kBytesOfAPart + SearchedParts(member);
  return parts;
}

}  // namespace

Result<Value> ApplyOperator(std::string_view name, const Value& left, const Value& right,
                            Budget& budget) {
  // A comparison reads no further than the shorter text, so that length is what it pays for.
  TRY(budget.Spend(1, sizeof(Value) + std::min(left.AsString().size(), right.AsString().size())));
  if (name == "+") return Add(left, right);
  if (name == "-") return Subtract(left, right, budget);
  if (name == "*") return Multiply(left, right, budget);
  if (name == "/") return Divide(left, right, budget);
  if (name == "%") return Calculate('%', left, right);
  if (name == "==" || name == "!=") return ReadsTheSame(left, right) == (name == "==");
  return IsOrdered(name, left, right);
}

Status SpendOnSearch(Budget& budget, const Value& a, const Value& b) {
  return budget.Spend(SearchedParts(a), SearchedParts(b));
}

}  // namespace kestrune::provider::expr
