// The grammar of the override expression language. From the loosest binding to the tightest:
//
//   statement | statement      del(paths), an assignment, or a filter, which takes all that follows
//   a, b      a | b      .path = a  (also |= += -= *=)
//   or      and      //      == != < <= > >=      + -      * / %
#pragma once

#include "core/Corvane/adapter/provider/override/syntax.h"

namespace kestrune::provider::expr {

// Nesting and the length of paths are bounded, so that whatever parses can be run on a task's
// stack.
Result<Program> Parse(std::string_view source);

}  // namespace kestrune::provider::expr
