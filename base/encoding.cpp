/*
 * Turns bytes into text and back in three notations, with decoders that give either the whole
 * result or a failure that quotes or locates the bad input. Base64 runs through a bit accumulator
 * in both directions: eight bits go in and six come out, or the reverse. The query functions add
 * no escaping of their own. They swap spaces and plus signs around the percent functions, and the
 * order of those two steps keeps a literal plus apart from a space.
 */
#include "base/encoding.h"

#include "base/text.h"

namespace kestrune {
namespace {

bool IsUrl(Base64 form) { return form == Base64::kUrl || form == Base64::kRawUrl; }
bool IsPadded(Base64 form) { return form == Base64::kStandard || form == Base64::kUrl; }

std::string_view Alphabet(Base64 form) {
  return IsUrl(form) ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                     : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// The alphabets differ only in their last two characters, so the other 62 values come from ranges.
// Anything else, "=" included, gives -1.
int Base64DigitValue(char c, std::string_view alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (IsDigit(c)) return c - '0' + 52;
  return c == alphabet[62] ? 62 : c == alphabet[63] ? 63 : -1;
}

Failure IllegalBase64(size_t at) { return Fail("illegal base64 data at input byte {}", at); }

}  // namespace

int HexDigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = ToLower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string HexEncode(ByteView bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const uint8_t byte : bytes) text += {kDigits[byte >> 4], kDigits[byte & 15]};
  return text;
}

Result<Bytes> HexDecode(std::string_view text) {
  // Rounded up so that an odd last digit has a byte to land in: "abc" takes two. The length is
  // refused only after the loop, so a bad digit is reported first.
  Bytes bytes((text.size() + 1) / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const int digit = HexDigitValue(text[i]);
    if (digit < 0) return Fail("invalid hex byte: {}", Quote(text.substr(i, 1)));
    bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] << 4 | digit);
  }
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  return bytes;
}

std::string Base64Encode(ByteView bytes, Base64 form) {
  const std::string_view alphabet = Alphabet(form);
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  uint32_t pending = 0;
  int bits = 0;
  for (const uint8_t byte : bytes) {
    pending = pending << 8 | byte;
    // Up to four bits wait from the byte before, so one byte can yield two digits. Bits already
    // written stay in `pending`, and the mask hides them.
    for (bits += 8; bits >= 6; bits -= 6) text += alphabet[pending >> (bits - 6) & 63];
  }
  // The last bits are filled up with zeros on the right. The byte "M" (01001101) gives 010011,
  // "T", then 01 becomes 010000, "Q", and padding makes it "TQ==".
  if (bits > 0) text += alphabet[pending << (6 - bits) & 63];
  while (IsPadded(form) && text.size() % 4 != 0) text += '=';
  return text;
}

Result<Bytes> Base64Decode(std::string_view text, Base64 form) {
  const std::string_view alphabet = Alphabet(form);
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t pending = 0;
  int bits = 0;
  size_t digits = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    // Padding counts only after two or three digits of a group, and only until the group has four
    // characters. Any other "=" falls through to the digit lookup and fails there.
    if (text[i] == '=' && IsPadded(form) && digits % 4 >= 2 && digits % 4 + padding < 4) {
      ++padding;
      continue;
    }
    const int digit = Base64DigitValue(text[i], alphabet);
    if (digit < 0 || padding > 0) return IllegalBase64(i);
    ++digits;
    pending = pending << 6 | static_cast<uint32_t>(digit);
    if ((bits += 6) >= 8) bytes.push_back(static_cast<uint8_t>(pending >> (bits -= 8)));
  }
  // A single digit over holds six bits, too few for a byte, so every form refuses it. Without line
  // breaks, the position is the start of the unfinished group, or the end of the text once padding
  // has begun: "TWFuTQ" gives 4 and "TQ=" gives 3 in a padded form.
  if (digits % 4 == 1 || (IsPadded(form) && (digits + padding) % 4 != 0)) {
    return IllegalBase64(text.size() - (padding > 0 ? 0 : digits % 4));
  }
  return bytes;
}

std::string PercentEncode(std::string_view text, std::string_view keep) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (IsLetterOrDigit(c) || Contains("-_.~", c) || Contains(keep, c)) {
      escaped += c;
    } else {
      // The cast keeps a byte above 127 from being formatted as a negative number where char is
      // signed.
      escaped += fmt::format("%{:02X}", static_cast<uint8_t>(c));
    }
  }
  return escaped;
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Near the end of the text this comes out shorter than three characters, which the size test
    // catches before the digits are indexed.
    const std::string_view escape = text.substr(i, 3);
    if (escape.size() < 3 || HexDigitValue(escape[1]) < 0 || HexDigitValue(escape[2]) < 0) {
      return Fail("invalid URL escape {}", Quote(escape));
    }
    decoded += static_cast<char>(HexDigitValue(escape[1]) << 4 | HexDigitValue(escape[2]));
    i += 2;
  }
  return decoded;
}

std::string QueryEscape(std::string_view text) {
  // A real plus is already "%2B" when the spaces become "+": "a b+c" turns into "a b%2Bc", then
  // "a+b%2Bc".
  return ReplaceAll(PercentEncode(text, " "), " ", "+");
}

Result<std::string> QueryUnescape(std::string_view text) {
  // Plus signs go first. After decoding, one that came from "%2B" would be taken for a space.
  return PercentDecode(ReplaceAll(text, "+", " "));
}

}  // namespace kestrune
