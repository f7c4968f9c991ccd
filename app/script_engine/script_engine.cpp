#include "app/script_engine/script_engine.h"

#include <quickjs.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/this_process.h"

namespace kestrune::app {
namespace {

using Clock = std::chrono::steady_clock;

// Deep enough for any script's own recursion, and well inside a worker thread's stack on either
// system.
constexpr size_t kStackLimit = size_t{1} << 20;
// What the engine may take beyond the limit to turn the error into text.
constexpr size_t kReportMemory = size_t{16} << 20;

// Scripts written for other hosts log as they go.
constexpr char kHost[] =
    "globalThis.console = Object.fromEntries("
    "['log', 'info', 'warn', 'error', 'debug'].map((name) => [name, () => {}]));";

struct RuntimeDeleter {
  void operator()(JSRuntime* runtime) const { JS_FreeRuntime(runtime); }
};
struct ContextDeleter {
  void operator()(JSContext* context) const { JS_FreeContext(context); }
};

// A value of the context, given back to it at the end of its scope.
class Held {
 public:
  Held(JSContext* context, JSValue value) : m_context(context), m_value(value) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { JS_FreeValue(m_context, m_value); }

  JSValueConst get() const { return m_value; }

 private:
  JSContext* m_context;
  JSValue m_value;
};

// The engine's allocations, counted as its own allocator counts them, with a note of whether it was
// ever refused one for its limit.
struct Heap {
  bool refused = false;
  // How many of the blocks that the engine asks for next may take the room kept for the error of
  // a refusal.
  int throwing = 0;
  // The engine's context, once it has one, and the errors that it was throwing when it was refused
  // a block.
  JSContext* context = nullptr;
  std::vector<JSValue> held;
};

// The engine goes on working on an error that it throws, as when it writes the error's trace, with
// no hold of its own on it, and throws a refusal of memory in its place, which frees the error
// under it. Each such error is held until the run is over.
void holdThrownError(Heap& heap) {
  if (heap.context == nullptr || !JS_HasException(heap.context)) return;
  const JSValue error = JS_GetException(heap.context);
  JS_Throw(heap.context, error);
  if (!JS_VALUE_HAS_REF_COUNT(error)) return;
  if (!heap.held.empty() && JS_VALUE_GET_PTR(heap.held.back()) == JS_VALUE_GET_PTR(error)) return;
  heap.held.push_back(JS_DupValue(heap.context, error));
}

// Lets the errors go while the engine's context is still there.
class HeldErrors {
 public:
  HeldErrors(Heap& heap, JSContext* context) : m_heap(heap) { heap.context = context; }
  HeldErrors(const HeldErrors&) = delete;
  HeldErrors& operator=(const HeldErrors&) = delete;
  ~HeldErrors() {
    for (const JSValue error : m_heap.held) JS_FreeValue(m_heap.context, error);
    m_heap.held.clear();
    m_heap.context = nullptr;
  }

 private:
  Heap& m_heap;
};

// What the C library keeps beside each block.
constexpr size_t kBlockOverhead = 8;

// The engine makes the error that it throws for a refusal with blocks of its own, and where it
// finds no room even for that error, as when a built-in that another calls is refused one, it
// recurses until its thread's stack overflows. The blocks that it asks for right after a refusal,
// among which are those of that error, may take up to this much more than the limit.
constexpr size_t kThrowingMemory = size_t{64} << 10;
constexpr int kThrowingBlocks = 16;

bool refuse(JSMallocState* state, size_t more) {
  Heap& heap = *static_cast<Heap*>(state->opaque);
  const size_t room = state->malloc_limit + (heap.throwing > 0 ? kThrowingMemory : 0);
  heap.throwing = std::max(heap.throwing - 1, 0);
  if (state->malloc_size + more <= room) return false;
  heap.refused = true;
  heap.throwing = kThrowingBlocks;
  holdThrownError(heap);
  return true;
}

void* allocate(JSMallocState* state, size_t size) {
  if (refuse(state, size)) return nullptr;
  void* block = malloc(size);
  if (block == nullptr) return nullptr;
  ++state->malloc_count;
  state->malloc_size += platform::UsableSize(block) + kBlockOverhead;
  return block;
}

void release(JSMallocState* state, void* block) {
  if (block == nullptr) return;
  --state->malloc_count;
  state->malloc_size -= platform::UsableSize(block) + kBlockOverhead;
  free(block);
}

void* reallocate(JSMallocState* state, void* block, size_t size) {
  if (block == nullptr) return size == 0 ? nullptr : allocate(state, size);
  if (size == 0) {
    release(state, block);
    return nullptr;
  }
  const size_t before = platform::UsableSize(block);
  if (size > before && refuse(state, size - before)) return nullptr;
  void* moved = realloc(block, size);
  if (moved == nullptr) return nullptr;
  state->malloc_size += platform::UsableSize(moved) - before;
  return moved;
}

size_t blockSize(const void* block) { return platform::UsableSize(const_cast<void*>(block)); }

constexpr JSMallocFunctions kAllocator = {allocate, release, reallocate, blockSize};

Failure memoryExhausted() {
  return Fail("the script used more than {} MiB of memory", kScriptMemoryLimit >> 20);
}

int interruptAfterDeadline(JSRuntime*, void* deadline) {
  return Clock::now() >= *static_cast<const Clock::time_point*>(deadline) ? 1 : 0;
}

// The engine writes UTF-8, but a lone surrogate as if it were a code point: three bytes that are
// not UTF-8.
std::string wellFormed(std::string_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  for (size_t at; (at = text.find('\xed')) != std::string_view::npos;) {
    const bool surrogate =
        at + 2 < text.size() && (static_cast<uint8_t>(text[at + 1]) & 0xe0) == 0xa0;
    utf8.append(text.substr(0, surrogate ? at : at + 1));
    if (surrogate) AppendUtf8(utf8, kReplacementCharacter);
    text.remove_prefix(surrogate ? at + 3 : at + 1);
  }
  return utf8.append(text);
}

// Turning an object into text may run the script's code, which may throw in turn.
std::optional<std::string> textOf(JSContext* context, JSValueConst value) {
  const Held string(context, JS_ToString(context, value));
  if (JS_IsException(string.get())) {
    JS_FreeValue(context, JS_GetException(context));
    return std::nullopt;
  }
  size_t size = 0;
  const char* text = JS_ToCStringLen(context, &size, string.get());
  if (text == nullptr) {
    JS_FreeValue(context, JS_GetException(context));
    // Refused the room for the UTF-8 form of a text, this version of the engine keeps the hold
    // that it took on the text for the conversion, and so the text for good. It would keep the
    // text that it made of an object too, where nothing else holds it, so that text is made here.
    JS_FreeValue(context, string.get());
    return std::nullopt;
  }
  std::string utf8 = wellFormed({text, size});
  JS_FreeCString(context, text);
  return utf8;
}

// What the engine throws when its allocator refuses it a block: an error that says so, as "out of
// memory in regexp execution", one that found no room for its words, whose message then holds the
// engine's own mark of a failure, null where even the error found no room, or nothing at all where
// a built-in that was refused one gives up without throwing, as String.prototype.normalize does. A
// script may catch it and go on, and then fail of its own.
bool isMemoryRefusal(JSContext* context, JSValueConst error) {
  if (JS_IsNull(error) || JS_IsUninitialized(error)) return true;
  if (!JS_IsError(context, error)) return false;
  const Held message(context, JS_GetPropertyStr(context, error, "message"));
  if (JS_IsException(message.get())) return true;
  const std::optional<std::string> text =
      JS_IsString(message.get()) ? textOf(context, message.get()) : std::nullopt;
  return text && text->starts_with("out of memory");
}

struct Place {
  std::string_view line;
  std::string_view column;
};

bool isWordByte(char c) { return IsLetterOrDigit(c) || c == '_'; }

// The digits at the start of the text.
std::string_view leadingDigits(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && IsDigit(text[end])) ++end;
  return text.substr(0, end);
}

// More than the lines or columns of any program that the engine's memory holds.
constexpr size_t kMostDigits = 9;

bool isPlaceNumber(std::string_view digits) {
  return !digits.empty() && digits.size() <= kMostDigits;
}

// The first "script:LINE:COLUMN" of a trace that stands as a word of its own. The script may set
// the trace to any text, so this reads it in one pass.
std::optional<Place> firstPlace(std::string_view trace) {
  constexpr std::string_view kName = "script:";
  for (size_t at = 0; (at = trace.find(kName, at)) != std::string_view::npos; ++at) {
    if (at > 0 && isWordByte(trace[at - 1])) continue;
    std::string_view rest = trace.substr(at + kName.size());
    const std::string_view line = leadingDigits(rest);
    rest.remove_prefix(line.size());
    if (!isPlaceNumber(line) || !rest.starts_with(':')) continue;
    const std::string_view column = leadingDigits(rest.substr(1));
    rest.remove_prefix(1 + column.size());
    if (!isPlaceNumber(column) || (!rest.empty() && isWordByte(rest.front()))) continue;
    return Place{line, column};
  }
  return std::nullopt;
}

// The start of the thrown value as text, followed by the place in the program that the engine's
// trace names first. A script may throw a text with nothing to read in it, as `throw ''`.
std::string errorText(JSContext* context, JSValueConst error) {
  std::string text =
      shortenedScriptText(textOf(context, error).value_or("an error that cannot be shown as text"));
  if (Trim(text).empty()) text = "an error with no text";
  if (!JS_IsError(context, error)) return text;
  const Held stack(context, JS_GetPropertyStr(context, error, "stack"));
  const std::optional<std::string> trace =
      JS_IsString(stack.get()) ? textOf(context, stack.get()) : std::nullopt;
  if (const std::optional<Place> place = trace ? firstPlace(*trace) : std::nullopt) {
    text += fmt::format(" (line {}, column {})", place->line, place->column);
  }
  return text;
}

// The engine reads one byte past the end of the text, which must be a zero. The place of an error
// is read only from the code named "script".
JSValue evaluateText(JSContext* context, std::string_view code, const char* name) {
  const std::string text(code);
  return JS_Eval(context, text.c_str(), text.size(), name, JS_EVAL_TYPE_GLOBAL);
}

}  // namespace

std::string shortenedScriptText(std::string text) {
  if (text.size() <= kLongestScriptText) return text;
  size_t end = kLongestScriptText;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  return text + "\u2026";
}

Result<std::string> evaluateScript(std::string_view program, std::span<const ScriptText> globals,
                                   std::chrono::milliseconds limit, std::string_view epilogue) {
  Heap heap;
  const std::unique_ptr<JSRuntime, RuntimeDeleter> runtime(JS_NewRuntime2(&kAllocator, &heap));
  if (!runtime) return Fail("the script engine could not start");
  JS_SetMemoryLimit(runtime.get(), kScriptMemoryLimit);
  JS_SetMaxStackSize(runtime.get(), kStackLimit);
  const std::unique_ptr<JSContext, ContextDeleter> engine(JS_NewContext(runtime.get()));
  if (!engine) return Fail("the script engine could not start");
  JSContext* context = engine.get();
  const HeldErrors held(heap, context);

  const Held host(context, JS_Eval(context, kHost, sizeof kHost - 1, "host", JS_EVAL_TYPE_GLOBAL));
  if (JS_IsException(host.get())) {
    const Held error(context, JS_GetException(context));
    return Fail("the script engine could not start: {}", errorText(context, error.get()));
  }
  const Held global(context, JS_GetGlobalObject(context));
  for (const ScriptText& variable : globals) {
    JS_SetPropertyStr(context, global.get(), std::string(variable.name).c_str(),
                      JS_NewStringLen(context, variable.value.data(), variable.value.size()));
  }

  // Set only now, so that the time counts from the script's first step.
  Clock::time_point deadline = Clock::now() + limit;
  JS_SetInterruptHandler(runtime.get(), interruptAfterDeadline, &deadline);
  JSValue last = evaluateText(context, program, "script");
  if (!JS_IsException(last) && !epilogue.empty()) {
    JS_FreeValue(context, last);
    last = evaluateText(context, epilogue, "epilogue");
  }
  const Held value(context, last);
  if (JS_IsException(value.get())) {
    JS_SetMemoryLimit(runtime.get(), kScriptMemoryLimit + kReportMemory);
    const Held error(context, JS_GetException(context));
    // A script may have caught a refusal and failed of its own since, and turning its error into
    // text may be refused in turn.
    const bool refused =
        std::exchange(heap.refused, false) && isMemoryRefusal(context, error.get());
    const std::string message = errorText(context, error.get());
    if (Clock::now() >= deadline) return Fail("the script ran for more than {} ms", limit.count());
    if (refused || heap.refused) return memoryExhausted();
    return Fail("{}", message);
  }
  if (!JS_IsString(value.get())) return std::string();
  // A text in UTF-16 takes up to half as much again in UTF-8, which may not fit.
  std::optional<std::string> utf8 = textOf(context, value.get());
  if (!utf8) return memoryExhausted();
  return std::move(*utf8);
}

}  // namespace kestrune::app
