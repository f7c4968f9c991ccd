// A configuration crosses into an override script as JSON and back, and one that the script
// returns unchanged comes back as it went in: the same texts and the same numbers, though a float
// that holds an integer may come back as that integer. A text that the script cuts between the
// halves of a surrogate pair comes back too. The bytes, read as the framing of a request to the
// script's program or of its reply, read as what is written again. Read as what the call of main
// gave back, against the configuration that they parse to, they fail without quoting the text,
// which holds every server's password. Thrown by a script, as a text and as the message and trace
// of an error, they come back as the start of the text, in UTF-8, and a place that the trace names.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <QStringDecoder>

#include "app/config_compile/script_runner.h"
#include "app/script_engine/script_engine.h"
#include "app/script_engine/script_exchange.h"
#include "base/bytes.h"
#include "base/json.h"
#include "base/text.h"

using namespace kestrune;
using namespace kestrune::app;

namespace {

bool same(const Value& given, const Value& returned) {
  if (given.IsNumber() && returned.IsNumber()) {
    return given.IsInt() ? given == returned : given.AsDouble() == returned.AsDouble();
  }
  if (given.IsList() && returned.IsList()) {
    if (given.size() != returned.size()) return false;
    for (size_t i = 0; i < given.size(); ++i) {
      if (!same(given[i], returned[i])) return false;
    }
    return true;
  }
  if (given.IsMap() && returned.IsMap()) {
    if (given.size() != returned.size()) return false;
    for (const auto& [key, item] : given.AsMap()) {
      const Value* back = returned.Find(key);
      if (back == nullptr || !same(item, *back)) return false;
    }
    return true;
  }
  return given == returned;
}

// Each text turned back to front by its UTF-16 units, as a script that knows nothing of surrogate
// pairs turns them, and in UTF-8 again, where a half of a pair alone is U+FFFD.
Value reversed(const Value& value) {
  if (value.IsString()) {
    // Keeping a byte-order mark at the front, which is a character of the text like any other.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = utf8(QByteArrayView(value.AsString()));
    std::reverse(text.begin(), text.end());
    for (qsizetype i = 0; i < text.size(); ++i) {
      if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        ++i;
      } else if (text[i].isSurrogate()) {
        text[i] = QChar::ReplacementCharacter;
      }
    }
    return text.toStdString();
  }
  Value copy = value;
  if (copy.IsList()) {
    for (Value& item : copy.MutableList()) item = reversed(item);
  } else if (copy.IsMap()) {
    for (auto& [key, item] : copy.MutableMap()) item = reversed(item);
  }
  return copy;
}

constexpr char kReverse[] = R"js(
  const reverse = (v) => typeof v === 'string' ? v.split('').reverse().join('')
      : Array.isArray(v) ? v.map(reverse)
      : v !== null && typeof v === 'object'
      ? Object.fromEntries(Object.entries(v).map(([k, item]) => [k, reverse(item)])) : v;
  function main(c) { return reverse(c) }
)js";

Value roundTrip(const char* script, const Value& given, const std::string& json) {
  const ScriptText globals[] = {{kScriptConfigGlobal, json}};
  const Result<std::string> returned =
      evaluateScript(script, globals, std::chrono::milliseconds(10'000), overrideScriptCall());
  if (!returned) std::abort();
  Result<ValueMap> back = readOverrideResult(*returned, given);
  if (!back) std::abort();
  return std::move(*back);
}

// The same bytes as the framing of a request or a reply, which must read back as they were written.
void checkFraming(std::string_view bytes) {
  if (const Result<ScriptRequest> request = decodeScriptRequest(bytes)) {
    const Bytes again =
        encodeScriptRequest(request->program, request->globals, request->limit, request->epilogue);
    if (AsText(again) != bytes) std::abort();
  }
  if (const Result<std::string> reply = decodeScriptReply(bytes);
      reply && AsText(encodeScriptReply(reply)) != bytes) {
    std::abort();
  }
}

void checkReturned(std::string_view bytes, const Result<Value>& parsed) {
  const Value given = parsed && parsed->IsMap() ? *parsed : Value(ValueMap());
  const Result<ValueMap> back = readOverrideResult(bytes, given);
  if (!back && bytes.starts_with('{') && bytes.size() > 8 &&
      back.error().text().find(bytes) != std::string::npos) {
    std::abort();
  }
}

// The longest tail that names a place: " (line 123456789, column 123456789)".
constexpr size_t kLongestPlace = 36;

std::string thrownText(const char* script, std::string_view bytes) {
  const ScriptText globals[] = {{"thrown", bytes}};
  const Result<std::string> outcome =
      evaluateScript(script, globals, std::chrono::milliseconds(10'000));
  if (outcome) std::abort();
  const std::string& text = outcome.error().text();
  if (!IsValidUtf8(text)) std::abort();
  if (text.size() > kLongestScriptText + std::string_view("\u2026").size() + kLongestPlace) {
    std::abort();
  }
  return text;
}

// A script may throw any text, and set the trace of an error to any text: what the run says of it
// is the start of the text, cut between two characters, and a place only where the trace names it.
void checkThrown(std::string_view bytes) {
  (void)thrownText("throw thrown", bytes);
  const std::string bare = thrownText("const e = new Error(thrown); e.stack = ''; throw e", bytes);
  const std::string traced =
      thrownText("const e = new Error(thrown); e.stack = thrown; throw e", bytes);
  if (traced == bare) return;
  constexpr std::string_view kLine = " (line ", kColumn = ", column ";
  const std::string_view place =
      std::string_view(traced).substr(std::min(bare.size(), traced.size()));
  const size_t comma = place.find(kColumn);
  if (!traced.starts_with(bare) || !place.starts_with(kLine) || comma == std::string::npos ||
      !place.ends_with(')')) {
    std::abort();
  }
  const std::string_view line = place.substr(kLine.size(), comma - kLine.size());
  const std::string_view column =
      place.substr(comma + kColumn.size(), place.size() - comma - kColumn.size() - 1);
  if (bytes.find(fmt::format("script:{}:{}", line, column)) == std::string_view::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkFraming(AsText({data, size}));
  const Result<Value> parsed = ParseJson(AsText({data, size}));
  checkReturned(AsText({data, size}), parsed);
  checkThrown(AsText({data, size}));
  if (!parsed || !parsed->IsMap()) return 0;
  // As the core reports it, in UTF-8.
  const std::string json = ToJson(*parsed);
  const Value given = *ParseJson(json);
  if (!same(given, roundTrip("function main(c) { return c }", given, json))) std::abort();
  if (!same(reversed(given), roundTrip(kReverse, given, json))) std::abort();
  return 0;
}
