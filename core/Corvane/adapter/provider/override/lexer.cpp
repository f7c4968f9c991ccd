/*
 * Cuts expression source into tokens in one pass. Lex skips blanks, asks TokenAt for the token at
 * the front of the remaining text, and moves on by that token's length until the text or a comment
 * ends it. Tokens are views into the source, so the source must outlive them. Columns count bytes
 * from 1, not characters. String tokens keep their escapes as written; DecodeString resolves them
 * in a separate step.
 */
#include "core/Corvane/adapter/provider/override/lexer.h"

#include "base/encoding.h"
#include "base/text.h"

namespace kestrune::provider::expr {
namespace {

// Bytes beyond ASCII are classed as ISO 8859-1.
bool IsBlank(char c) { return IsSpace(c) || c == '\x85' || c == '\xa0'; }

bool StartsIdentifier(char c) {
  const auto byte = static_cast<uint8_t>(c);
  return IsLetter(c) || c == '_' || byte == 0xaa || byte == 0xb5 || byte == 0xba ||
         (byte >= 0xc0 && byte != 0xd7 && byte != 0xf7);
}

// A hyphen belongs to a name, so .a-b is one key, and a minus after a name needs a blank before
// it, as in .port -1.
bool ContinuesIdentifier(char c) { return StartsIdentifier(c) || IsDigit(c) || c == '-'; }
bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

size_t SkipWhile(std::string_view text, size_t at, bool (*belongs)(char)) {
  while (at < text.size() && belongs(text[at])) ++at;
  return at;
}

// The parser decides whether the digits make a number.
size_t NumberLength(std::string_view text) {
  if (StartsWithIgnoreCase(text, "0x")) return SkipWhile(text, 2, IsHexDigit);
  size_t at = SkipWhile(text, 0, IsDigit);
  const auto take = [&](std::string_view any) {
    const bool found = at < text.size() && Contains(any, text[at]);
    at += found;
    return found;
  };
  if (take(".")) at = SkipWhile(text, at, IsDigit);
  if (!take("eE")) return at;
  // The sign is taken even when no digit follows, so "1e+" stays one token and an error can name
  // it whole.
  take("+-");
  return SkipWhile(text, at, IsDigit);
}

// 0 where no symbol begins.
size_t SymbolLength(std::string_view text) {
  if (text.starts_with("//") || (Contains("!=+-*<>|", text[0]) && text.substr(1, 1) == "="))
    return 2;
  return Contains("=+-*<>|/.()[]{},;:%", text[0]) ? 1 : 0;
}

std::string QuoteByte(char c) {
  // The soft hyphen shows nothing, so it is written as its code point, as Quote writes controls.
  if (static_cast<uint8_t>(c) == 0xad) return R"('\u00ad')";
  std::string character;
  AppendUtf8(character, static_cast<uint8_t>(c));
  const std::string quoted = Quote(character);
  return c == '\'' ? R"('\'')" : "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

Result<Token> TokenAt(std::string_view text, size_t column) {
  using enum Token::Kind;
  if (text[0] == '"') {
    // A backslash takes the next byte with it, so \" does not close the string. A backslash that
    // ends the text steps past the end and leaves the string unterminated.
    for (size_t at = 1; at < text.size(); at += text[at] == '\\' ? 2 : 1) {
      if (text[at] == '"') return Token{kString, text.substr(1, at - 1), column};
    }
    return Fail("unterminated string at column {}", column);
  }
  if (const size_t length = SymbolLength(text))
    return Token{kSymbol, text.substr(0, length), column};
  if (IsDigit(text[0])) return Token{kNumber, text.substr(0, NumberLength(text)), column};
  if (text[0] == '~') return Token{kIdentifier, text.substr(0, 1), column};
  if (StartsIdentifier(text[0])) {
    return Token{kIdentifier, text.substr(0, SkipWhile(text, 0, ContinuesIdentifier)), column};
  }
  return Fail("unexpected {} at column {}", QuoteByte(text[0]), column);
}

}  // namespace

Result<std::vector<Token>> Lex(std::string_view source) {
  std::vector<Token> tokens;
  // A comment runs to the end of the whole text.
  for (size_t at = 0; (at = SkipWhile(source, at, IsBlank)) < source.size() && source[at] != '#';) {
    const Token token = TRY(TokenAt(source.substr(at), at + 1));
    // The text of a string token lacks its two quotes, which must still be stepped over.
    at += token.text.size() + (token.kind == Token::Kind::kString ? 2 : 0);
    tokens.push_back(token);
  }
  // One past the last byte: an error at the end of the 8 bytes of ".a = 1 |" says column 9.
  tokens.push_back({Token::Kind::kEnd, {}, source.size() + 1});
  return tokens;
}

std::string DecodeString(std::string_view raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    const bool escape = raw[i] == '\\' && i + 1 < raw.size() && Contains(R"("\n)", raw[i + 1]);
    i += escape;
    text += escape && raw[i] == 'n' ? '\n' : raw[i];
  }
  return text;
}

}  // namespace kestrune::provider::expr
