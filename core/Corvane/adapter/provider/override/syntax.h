// A compiled override expression.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/Corvane/adapter/provider/override/path.h"

namespace kestrune::provider::expr {

struct Function;
struct Node;
using NodePtr = std::unique_ptr<const Node>;
using Nodes = std::vector<NodePtr>;

// Evaluated against one input, a node yields any number of values.
struct Node {
  enum class Kind {
    kLiteral,   // `literal`
    kPath,      // what `path` leads to
    kString,    // the texts of the operands, joined
    kArray,     // one list of all the operands' values
    kMap,       // a mapping from each of `words` to its operand's value
    kPipeline,  // each operand fed with the values of the one before
    kUnion,     // the values of each operand in turn
    kChain,     // the operands combined from the left, with an operator of `words` between each two
    kUpdate,    // the input, with the operator in `words` and one operand applied at `path`
    kCall,      // `function` with the operands as its arguments
  };

  Kind kind = Kind::kLiteral;
  Nodes operands;
  std::vector<std::string> words;
  Value literal;
  Path path;
  const Function* function = nullptr;
  int height = 1;
};

struct Assignment {
  // A path, or a condition that drops the places at which it does not hold.
  using Stage = std::variant<Path, NodePtr>;

  Path path;
  std::vector<Stage> target;  // when not empty, it selects the places instead of `path`
  std::string operation;
  NodePtr value;
};

struct Deletion {
  std::vector<Path> paths;
};

// Replaces the whole mapping.
struct Filter {
  NodePtr expression;
};

using Statement = std::variant<Assignment, Deletion, Filter>;

struct Program {
  std::vector<Statement> statements;
};

}  // namespace kestrune::provider::expr
