// The binary operators of the expression language, on single values. "and", "or" and "//" decide
// whether their right side is evaluated at all, so they are the evaluator's.
#pragma once

#include "core/Corvane/adapter/provider/override/budget.h"

namespace kestrune::provider::expr {

Result<Value> ApplyOperator(std::string_view name, const Value& left, const Value& right,
                            Budget& budget);

// Pays for comparing each part of one value with each part of another.
Status SpendOnSearch(Budget& budget, const Value& a, const Value& b);

}  // namespace kestrune::provider::expr
