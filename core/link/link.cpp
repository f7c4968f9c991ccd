#include "core/link/link.h"

#include <cstdio>

#include "base/json.h"
#include "base/record.h"
#include "base/scalar_text.h"
#include "core/Corvane/log/log.h"
#include "core/link/frame.h"

namespace kestrune::link {

struct Link::Call {
  std::string id;
  std::string method;
  Value arguments;

  static void Describe(FieldTable<Call>& field) {
    field("id", &Call::id);
    field("method", &Call::method);
    field("arguments", &Call::arguments);
  }

  Value Response(Value result) const {
    Value response = ValueMap();
    if (!id.empty()) response.Set("id", id);
    response.Set("result", std::move(result));
    return response;
  }
};

void Link::Serve(const MethodTable& methods) {
  while (true) {
    const Result<std::string> frame = ReadFrame(*pipe_);
    if (!frame) {
      if (!frame.error().Is(kErrEof)) log::Errorln("server read error: {}", frame.error());
      return pipe_->Close();
    }
    const Result<Value> document = ParseJson(*frame);
    Result<Call> call = document ? DecodeAs<Call>(*document, kLinkDecoder) : Fail(document.error());
    if (!call) {
      // Only the length: a frame may hold credentials.
      log::Errorln("server unmarshal error: {} (data: {} bytes)", call.error(), frame->size());
      continue;
    }
    if (call->method == "crash") {
      std::fputs("handle invoke crash\n", stderr);
      std::_Exit(2);
    }
    // On one loop, so that calls begin, and queue for their locks, in the order they were sent.
    const auto shared = std::make_shared<const Call>(std::move(*call));
    if (!calls_.Spawn([this, shared, &methods] { Answer(*shared, methods); })) {
      Refuse(*shared, "internal_error", kErrOutOfMemory.text);
    }
  }
}

void Link::Answer(const Call& call, const MethodTable& methods) {
  const auto method = methods.find(call.method);
  if (method == methods.end()) {
    return Refuse(call, "not_implemented", "unknown method: " + call.method);
  }
  Result<Value> result = Value();
  try {
    result = method->second(call.arguments);
  } catch (const std::exception& fault) {
    log::Errorln("panic in handleMethodCall({}): {}", call.method, fault.what());
    result = Fail("internal panic: {}", fault.what());
  }
  if (result) {
    const Status sent = Send(call.Response(std::move(*result)));
    if (sent || !sent.error().Is(kErrMessageTooLong)) return;
    result = Fail(sent.error());
  }
  const Error& error = result.error();
  if (error.Is(kErrInvalidArguments)) {
    return Refuse(call, kErrInvalidArguments.text,
                  fmt::format("invalid arguments for {}: {}", call.method, error));
  }
  Refuse(call, error.Is(kErrCore) ? kErrCore.text : "internal_error", error.text());
}

void Link::Refuse(const Call& call, std::string_view code, std::string_view message) {
  Value response = call.Response(nullptr);
  response.Set("error", ValueMap{{"code", code}, {"message", message}, {"details", nullptr}});
  (void)Send(response);
}

void Link::Push(std::string_view method, std::string_view arguments) {
  std::string payload = R"({"method":)";
  AppendQuoted(payload, method);
  payload.append(R"(,"arguments":)").append(arguments) += '}';
  const std::lock_guard lock(write_lock_);
  // A failure is not logged: the log entry would be pushed in turn, and fail in turn.
  (void)WriteFrame(*pipe_, payload);
}

Status Link::Send(const Value& message) {
  const std::string payload = ToJson(message);
  const std::lock_guard lock(write_lock_);
  Status status = WriteFrame(*pipe_, payload);
  if (!status) log::Errorln("server write error: {}", status.error());
  return status;
}

void Link::Close() {
  pipe_->Close();
  calls_.Close();
}

}  // namespace kestrune::link
