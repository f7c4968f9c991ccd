// Lets a test run the event loop until something has happened, and print Qt's texts.
#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <ostream>

#include "app/state/future.h"
#include "tests/support/result_matchers.h"

inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace kestrune::test {

// Whether `condition` came true within the limit.
[[nodiscard]] bool eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));

template <typename T>
Result<T> await(const app::Future<T>& future) {
  if (!eventually([&] { return future.isDone(); })) return Fail("the future never ended");
  return future.result();
}

}  // namespace kestrune::test
