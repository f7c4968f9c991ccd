#include "core/Corvane/adapter/provider/override/evaluator.h"

#include "core/Corvane/adapter/provider/override/functions.h"
#include "core/Corvane/adapter/provider/override/operators.h"
#include "core/Corvane/adapter/provider/override/values.h"

namespace kestrune::provider::expr {
namespace {

Result<ValueList> One(Result<Value> value) {
  ValueList values;
  values.push_back(TRY(std::move(value)));
  return values;
}

void MoveInto(ValueList& all, ValueList more) {
  all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

Status ExpectMapping(const Value& root) {
  if (root.IsMap()) return {};
  return Fail("root expression must produce a mapping, got {}", TypeOf(root));
}

}  // namespace

Status Evaluator::Run(const Program& program, Value& mapping) {
  for (const Statement& statement : program.statements) {
    TRY(std::visit([&](const auto& each) { return Execute(each, mapping); }, statement));
    TRY(budget_.Spend(mapping));
  }
  return {};
}

Status Evaluator::Execute(const Assignment& assignment, Value& mapping) {
  const Change change = TRY(NewChange(assignment.operation, *assignment.value, mapping));
  if (!change) return {};
  if (assignment.target.empty()) {
    TRY(Update(mapping, assignment.path, change, budget_), "update " + PathText(assignment.path));
    return ExpectMapping(mapping);
  }
  const std::vector<Path> paths = TRY(ResolveTarget(assignment, mapping));
  for (const Path& path : paths) {
    TRY(Update(mapping, path, change, budget_), "update selected path");
    TRY(ExpectMapping(mapping));
  }
  return {};
}

Status Evaluator::Execute(const Deletion& deletion, Value& mapping) {
  TRY(budget_.Spend(deletion.paths.size(), Measure(mapping).bytes / sizeof(Value)));
  Delete(mapping, {deletion.paths.begin(), deletion.paths.end()});
  return {};
}

Status Evaluator::Execute(const Filter& filter, Value& mapping) {
  std::optional<Value> result = TRY(EvaluateSingle(*filter.expression, mapping));
  if (!result) return Fail("filter expression produced no result; a mapping is required");
  if (!result->IsMap())
    return Fail("filter expression must produce a mapping, got {}", TypeOf(*result));
  mapping = std::move(*result);
  return {};
}

Result<std::vector<Path>> Evaluator::ResolveTarget(const Assignment& assignment,
                                                   const Value& mapping) {
  std::vector<Place> places = {{&mapping, {}}};
  for (const Assignment::Stage& stage : assignment.target) {
    TRY(budget_.Spend(places.size(), sizeof(Place)));
    for (const Place& place : std::exchange(places, {})) {
      if (const Path* path = std::get_if<Path>(&stage)) {
        TRY(Expand(place, *path, places, budget_));
        continue;
      }
      const ValueList verdicts = TRY(Evaluate(*std::get<NodePtr>(stage), *place.value));
      if (std::any_of(verdicts.begin(), verdicts.end(), IsTrue)) places.push_back(place);
    }
  }
  std::vector<Path> paths;
  for (Place& place : places) paths.push_back(std::move(place.path));
  return paths;
}

Result<Evaluator::Change> Evaluator::NewChange(std::string_view operation, const Node& operand,
                                               const Value& input) {
  if (operation == "|=") {
    return [this, &operand](Value& place) -> Status {
      std::optional<Value> result = TRY(EvaluateSingle(operand, place));
      if (result) place = std::move(*result);
      return {};
    };
  }
  std::optional<Value> result = TRY(EvaluateSingle(operand, input));
  if (!result) return Change();
  return [this, operation, value = std::move(*result)](Value& place) -> Status {
    place = operation == "=" ? value
                             : TRY(ApplyOperator(operation.substr(0, 1), place, value, budget_));
    return budget_.Spend(place);
  };
}

Result<ValueList> Evaluator::Evaluate(const Node& node, const Value& input) {
  TRY(budget_.Spend(1 + input.size(), sizeof(Value*)));  // so that yielding nothing isn't free
  Result<ValueList> values = Produce(node, input);
  if (!values) return values;
  for (const Value& value : *values) TRY(budget_.Spend(value));
  return values;
}

Result<std::optional<Value>> Evaluator::EvaluateSingle(const Node& node, const Value& input) {
  ValueList values = TRY(Evaluate(node, input));
  if (values.empty()) return std::optional<Value>();
  if (values.size() == 1) return std::optional<Value>(std::move(values.front()));
  return Fail("expression produced {} results; collect them with [...]", values.size());
}

Result<ValueList> Evaluator::EvaluateEach(const Nodes& nodes, const Value& input) {
  ValueList all;
  for (const NodePtr& node : nodes) MoveInto(all, TRY(Evaluate(*node, input)));
  return all;
}

Result<ValueList> Evaluator::EvaluateOver(const Node& node, std::span<const Value> inputs) {
  ValueList all;
  if (inputs.empty()) return all;
  if (node.kind == Node::Kind::kUnion) {
    for (const NodePtr& member : node.operands) MoveInto(all, TRY(EvaluateOver(*member, inputs)));
  } else {
    for (const Value& input : inputs) MoveInto(all, TRY(Evaluate(node, input)));
  }
  return all;
}

Result<ValueList> Evaluator::Produce(const Node& node, const Value& input) {
  using enum Node::Kind;
  ValueList values;
  switch (node.kind) {
    case kLiteral:
      values.push_back(node.literal);
      break;
    case kPath:
      Lookup(input, node.path, values);
      break;
    case kString:
      return One(Interpolate(node, input));
    case kArray:
      values.emplace_back(TRY(EvaluateEach(node.operands, input)));
      break;
    case kMap:
      return One(BuildMap(node, input));
    case kPipeline:
      values = TRY(Evaluate(*node.operands[0], input));
      for (size_t i = 1; i < node.operands.size() && !values.empty(); ++i) {
        values = TRY(EvaluateOver(*node.operands[i], values));
      }
      break;
    case kUnion:
      return EvaluateEach(node.operands, input);
    case kChain:
      values = TRY(Evaluate(*node.operands[0], input));
      for (size_t i = 1; i < node.operands.size(); ++i) {
        values = TRY(Combine(std::move(values), node.words[i - 1], *node.operands[i], input));
      }
      break;
    case kUpdate:
      return One(Updated(node, input));
    case kCall:
      return CallFunction(*this, node, input);
  }
  return values;
}

Result<Value> Evaluator::Interpolate(const Node& node, const Value& input) {
  std::string text;
  for (const NodePtr& part : node.operands) {
    const ValueList values = TRY(Evaluate(*part, input));
    if (!values.empty())
      text += IsCollection(values[0]) ? YamlText(values[0]) : PlainText(values[0]);
    TRY(budget_.Afford(1, text.size()));
  }
  return text;
}

Result<Value> Evaluator::BuildMap(const Node& node, const Value& input) {
  ValueMap map;
  for (size_t i = 0; i < node.operands.size(); ++i) {
    ValueList values = TRY(Evaluate(*node.operands[i], input));
    if (!values.empty()) map.Set(node.words[i], std::move(values.back()));
  }
  return map;
}

Result<Value> Evaluator::Updated(const Node& node, Value input) {
  const Change change = TRY(NewChange(node.words[0], *node.operands[0], input));
  if (change) TRY(Update(input, node.path, change, budget_), "update " + PathText(node.path));
  return input;
}

Result<ValueList> Evaluator::Combine(ValueList left, std::string_view name, const Node& right,
                                     const Value& input) {
  TRY(budget_.Spend(1 + left.size(), sizeof(Value*)));
  ValueList results;
  if (name == "//") {
    if (left.empty()) return Evaluate(right, input);
    for (Value& value : left) {
      IsTrue(value) ? results.push_back(std::move(value))
                    : MoveInto(results, TRY(Evaluate(right, input)));
    }
    return results;
  }

  const bool logical = name == "and" || name == "or";
  const auto decides = [&](const Value& value) {
    return logical && IsTrue(value) == (name == "or");
  };
  ValueList others;
  if (!logical || !std::all_of(left.begin(), left.end(), decides))
    others = TRY(Evaluate(right, input));
  for (const Value& value : left) {
    if (decides(value)) {
      results.emplace_back(IsTrue(value));
      continue;
    }
    for (const Value& other : others) {
      results.push_back(logical ? Value(IsTrue(other))
                                : TRY(ApplyOperator(name, value, other, budget_)));
      TRY(budget_.Spend(results.back()));
    }
  }
  return results;
}

}  // namespace kestrune::provider::expr
