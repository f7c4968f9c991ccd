// The core's end of the pipe. It reads method calls, runs each in a task of its own, and answers
// every one of them, in the order in which they finish.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/codec.h"
#include "core/runtime/stream.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"

namespace kestrune::link {

// A handler's failure with one of these codes is answered under that code, any other as
// "internal_error". The failures that a method knows about are part of its result.
inline constexpr ErrorCode kErrInvalidArguments{"invalid_arguments"};
inline constexpr ErrorCode kErrCore{"core_error"};

using Handler = std::function<Result<Value>(const Value& arguments)>;
using MethodTable = std::map<std::string, Handler, std::less<>>;

// Strict types, and keys in any letter case.
inline constexpr DecoderSettings kLinkDecoder{.ignore_key_case = true};

template <typename T>
Result<T> DecodeArguments(const Value& arguments) {
  Result<T> decoded =
      arguments.IsNull() ? Fail("missing arguments") : DecodeAs<T>(arguments, kLinkDecoder);
  if (decoded) return decoded;
  return Fail(Error(kErrInvalidArguments, decoded.error().text()));
}

// Makes a handler of a member function. Its parameter, if it has one, is decoded from the call's
// arguments; its result is encoded, and none at all is answered as true.
template <typename Owner, typename Reply, typename... Argument>
Handler Bind(Owner* owner, Reply (Owner::*function)(const Argument&...)) {
  const auto call = [=](const Argument&... argument) -> Result<Value> {
    if constexpr (std::is_void_v<Reply>) {
      (owner->*function)(argument...);
      return Value(true);
    } else if constexpr (std::is_same_v<Reply, Result<Value>>) {
      return (owner->*function)(argument...);
    } else {
      return Encode((owner->*function)(argument...));
    }
  };
  if constexpr (sizeof...(Argument) == 0) {
    return [call](const Value&) { return call(); };
  } else {
    return [call](const Value& arguments) {
      const auto decoded = DecodeArguments<Argument...>(arguments);
      return decoded ? call(*decoded) : Fail(decoded.error());
    };
  }
}

class Link {
 public:
  explicit Link(StreamPtr pipe) : pipe_(std::move(pipe)) {}

  // Until the pipe ends or fails. Calls may still be running then: the table must outlive them.
  void Serve(const MethodTable& methods);
  // Calls a method of the app, which gives no answer, with its arguments as JSON text. From any
  // task.
  void Push(std::string_view method, std::string_view arguments);
  // Waits for the running calls.
  void Close();

 private:
  struct Call;

  void Answer(const Call& call, const MethodTable& methods);
  void Refuse(const Call& call, std::string_view code, std::string_view message);
  Status Send(const Value& message);

  const StreamPtr pipe_;
  Mutex write_lock_;
  TaskGroup calls_;
};

}  // namespace kestrune::link
