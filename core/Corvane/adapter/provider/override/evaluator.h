// Runs a compiled expression against one proxy mapping, within one budget.
#pragma once

#include <optional>

#include "core/Corvane/adapter/provider/override/syntax.h"

namespace kestrune::provider::expr {

class Evaluator {
 public:
  explicit Evaluator(Budget& budget) : budget_(budget) {}

  Status Run(const Program& program, Value& mapping);

  Result<ValueList> Evaluate(const Node& node, const Value& input);
  // None for no value, and an error for several.
  Result<std::optional<Value>> EvaluateSingle(const Node& node, const Value& input);
  // The values of each node in turn.
  Result<ValueList> EvaluateEach(const Nodes& nodes, const Value& input);
  // The values for each input in turn, except that a union takes all inputs a member at a time.
  Result<ValueList> EvaluateOver(const Node& node, std::span<const Value> inputs);

  Budget& budget() { return budget_; }

 private:
  using Change = std::function<Status(Value&)>;

  Status Execute(const Assignment& assignment, Value& mapping);
  Status Execute(const Deletion& deletion, Value& mapping);
  Status Execute(const Filter& filter, Value& mapping);
  Result<std::vector<Path>> ResolveTarget(const Assignment& assignment, const Value& mapping);
  // What an assignment operator does at each place. Empty when its operand yields nothing.
  Result<Change> NewChange(std::string_view operation, const Node& operand, const Value& input);

  Result<ValueList> Produce(const Node& node, const Value& input);
  Result<Value> Interpolate(const Node& node, const Value& input);
  Result<Value> BuildMap(const Node& node, const Value& input);
  Result<Value> Updated(const Node& node, Value input);
  Result<ValueList> Combine(ValueList left, std::string_view name, const Node& right,
                            const Value& input);

  Budget& budget_;
};

}  // namespace kestrune::provider::expr
