/*
 * Turns the text of an override expression into a Program by recursive descent over a list of
 * tokens. Parse lexes the text and hands the tokens to a Parser, whose methods share one cursor,
 * next_. A statement is classified by looking ahead, since an assignment and a filter can both
 * begin with a path. Expressions then go down from union through pipeline, stage, chain and unary
 * to primary, and nodes are built on the way back up. A failure is passed up through TRY and ends
 * the parse. An interpolation in a string gets a Parser of its own, which starts from the nesting
 * reached so far.
 */
#include "core/Corvane/adapter/provider/override/parser.h"

#include <cmath>
#include <cstdlib>

#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/adapter/provider/override/functions.h"
#include "core/Corvane/adapter/provider/override/lexer.h"

namespace kestrune::provider::expr {
namespace {

using Kind = Node::Kind;
using Draft = std::unique_ptr<Node>;

// Bounds the ParseStage calls open at once. As a filter, 1 may stand in 23 pairs of parentheses:
// the outermost stage is the first, each pair opens one more, and a 24th pair would need a 25th.
constexpr int kMaxNesting = 24;
// Height needs a bound of its own, because one stage can stack several nodes: 1 * 2 + 3 == 3 // 4
// and 5 or 6 is a single stage but six chains, one inside the other.
constexpr int kMaxHeight = 40;

// The binary operators, by level from the loosest.
enum Level { kOr, kAnd, kAlternative, kComparison, kAdditive, kMultiplicative, kUnary };
// kUnary has no row. It is the level past the tightest, at which ParseChain reads one operand and
// no operator.
constexpr std::pair<std::string_view, Level> kOperators[] = {
    {"or", kOr},
    {"and", kAnd},
    {"//", kAlternative},
    {"==", kComparison},
    {"!=", kComparison},
    {"<", kComparison},
    {"<=", kComparison},
    {">", kComparison},
    {">=", kComparison},
    {"+", kAdditive},
    {"-", kAdditive},
    {"*", kMultiplicative},
    {"/", kMultiplicative},
    {"%", kMultiplicative},
};

bool IsOperator(const Token& token, Level level) {
  return std::any_of(std::begin(kOperators), std::end(kOperators),
                     [&](const auto& row) { return row.second == level && token.Is(row.first); });
}

bool IsAssignment(const Token& token) {
  return token.Is("=") || token.Is("|=") || token.Is("+=") || token.Is("-=") || token.Is("*=");
}

bool IsKey(const Token& token) {
  return token.kind == Token::Kind::kIdentifier || token.kind == Token::Kind::kString;
}

// A quoted key goes through DecodeString alone and not through ParseString, so a key never becomes
// an expression to evaluate.
Segment KeySegment(const Token& token) {
  return {Segment::Kind::kKey,
          token.kind == Token::Kind::kString ? DecodeString(token.text) : std::string(token.text)};
}

Failure FailAt(const Token& token, std::string_view message) {
  return Fail("column {}: {}", token.column, message);
}

Draft NewNode(Kind kind) {
  Draft node = std::make_unique<Node>();
  node->kind = kind;
  return node;
}

NodePtr Literal(Value value) {
  Draft node = NewNode(Kind::kLiteral);
  node->literal = std::move(value);
  return node;
}

// Text without a point or exponent must fit an int64_t; it is refused rather than rounded to a
// double. The prefix is tested first because E is also a hexadecimal digit: 0x1E is 30. In -0x1E
// the sign hides the prefix, and the test for x then keeps the text from ParseDouble, so it is
// refused.
Result<NodePtr> NumberLiteral(const std::string& text, const Token& token) {
  const bool hexadecimal = StartsWithIgnoreCase(text, "0x");
  if (hexadecimal || text.find_first_of(".eE") == std::string::npos) {
    const auto number =
        hexadecimal ? ParseInt<int64_t>(text.substr(2), 16) : ParseInt<int64_t>(text);
    if (number) return Literal(*number);
  } else if (!Contains(ToLower(text), 'x')) {
    const Result<double> number = ParseDouble(text);
    if (number) return Literal(*number);
    // A number too small for a double is as near to 0 as it gets; only one too large has none.
    if (number.error().Is(kErrRange)) {
      // strtod tells the two range errors apart: 1e-400 gives 0 or something close to it, while
      // 1e400 gives infinity and falls through to the failure below.
      if (const double near = std::strtod(text.c_str(), nullptr); std::isfinite(near))
        return Literal(near);
    }
  }
  return FailAt(token, "invalid number " + Quote(text));
}

// The position of the parenthesis that closes an interpolation whose text begins at `at`.
std::optional<size_t> FindInterpolationEnd(std::string_view raw, size_t at) {
  // Steps over a backslash together with the character after it, so an escaped parenthesis does
  // not count. In \(f(1))x the search begins at 2, the parenthesis at 3 raises depth to 1, the one
  // at 5 brings it back to 0, and the one at 6 is the result.
  for (int depth = 0; at < raw.size(); at += raw[at] == '\\' ? 2 : 1) {
    if (raw[at] == '(') ++depth;
    if (raw[at] == ')' && depth-- == 0) return at;
  }
  return std::nullopt;
}

class Parser {
 public:
  Parser(std::vector<Token> tokens, int nesting) : tokens_(std::move(tokens)), nesting_(nesting) {}

  Result<Program> ParseProgram() {
    if (AtEnd()) return Fail("expression is empty");
    Program program;
    do {
      if (AtEnd()) return FailAt(Peek(), "expected expression after pipe");
      program.statements.push_back(TRY(ParseStatement()));
    } while (Accept("|"));
    TRY(ExpectEnd());
    return program;
  }

 private:
  const Token& Peek() const { return tokens_[next_]; }
  bool AtEnd() const { return Peek().kind == Token::Kind::kEnd; }
  // Stays on the end token instead of moving past it, so Peek has a token to return however often
  // this is called. The parser relies on the list ending with a kEnd token.
  const Token& Take() { return tokens_[AtEnd() ? next_ : next_++]; }
  bool Accept(std::string_view spelling) { return Peek().Is(spelling) && ++next_; }

  Status Expect(std::string_view spelling, std::string_view message) {
    return Accept(spelling) ? Status() : FailAt(Peek(), message);
  }
  Status ExpectEnd() const {
    return AtEnd() ? Status() : FailAt(Peek(), "unexpected " + Quote(Peek().text));
  }

  // Nodes with operands must pass through here, since this is where height is set and checked. The
  // operands have to be complete by then: one added later would not be counted.
  Result<NodePtr> Finish(Draft node) const {
    for (const NodePtr& operand : node->operands)
      node->height = std::max(node->height, operand->height + 1);
    if (node->height > kMaxHeight) return FailAt(Peek(), "expression is nested too deeply");
    return node;
  }
  // A single operand stands for itself.
  Result<NodePtr> FinishList(Draft node) const {
    // Thus a plain .a comes out of ParseUnion and ParseValue as the path node itself, with no
    // wrapper and no added height.
    if (node->operands.size() == 1) return std::move(node->operands.front());
    return Finish(std::move(node));
  }

  Result<Statement> ParseStatement() {
    if (Accept("del")) return TRY(ParseDeletion());
    // Both checks leave the cursor where it was. A malformed path makes the first one false, and
    // the filter branch then parses it again and reports the error.
    if (!StartsPathAssignment() && !StartsTargetAssignment()) {
      NodePtr expression = TRY(ParseUnion());
      return Filter{std::move(expression)};
    }
    Assignment assignment;
    if (Accept("(")) {
      assignment.target = TRY(ParseTarget());
    } else {
      assignment.path = TRY(ParsePath());
    }
    if (!IsAssignment(Peek())) return FailAt(Peek(), "expected assignment operator after path");
    assignment.operation = Take().text;
    // The value stops before a pipe, so in .a = 1 | .b = 2 the pipe is left to ParseProgram, which
    // reads a second assignment.
    assignment.value = TRY(ParseStage(kAlternative));
    return assignment;
  }

  Result<Deletion> ParseDeletion() {
    TRY(Expect("(", "expected '(' after del"));
    Deletion deletion;
    bool whole = false;
    do {
      deletion.paths.push_back(TRY(ParsePath()));
      // An empty path is a lone dot, the whole value. It must not get through, because Delete
      // reads the first segment of its paths without checking that there is one.
      whole |= deletion.paths.back().empty();
    } while (Accept(","));
    TRY(Expect(")", "expected ')' after del arguments"));
    if (whole) return FailAt(Peek(), "del(.) cannot be represented by a mapping override");
    return deletion;
  }

  // Reads the path for real and then puts the cursor back, whether or not it parsed; the segments
  // are thrown away.
  bool StartsPathAssignment() {
    const size_t start = next_;
    const bool found = Peek().Is(".") && ParsePath() && IsAssignment(Peek());
    next_ = start;
    return found;
  }

  // Finds the parenthesis that matches the first one and looks at the token behind it: (select(.x)
  // | .a) = 1 is an assignment, (.a + 1) == 2 is not. The loop stops one short of the last token
  // so that at + 1 stays in range.
  bool StartsTargetAssignment() const {
    if (!Peek().Is("(")) return false;
    int depth = 0;
    for (size_t at = next_; at + 1 < tokens_.size(); ++at) {
      depth += tokens_[at].Is("(") - tokens_[at].Is(")");
      if (depth == 0) return IsAssignment(tokens_[at + 1]);
    }
    return false;
  }

  // The opening parenthesis is already taken. Conditions and paths are kept in the order written,
  // and conditions alone are refused, as they name nothing to assign to.
  Result<std::vector<Assignment::Stage>> ParseTarget() {
    std::vector<Assignment::Stage> stages;
    bool has_path = false;
    do {
      if (Accept("select")) {
        TRY(Expect("(", "expected '(' after select"));
        stages.emplace_back(TRY(ParseValue()));
        TRY(Expect(")", "expected ')' after select condition"));
      } else {
        stages.emplace_back(TRY(ParsePath()));
        has_path = true;
      }
    } while (Accept("|"));
    TRY(Expect(")", "expected ')' after assignment path"));
    if (!has_path) return FailAt(Peek(), "conditional assignment must select a path");
    return stages;
  }

  Result<Path> ParsePath() {
    TRY(Expect(".", "expected path starting with '.'"));
    Path path;
    if (IsKey(Peek())) path.push_back(KeySegment(Take()));
    // With 32 segments the loop is still entered, to find the end of the path or to read one
    // segment too many. A 33rd ends it and leads to the failure below.
    while (path.size() <= kMaxPathLength) {
      if (Accept(".")) {
        if (!IsKey(Peek())) return FailAt(Peek(), "expected field name after '.'");
        path.push_back(KeySegment(Take()));
      } else if (Accept("[")) {
        path.push_back(TRY(ParseSubscript()));
        TRY(Expect("]", "expected ']' after path index"));
      } else {
        return path;
      }
    }
    return FailAt(Peek(), "path is too long");
  }

  Result<Segment> ParseSubscript() {
    const Token& first = Peek();
    // The closing bracket is only looked at here, because ParsePath expects it after every kind of
    // subscript.
    if (first.Is("]")) return Segment{Segment::Kind::kEach};
    if (IsKey(first)) return KeySegment(Take());
    const bool negative = Accept("-");
    if (Peek().kind != Token::Kind::kNumber) {
      return FailAt(Peek(), negative ? "expected array index after '-'"
                                     : "expected field name or array index");
    }
    const std::string text = (negative ? "-" : "") + std::string(Take().text);
    const Result<int64_t> index = ParseInt<int64_t>(text);
    if (!index) return FailAt(first, "invalid array index " + Quote(text));
    return Segment{Segment::Kind::kIndex, {}, *index};
  }

  Result<NodePtr> ParseUnion() {
    Draft node = NewNode(Kind::kUnion);
    do {
      node->operands.push_back(TRY(ParseValue()));
    } while (Accept(","));
    return FinishList(std::move(node));
  }

  Result<NodePtr> ParseValue() {
    Draft node = NewNode(Kind::kPipeline);
    do {
      node->operands.push_back(TRY(ParseStage(kOr)));
    } while (Accept("|"));
    return FinishList(std::move(node));
  }

  // An update, or operators from `loosest` on. Every recursion passes through here.
  Result<NodePtr> ParseStage(Level loosest) {
    // Set up before the increment, so the count is restored on the failing return as well.
    const ScopeExit leave([this] { --nesting_; });
    if (++nesting_ > kMaxNesting) return FailAt(Peek(), "expression is nested too deeply");
    if (!StartsPathAssignment()) return ParseChain(loosest);
    Draft node = NewNode(Kind::kUpdate);
    node->path = TRY(ParsePath());
    node->words.emplace_back(Take().text);
    // The value is a stage again, so .a = .b = 1 nests to the right: the update of .b is the
    // operand of the update of .a.
    node->operands.push_back(TRY(ParseStage(kAlternative)));
    return Finish(std::move(node));
  }

  // Wraps what it has in one chain for each level that follows, from the tightest to `loosest`.
  Result<NodePtr> ParseChain(Level loosest) {
    NodePtr left = TRY(ParseUnary());
    for (int level = kMultiplicative; level >= loosest; --level) {
      if (!IsOperator(Peek(), Level(level))) continue;
      Draft chain = NewNode(Kind::kChain);
      chain->operands.push_back(std::move(left));
      while (IsOperator(Peek(), Level(level))) {
        chain->words.emplace_back(Take().text);
        // The right side starts one level tighter, which leaves operators of this level to the
        // loop. So 1 - 2 + 3 is one flat chain with three operands and two words, while in 1 + 2 *
        // 3 the product becomes the second operand of the sum.
        chain->operands.push_back(TRY(ParseChain(Level(level + 1))));
      }
      left = TRY(Finish(std::move(chain)));
    }
    return left;
  }

  // The sign is joined to the digits before conversion, since the digits of -9223372036854775808
  // alone would not fit an int64_t.
  Result<NodePtr> ParseUnary() {
    const Token& first = Peek();
    if (!Accept("-")) return ParsePrimary();
    const Token& number = Take();
    if (number.kind == Token::Kind::kNumber)
      return NumberLiteral("-" + std::string(number.text), number);
    return FailAt(first, "unary '-' is only supported for number literals");
  }

  Result<NodePtr> ParsePrimary() {
    if (Peek().Is(".")) {
      Draft node = NewNode(Kind::kPath);
      node->path = TRY(ParsePath());
      return node;
    }
    const Token& token = Take();
    // These words must be matched before the identifier case, which takes any name that reaches it
    // for a function.
    if (token.Is("null") || token.Is("~")) return Literal(nullptr);
    if (token.Is("true") || token.Is("false")) return Literal(token.Is("true"));
    if (token.kind == Token::Kind::kIdentifier) return ParseCall(token);
    if (token.kind == Token::Kind::kString) return ParseString(token);
    if (token.kind == Token::Kind::kNumber) return NumberLiteral(std::string(token.text), token);
    if (token.Is("[")) return ParseArray();
    if (token.Is("{")) return ParseMap();
    if (!token.Is("(")) return FailAt(token, "expected value");
    NodePtr inner = TRY(ParseUnion());
    TRY(Expect(")", "expected ')'"));
    return inner;
  }

  Result<NodePtr> ParseCall(const Token& name) {
    Draft node = NewNode(Kind::kCall);
    // A bare name, and a name with empty parentheses, both give a call without operands. Arguments
    // are parsed with ParseValue, so a comma separates them; a union as an argument needs its own
    // parentheses.
    if (Accept("(") && !Accept(")")) {
      do {
        node->operands.push_back(TRY(ParseValue()));
      } while (Accept(",") || Accept(";"));
      TRY(Expect(")", "expected ')' after function arguments"));
    }
    node->function = FindFunction(name.text);
    if (node->function == nullptr) return FailAt(name, "unknown function " + Quote(name.text));
    return Finish(std::move(node));
  }

  Result<NodePtr> ParseArray() {
    Draft node = NewNode(Kind::kArray);
    if (Accept("]")) return node;
    do {
      node->operands.push_back(TRY(ParseValue()));
    } while (Accept(","));
    TRY(Expect("]", "expected ']' after array"));
    return Finish(std::move(node));
  }

  // The key in words[i] belongs to operands[i], so the two lists must grow together. A repeated
  // key is kept here as a further pair.
  Result<NodePtr> ParseMap() {
    Draft node = NewNode(Kind::kMap);
    if (Accept("}")) return node;
    do {
      if (Peek().kind != Token::Kind::kString) return FailAt(Peek(), "expected quoted map key");
      node->words.push_back(DecodeString(Take().text));
      TRY(Expect(":", "expected ':' after map key"));
      node->operands.push_back(TRY(ParseValue()));
    } while (Accept(","));
    TRY(Expect("}", "expected '}' after map"));
    return Finish(std::move(node));
  }

  // Literals and interpolations alternate, beginning and ending with a literal that may be empty:
  // a\(.b)c gives "a", .b and "c". A string without interpolation has one operand, and FinishList
  // returns it as a plain literal.
  Result<NodePtr> ParseString(const Token& token) {
    const std::string_view raw = token.text;
    Draft node = NewNode(Kind::kString);
    size_t plain = 0;  // where the text since the last interpolation begins
    for (size_t at = 0; at < raw.size(); at += raw[at] == '\\' ? 2 : 1) {
      if (!raw.substr(at).starts_with("\\(")) continue;
      node->operands.push_back(Literal(DecodeString(raw.substr(plain, at - plain))));
      const std::optional<size_t> end = FindInterpolationEnd(raw, at + 2);
      if (!end) return FailAt(token, "unterminated interpolation");
      Result<NodePtr> part = ParseInterpolation(raw.substr(at + 2, *end - at - 2));
      if (!part) return FailAt(token, "invalid interpolation: " + part.error().text());
      node->operands.push_back(std::move(*part));
      // Leaves the cursor on the closing parenthesis, and the loop's own step moves past it.
      at = *end;
      plain = at + 1;
    }
    node->operands.push_back(Literal(DecodeString(raw.substr(plain))));
    return FinishList(std::move(node));
  }

  Result<NodePtr> ParseInterpolation(std::string_view raw) const {
    // Quotes inside the interpolation are escaped for the sake of the outer string, so \(.a //
    // \"x\") has to reach the lexer as .a // "x".
    const std::string source = ReplaceAll(raw, "\\\"", "\"");
    std::vector<Token> tokens = TRY(Lex(source));
    Parser inner(std::move(tokens), nesting_);
    NodePtr expression = TRY(inner.ParseUnion());
    TRY(inner.ExpectEnd());
    return expression;
  }

  // Never changed after construction, so references from Peek and Take stay valid: ParseCall still
  // uses the name token after it has read the arguments.
  const std::vector<Token> tokens_;
  size_t next_ = 0;
  int nesting_;
};

}  // namespace

Result<Program> Parse(std::string_view source) {
  std::vector<Token> tokens = TRY(Lex(source));
  return Parser(std::move(tokens), 0).ParseProgram();
}

}  // namespace kestrune::provider::expr
