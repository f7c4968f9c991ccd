/*
 * Evaluates one script in a Duktape heap of its own, under a time limit, and hands back the text
 * it results in. The heap gets the library first, then the globals, then the program, which so
 * finds both in place. Text is converted on the way in and out, because the engine holds the two
 * halves of a surrogate pair as separate characters where UTF-8 has one. The deadline travels as
 * the heap's user data, which the hook at the end reads back.
 */
#include "bench/app_script/es5_engine.h"

#include <duktape.h>

#include "base/text.h"

namespace kestrune::app {
namespace {

using Clock = std::chrono::steady_clock;

// What later editions added to the built-in objects that scripts use most, where the engine lacks
// it. Their syntax it cannot be given.
constexpr char kLaterLibrary[] = R"js(
(function() {
  function define(object, name, value) {
    if (!object[name]) Object.defineProperty(object, name, {value: value, writable: true, configurable: true});
  }
  function same(a, b) { return a === b || (a !== a && b !== b); }
  define(Array.prototype, 'find', function(test, self) {
    for (var i = 0; i < this.length; i++) if (test.call(self, this[i], i, this)) return this[i];
  });
  define(Array.prototype, 'findIndex', function(test, self) {
    for (var i = 0; i < this.length; i++) if (test.call(self, this[i], i, this)) return i;
    return -1;
  });
  define(Array.prototype, 'includes', function(value, from) {
    for (var i = Math.max(from | 0, 0); i < this.length; i++) if (same(this[i], value)) return true;
    return false;
  });
  define(Array.prototype, 'fill', function(value, start, end) {
    var n = this.length, i = start === undefined ? 0 : start < 0 ? Math.max(n + start, 0) : Math.min(start, n);
    var last = end === undefined ? n : end < 0 ? Math.max(n + end, 0) : Math.min(end, n);
    for (; i < last; i++) this[i] = value;
    return this;
  });
  define(Array.prototype, 'flat', function(depth) {
    depth = depth === undefined ? 1 : depth;
    return this.reduce(function(flat, item) {
      return flat.concat(Array.isArray(item) && depth > 0 ? item.flat(depth - 1) : [item]);
    }, []);
  });
  define(Array.prototype, 'flatMap', function(map, self) { return this.map(map, self).flat(); });
  define(Array, 'from', function(items, map, self) {
    var list = typeof items === 'string' ? items.match(/[\uD800-\uDBFF][\uDC00-\uDFFF]|[\s\S]/g) || [] : Array.prototype.slice.call(items);
    return map ? list.map(map, self) : list;
  });
  define(Array, 'of', function() { return Array.prototype.slice.call(arguments); });
  define(Object, 'entries', function(object) {
    return Object.keys(object).map(function(key) { return [key, object[key]]; });
  });
  define(Object, 'values', function(object) {
    return Object.keys(object).map(function(key) { return object[key]; });
  });
  define(Object, 'fromEntries', function(entries) {
    var object = {};
    for (var i = 0; i < entries.length; i++) object[entries[i][0]] = entries[i][1];
    return object;
  });
  function pad(text, length, filler) {
    filler = filler === undefined ? ' ' : String(filler);
    var need = length - text.length;
    if (need <= 0 || !filler) return '';
    return filler.repeat(Math.ceil(need / filler.length)).slice(0, need);
  }
  define(String.prototype, 'padStart', function(length, filler) { var s = String(this); return pad(s, length, filler) + s; });
  define(String.prototype, 'padEnd', function(length, filler) { var s = String(this); return s + pad(s, length, filler); });
  define(String.prototype, 'trimStart', function() { return String(this).replace(/^\s+/, ''); });
  define(String.prototype, 'trimEnd', function() { return String(this).replace(/\s+$/, ''); });
  define(String.prototype, 'replaceAll', function(search, replacement) {
    if (search instanceof RegExp) {
      if (!search.global) throw new TypeError('replaceAll needs a global regular expression');
      return String(this).replace(search, replacement);
    }
    return String(this).split(String(search)).join(replacement);
  });
})();
)js";

// The heap keeps a bare pointer to this, so it has to outlive the heap; in evaluateEs5Script it
// does because it is declared first.
struct Run {
  Clock::time_point deadline;
};

// A surrogate as the engine encodes it: three bytes, as if it were a code point.
std::optional<char32_t> takeSurrogate(std::string_view& text) {
  // The bytes ed, a0 to bf, 80 to bf spell the units d800 to dfff. Without a match nothing is
  // taken from the text.
  if (text.size() < 3 || static_cast<uint8_t>(text[0]) != 0xed ||
      (static_cast<uint8_t>(text[1]) & 0xe0) != 0xa0 ||
      (static_cast<uint8_t>(text[2]) & 0xc0) != 0x80)
    return std::nullopt;
  // The bytes ed a0 bc give d000 | 800 | 3c = d83c.
  const char32_t unit = 0xd000 | (text[1] & 0x3f) << 6 | (text[2] & 0x3f);
  text.remove_prefix(3);
  return unit;
}

// The engine keeps a code point beyond the first plane as two halves, or as it is where a native
// function made it.
std::string toUtf8(std::string_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  while (!text.empty()) {
    if (const std::optional<char32_t> high = takeSurrogate(text)) {
      // Looks ahead in a copy, so that what follows a lone high half is read afresh and not lost.
      // The halves d83c and ddef give 10000 + f000 + 1ef = 1f1ef, in hex.
      std::string_view rest = text;
      const std::optional<char32_t> low = *high < 0xdc00 ? takeSurrogate(rest) : std::nullopt;
      if (low && *low >= 0xdc00) {
        AppendUtf8(utf8, 0x10000 + ((*high - 0xd800) << 10) + (*low - 0xdc00));
        text = rest;
      } else {
        AppendUtf8(utf8, kReplacementCharacter);
      }
      continue;
    }
    AppendUtf8(utf8, TakeCodePoint(text).value_or(kReplacementCharacter));
  }
  return utf8;
}

// The engine sees a code point beyond the first plane as two halves, as the language has it.
std::string toEngineText(std::string_view utf8) {
  std::string text;
  text.reserve(utf8.size());
  while (!utf8.empty()) {
    const char32_t code = TakeCodePoint(utf8).value_or(kReplacementCharacter);
    if (code < 0x10000) {
      AppendUtf8(text, code);
      continue;
    }
    // Hex 1f1ef splits into d800 + 3c = d83c and dc00 + 1ef = ddef. The lower half needs no
    // subtraction, since taking away 10000 leaves the low ten bits alone.
    for (const char32_t half : {0xd800 + ((code - 0x10000) >> 10), 0xdc00 + (code & 0x3ff)}) {
      text += {'\xed', static_cast<char>(0x80 | (half >> 6 & 0x3f)),
               static_cast<char>(0x80 | (half & 0x3f))};
    }
  }
  return text;
}

std::string_view textOnTop(duk_context* context) {
  duk_size_t size = 0;
  // Replaces the value on top with its text, or with the text of the error if that conversion
  // throws. The view points into the engine and lasts only while that string stays on the stack.
  const char* text = duk_safe_to_lstring(context, -1, &size);
  return {text, size};
}

}  // namespace

Result<std::string> evaluateEs5Script(std::string_view program, std::span<const ScriptText> globals,
                                      std::chrono::milliseconds limit) {
  // The clock starts before the heap is made, so loading the library counts towards the limit.
  Run run{Clock::now() + limit};
  const std::unique_ptr<duk_context, decltype(&duk_destroy_heap)> engine(
      duk_create_heap(nullptr, nullptr, nullptr, &run, nullptr), duk_destroy_heap);
  if (!engine) return Fail("the script engine could not start");
  duk_context* context = engine.get();
  // Leaves one value on the stack either way: the error, whose text is reported, or a result to
  // pop.
  if (duk_peval_string(context, kLaterLibrary) != 0) {
    return Fail("the script library failed: {}", textOnTop(context));
  }
  duk_pop(context);
  for (const ScriptText& global : globals) {
    const std::string value = toEngineText(global.value);
    duk_push_lstring(context, value.data(), value.size());
    duk_put_global_lstring(context, global.name.data(), global.name.size());
  }
  duk_push_string(context, "script");
  // Compiled as eval code, the program yields the value of its last expression statement.
  // Compiling takes the file name off the stack. Whichever step fails leaves its error on top, and
  // after a failed compile there is no call.
  const bool failed = duk_pcompile_lstring_filename(context, DUK_COMPILE_EVAL, program.data(),
                                                    program.size()) != 0 ||
                      duk_pcall(context, 0) != DUK_EXEC_SUCCESS;
  // Turning a thrown object into text runs the script's code too, so it comes before the check.
  const std::string text = failed || duk_is_string(context, -1) ? toUtf8(textOnTop(context)) : "";
  // The clock is asked rather than the kind of error, so a script that finishes by itself after
  // the deadline fails as well.
  if (Clock::now() >= run.deadline)
    return Fail("the script ran for more than {} ms", limit.count());
  if (failed) return Fail("{}", text);
  // Empty when the script's value is no string.
  return text;
}

}  // namespace kestrune::app

// The engine asks this now and then while it runs a script; once it says yes, it keeps saying so
// until the script has unwound, try and finally blocks included.
extern "C" int kestrune_script_timed_out(void* run) {
  using kestrune::app::Clock;
  // A heap without a Run has no limit. The answer cannot go back to no, as the clock is steady and
  // the deadline fixed.
  return run != nullptr && Clock::now() >= static_cast<const kestrune::app::Run*>(run)->deadline;
}
