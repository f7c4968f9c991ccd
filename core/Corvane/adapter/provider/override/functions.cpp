#include "core/Corvane/adapter/provider/override/functions.h"

#include <set>

#include "base/text.h"
#include "base/unicode_case.h"
#include "core/Corvane/adapter/provider/override/evaluator.h"
#include "core/Corvane/adapter/provider/override/operators.h"
#include "core/Corvane/adapter/provider/override/strings.h"
#include "core/Corvane/adapter/provider/override/values.h"

namespace kestrune::provider::expr {
namespace {

// None where a function yields no value.
using Outcome = Result<std::optional<Value>>;

Outcome Yield(Value value) { return std::optional<Value>(std::move(value)); }
Outcome Nothing() { return std::optional<Value>(); }

struct Call {
  Result<std::string_view> InputText() const {
    if (!input.IsString()) return Fail("{} requires string input", name);
    return input.AsString();
  }
  Status ExpectArray() const {
    if (!input.IsList()) return Fail("{} only supports arrays, got {}", name, TypeOf(input));
    return {};
  }
  Result<std::string_view> Text(size_t position) const {
    const Value& argument = Argument(position);
    if (!argument.IsString()) return Fail("{} argument {} must be a string", name, position + 1);
    return argument.AsString();
  }
  // Null for one that yielded no value.
  const Value& Argument(size_t position) const {
    static const Value& none = *new Value;
    return arguments[position] ? *arguments[position] : none;
  }
  Result<Regex> Pattern() const {
    TRY(evaluator.budget().Spend(1, 16 << 10));  // compiling is costly beyond the pattern's length
    const std::string_view text = TRY(Text(0));
    // Reading a pattern takes up to some microseconds a byte, whatever it compiles to: each class
    // such as \pL is hundreds of ranges, even where {0} then throws it away.
    TRY(evaluator.budget().Spend(text.size(), 2 << 10));
    Regex pattern = TRY(Regex::Compile(text), "invalid regular expression");
    // A few bytes such as \pL{100} compile to a long program, each step of which takes about as
    // long to build as a few hundred bytes of values.
    TRY(evaluator.budget().Spend(pattern.WorkPerByte(), 256));
    return pattern;
  }

  std::string_view name;
  const Value& input;
  Evaluator& evaluator;
  const Nodes& expressions;
  std::vector<std::optional<Value>> arguments;  // for a value function only
};

Outcome Not(const Call& call) { return Yield(!IsTrue(call.input)); }
Outcome Type(const Call& call) { return Yield(TypeOf(call.input)); }
Outcome Select(const Call& call) {
  return IsTrue(call.Argument(0)) ? Yield(call.input) : Nothing();
}

Outcome Has(const Call& call) {
  if (call.input.IsMap()) return Yield(call.input.Contains(TRY(call.Text(0))));
  if (!call.Argument(0).IsInt()) return Yield(false);
  const int64_t index = Truncated(call.Argument(0)), size = std::ssize(call.input.AsList());
  return Yield(index >= -size && index < size);
}

Outcome AllOrAny(const Call& call) {
  TRY(call.ExpectArray());
  const ValueList& items = call.input.AsList();
  return Yield(call.name == "all" ? std::all_of(items.begin(), items.end(), IsTrue)
                                  : std::any_of(items.begin(), items.end(), IsTrue));
}

Outcome Test(const Call& call) {
  if (call.arguments.size() == 2) {
    const std::string_view options = TRY(call.Text(1));
    if (!Trim(options, "g").empty()) return Fail("unsupported test options {}", Quote(options));
  }
  const std::string_view text = TRY(call.InputText());
  const Regex pattern = TRY(call.Pattern());
  TRY(call.evaluator.budget().Spend(text.size() + 1, pattern.WorkPerByte()));
  return Yield(pattern.Search(text));
}

Outcome Sub(const Call& call) {
  const std::string_view text = TRY(call.InputText());
  const Regex pattern = TRY(call.Pattern());
  const std::string_view replacement = TRY(call.Text(1));
  return Yield(TRY(Substitute(text, pattern, replacement, call.evaluator.budget())));
}

Outcome TrimText(const Call& call) { return Yield(TrimUnicode(TRY(call.InputText()))); }
// The language's texts are UTF-8, so a byte that is not becomes a replacement character.
Outcome Upcase(const Call& call) {
  return Yield(ChangeCase(ToValidUtf8(TRY(call.InputText())), Case::kUpper));
}
Outcome Downcase(const Call& call) {
  return Yield(ChangeCase(ToValidUtf8(TRY(call.InputText())), Case::kLower));
}

Outcome JoinItems(const Call& call) {
  if (!call.input.IsList()) return Fail("join requires array input");
  const std::string_view separator = TRY(call.Text(0));
  TRY(call.evaluator.budget().Afford(call.input.size(), separator.size()));
  std::vector<std::string> texts;
  for (const Value& item : call.input.AsList()) {
    texts.push_back(item.IsNull() || IsCollection(item) ? "" : PlainText(item));
  }
  return Yield(Join(texts, separator));
}

Outcome SplitInput(const Call& call) {
  if (call.input.IsNull()) return Nothing();
  const std::string_view text = TRY(call.InputText());
  const std::string_view separator = TRY(call.Text(0));
  TRY(call.evaluator.budget().Afford(text.size(), sizeof(Value)));
  return Yield(SplitText(text, separator));
}

ValueList KeysOf(const Value& collection) {
  ValueList keys;
  for (size_t i = 0; i < collection.AsList().size(); ++i) keys.emplace_back(i);
  for (const ValueMap::Entry* entry : SortedEntries(collection)) keys.emplace_back(entry->first);
  return keys;
}

Outcome Keys(const Call& call) {
  if (!IsCollection(call.input)) return Fail("keys cannot be used with {}", TypeOf(call.input));
  return Yield(KeysOf(call.input));
}

// NaN has a rank of its own, or there would be no order to sort by.
int Rank(const Value& value) {
  if (value.IsNull()) return 0;
  if (value.IsBool()) return value.AsBool() ? 2 : 1;
  if (value.IsNumber()) return value.AsDouble() != value.AsDouble() ? 3 : 4;
  return value.IsString() ? 5 : 6;
}

Outcome Sort(const Call& call) {
  if (!call.input.IsList()) {
    return Fail("sort only supports arrays in override-expr, got {}", TypeOf(call.input));
  }
  ValueList items = call.input.AsList();
  if (std::count_if(items.begin(), items.end(), IsCollection) > 1) {
    return Fail("sort only supports scalar array values in override-expr");
  }
  std::stable_sort(items.begin(), items.end(), [](const Value& a, const Value& b) {
    return Rank(a) != Rank(b) ? Rank(a) < Rank(b) : Compare(a, b).value_or(0) < 0;
  });
  return Yield(std::move(items));
}

Outcome Unique(const Call& call) {
  TRY(call.ExpectArray());
  std::set<std::string> seen;
  ValueList items;
  for (const Value& item : call.input.AsList()) {
    std::string key = IsCollection(item) ? YamlText(item) + "\n" : PlainText(item);
    // As a text value of its own would: a collection's key is its YAML, which for one nested deep
    // is indented at each line by more than the line's value takes.
    TRY(call.evaluator.budget().Spend(1, sizeof(Value) + key.size()));
    if (seen.insert(std::move(key)).second) items.push_back(item);
  }
  return Yield(std::move(items));
}

Outcome Length(const Call& call) {
  return Yield(call.input.IsNull() || IsCollection(call.input) ? call.input.size()
                                                               : PlainText(call.input).size());
}

void AddFlattened(const ValueList& items, int64_t depth, ValueList& flat) {
  for (const Value& item : items) {
    item.IsList() && depth > 0 ? AddFlattened(item.AsList(), depth - 1, flat)
                               : flat.push_back(item);
  }
}

Outcome Flatten(const Call& call) {
  TRY(call.ExpectArray());
  int64_t depth = INT64_MAX;
  if (!call.arguments.empty()) depth = call.Argument(0).IsInt() ? Truncated(call.Argument(0)) : -1;
  if (depth < 0) return Fail("flatten depth must be a non-negative integer");
  ValueList flat;
  AddFlattened(call.input.AsList(), depth, flat);
  return Yield(std::move(flat));
}

Outcome Reverse(const Call& call) {
  TRY(call.ExpectArray());
  return Yield(ValueList(call.input.AsList().rbegin(), call.input.AsList().rend()));
}

Outcome ToNumber(const Call& call) {
  if (call.input.IsNumber()) return Yield(call.input);
  if (!call.input.IsString()) return Fail("tonumber requires string or number input");
  std::optional<Value> number = ReadNumber(call.input.AsString());
  if (!number) return Fail("cannot convert {} to number", Quote(call.input.AsString()));
  return number;
}

Outcome ToText(const Call& call) {
  return Yield(call.input.IsString() ? call.input : YamlText(call.input));
}

Outcome ContainsArgument(const Call& call) {
  const Value &whole = call.input, &part = call.Argument(0);
  if (whole.IsString()) TRY(call.Text(0));
  if ((IsCollection(whole) || IsCollection(part)) && whole.kind() != part.kind()) {
    return Fail("{} cannot check contained in {}", TypeOf(part), TypeOf(whole));
  }
  TRY(SpendOnSearch(call.evaluator.budget(), whole, part));
  return Yield(Equal(whole, part) || Includes(whole, part));
}

Result<ValueList> MembersOfInput(const Call& call) {
  if (!IsCollection(call.input)) {
    return Fail("{}: expected array or mapping, got {}", call.name, TypeOf(call.input));
  }
  ValueList members;
  for (const Value* member : Members(call.input)) members.push_back(*member);
  return members;
}

Outcome Map(const Call& call) {
  const ValueList members = TRY(MembersOfInput(call));
  ValueList all;
  for (const NodePtr& expression : call.expressions) {
    ValueList results = TRY(call.evaluator.EvaluateOver(*expression, members));
    std::move(results.begin(), results.end(), std::back_inserter(all));
  }
  return Yield(std::move(all));
}

Outcome FilterMembers(const Call& call) {
  ValueList members = TRY(MembersOfInput(call));
  ValueList kept;
  for (Value& member : members) {
    const ValueList verdicts = TRY(call.evaluator.EvaluateEach(call.expressions, member));
    if (std::any_of(verdicts.begin(), verdicts.end(), IsTrue)) kept.push_back(std::move(member));
  }
  return Yield(std::move(kept));
}

Outcome AllOrAnyMeet(const Call& call) {
  TRY(call.ExpectArray());
  const bool deciding = call.name == "any_c";
  for (const Value& item : call.input.AsList()) {
    const ValueList verdicts = TRY(call.evaluator.EvaluateEach(call.expressions, item));
    if (!verdicts.empty() && IsTrue(verdicts[0]) == deciding) return Yield(deciding);
  }
  return Yield(!deciding);
}

Outcome MapValues(const Call& call) {
  if (!IsCollection(call.input)) {
    return Fail("map_values only supports arrays and mappings, got {}", TypeOf(call.input));
  }
  const auto change = [&](Value& member) -> Status {
    ValueList results = TRY(call.evaluator.EvaluateEach(call.expressions, member));
    if (!results.empty()) member = std::move(results[0]);
    return {};
  };
  Value copy = call.input;
  TRY(Update(copy, Path{{Segment::Kind::kEach}}, change, call.evaluator.budget()));
  return Yield(std::move(copy));
}

ValueList EntriesOf(const Value& collection) {
  ValueList entries = KeysOf(collection);
  const std::vector<const Value*> members = Members(collection);
  for (size_t i = 0; i < entries.size(); ++i)
    entries[i] = ValueMap{{"key", entries[i]}, {"value", *members[i]}};
  return entries;
}

Outcome MappingOf(const ValueList& entries) {
  ValueMap map;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Value& entry = entries[i];
    if (!entry.IsMap()) return Fail("entry {} must be a mapping", i);
    if (!entry.Contains("key")) return Fail("entry {} has no key", i);
    if (!entry.Contains("value")) return Fail("entry {} has no value", i);
    if (!entry["key"].IsString()) return Fail("entry {} key must be a string in override-expr", i);
    map.Set(entry["key"].AsString(), entry["value"]);
  }
  return Yield(std::move(map));
}

Outcome ToEntries(const Call& call) {
  if (call.input.IsNull()) return Nothing();
  if (!IsCollection(call.input)) return Fail("{} has no keys", TypeOf(call.input));
  return Yield(EntriesOf(call.input));
}

Outcome FromEntries(const Call& call) {
  if (!call.input.IsList()) return Fail("from_entries only supports arrays");
  return MappingOf(call.input.AsList());
}

Outcome WithEntries(const Call& call) {
  if (!call.input.IsMap())
    return Fail("with_entries only supports mappings, got {}", TypeOf(call.input));
  ValueList all;
  for (const Value& entry : EntriesOf(call.input)) {
    ValueList results = TRY(call.evaluator.EvaluateEach(call.expressions, entry));
    std::move(results.begin(), results.end(), std::back_inserter(all));
  }
  return MappingOf(all);
}

constexpr std::string_view kAnExpression = "an expression";
constexpr std::string_view kACondition = "a condition";
constexpr std::string_view kNoArguments = "no arguments";

}  // namespace

struct Function {
  std::string_view name;
  Outcome (*run)(const Call&);
  // How many arguments it takes.
  size_t fewest = 0;
  size_t most = fewest;
  // Set for a stream function: what it says that it expects.
  std::string_view expects = {};
};

const Function* FindFunction(std::string_view name) {
  static constexpr Function kFunctions[] = {
      {"not", Not},
      {"has", Has, 1},
      {"all", AllOrAny},
      {"any", AllOrAny},
      {"test", Test, 1, 2},
      {"sub", Sub, 2},
      {"trim", TrimText},
      {"upcase", Upcase},
      {"downcase", Downcase},
      {"type", Type},
      {"join", JoinItems, 1},
      {"keys", Keys},
      {"sort", Sort},
      {"split", SplitInput, 1},
      {"unique", Unique},
      {"length", Length},
      {"select", Select, 1},
      {"flatten", Flatten, 0, 1},
      {"reverse", Reverse},
      {"tonumber", ToNumber},
      {"tostring", ToText},
      {"contains", ContainsArgument, 1},
      {"map", Map, 1, SIZE_MAX, kAnExpression},
      {"filter", FilterMembers, 1, SIZE_MAX, kAnExpression},
      {"all_c", AllOrAnyMeet, 1, SIZE_MAX, kACondition},
      {"any_c", AllOrAnyMeet, 1, SIZE_MAX, kACondition},
      {"map_values", MapValues, 1, SIZE_MAX, kAnExpression},
      {"to_entries", ToEntries, 0, 0, kNoArguments},
      {"from_entries", FromEntries, 0, 0, kNoArguments},
      {"with_entries", WithEntries, 1, SIZE_MAX, kAnExpression},
  };
  for (const Function& function : kFunctions) {
    if (function.name == name) return &function;
  }
  return nullptr;
}

Result<ValueList> CallFunction(Evaluator& evaluator, const Node& node, const Value& input) {
  const Function& function = *node.function;
  Call call{function.name, input, evaluator, node.operands, {}};
  if (function.expects.empty()) {
    for (const NodePtr& operand : node.operands) {
      call.arguments.push_back(TRY(evaluator.EvaluateSingle(*operand, input)));
    }
  }
  if (const size_t count = node.operands.size(); count < function.fewest || count > function.most) {
    if (!function.expects.empty()) return Fail("{} expects {}", function.name, function.expects);
    const std::string other =
        function.most == function.fewest ? "" : fmt::format(" {}", function.most);
    return Fail("{} expects [{}{}] arguments, got {}", function.name, function.fewest, other,
                count);
  }

  // Most functions walk all of their input, however little they make of it.
  TRY(evaluator.budget().Spend(input));
  std::optional<Value> result = TRY(function.run(call));
  ValueList values;
  if (result) values.push_back(std::move(*result));
  return values;
}

}  // namespace kestrune::provider::expr
