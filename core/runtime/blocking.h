// Runs what would stall a loop (files, SQLite, the system resolver, long computations, deep
// recursion) on a pool of plain threads, while the calling task sleeps.
#pragma once

#include <exception>
#include <optional>

#include "core/runtime/sync.h"
#include "core/runtime/task.h"

namespace kestrune {

namespace internal {
void PostBlocking(TaskFunction function);
void RunBlockingAndWait(TaskFunction function);
}  // namespace internal

// Gives the function's result, or throws its exception. It may refer to the caller's variables.
template <typename Function>
auto RunBlocking(Function function) {
  if constexpr (std::is_void_v<decltype(function())>) {
    internal::RunBlockingAndWait(std::move(function));
  } else {
    std::optional<decltype(function())> result;
    internal::RunBlockingAndWait([&] { result.emplace(function()); });
    return std::move(*result);
  }
}

// The same for a function that gives a Result, except that the caller leaves when the context ends.
// The function then runs on alone, so it must own what it touches.
template <typename Function>
auto RunBlocking(const Context& ctx, Function function) -> decltype(function()) {
  struct Call {
    decltype(function()) result = Fail("blocking call failed");
    Event done;
  };
  auto call = std::make_shared<Call>();
  internal::PostBlocking([call, function = std::move(function)]() mutable {
    try {
      call->result = function();
    } catch (const std::exception& fault) {
      call->result = Fail("{}", fault.what());
    }
    call->done.Set();
  });
  TRY(call->done.Wait(ctx));
  return std::move(call->result);
}

}  // namespace kestrune
