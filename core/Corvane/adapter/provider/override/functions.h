// The built-in functions of the expression language. A value function's arguments are evaluated
// once against its input; a stream function evaluates them against each member of its input.
#pragma once

#include "core/Corvane/adapter/provider/override/syntax.h"

namespace kestrune::provider::expr {

class Evaluator;

// Null for an unknown name.
const Function* FindFunction(std::string_view name);

// At most one value.
Result<ValueList> CallFunction(Evaluator& evaluator, const Node& call, const Value& input);

}  // namespace kestrune::provider::expr
