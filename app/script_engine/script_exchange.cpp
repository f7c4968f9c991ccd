/*
 * Writes a script's request and its outcome as bytes and reads them back, each encoder paired with
 * a decoder that takes the fields in the same order. The fields carry no tags, so a change of
 * order on one side has to be made in its partner too.
 */
#include "app/script_engine/script_exchange.h"

namespace kestrune::app {
namespace {

constexpr size_t kLengthWidth = 4;
constexpr std::string_view kValue = "value";
constexpr std::string_view kError = "error";

Result<std::string_view> text(ByteReader& reader) {
  return AsText(TRY(reader.Prefixed(kLengthWidth)));
}

}  // namespace

Bytes encodeScriptRequest(std::string_view program, std::span<const ScriptText> globals,
                          std::chrono::milliseconds limit, std::string_view epilogue) {
  ByteWriter writer;
  writer.U64(static_cast<uint64_t>(limit.count()))
      .Prefixed(kLengthWidth, AsBytes(program))
      .Prefixed(kLengthWidth, AsBytes(epilogue));
  for (const ScriptText& global : globals) {
    writer.Prefixed(kLengthWidth, AsBytes(global.name))
        .Prefixed(kLengthWidth, AsBytes(global.value));
  }
  return writer.Take();
}

// The texts in the result are views into `bytes`, which must outlive it.
Result<ScriptRequest> decodeScriptRequest(std::string_view bytes) {
  ByteReader reader(AsBytes(bytes));
  ScriptRequest request;
  request.limit = std::chrono::milliseconds(TRY(reader.U64()));
  request.program = TRY(text(reader));
  request.epilogue = TRY(text(reader));
  // No count is sent: pairs are read until the bytes run out, so nothing can follow the globals,
  // and a name without a value fails the whole request.
  while (!reader.empty()) {
    const std::string_view name = TRY(text(reader));
    const std::string_view value = TRY(text(reader));
    request.globals.push_back({name, value});
  }
  return request;
}

Bytes encodeScriptReply(const Result<std::string>& outcome) {
  ByteWriter writer;
  writer.Prefixed(kLengthWidth, AsBytes(outcome ? kValue : kError))
      .Prefixed(kLengthWidth, AsBytes(outcome ? *outcome : outcome.error().text()));
  return writer.Take();
}

Result<std::string> decodeScriptReply(std::string_view bytes) {
  ByteReader reader(AsBytes(bytes));
  const Result<std::string_view> kind = text(reader);
  // A failed kind is carried over into `content`, so the check below stops at `!content` before it
  // dereferences `kind`.
  const Result<std::string_view> content = kind ? text(reader) : kind;
  if (!content || !reader.empty() || (*kind != kValue && *kind != kError)) {
    return Fail("the script's program gave no reply that can be read");
  }
  if (*kind == kError) return Fail("{}", *content);
  return std::string(*content);
}

}  // namespace kestrune::app
