// Asks several sources at once and takes the first good answer.
#pragma once

#include "app/state/future.h"

namespace kestrune::app {

// `ask(owner, source)` gives a Future<T> whose request ends with `owner`. The first success ends
// the others, and so does the end of `context`. It fails when all have.
template <typename T, typename Sources, typename Ask>
Future<T> firstAnswer(QObject* context, const Sources& sources, Ask ask) {
  if (std::empty(sources)) return Fail("there is nobody to ask");
  const Promise<T> promise;
  auto* owner = new QObject(context);
  const auto pending = std::make_shared<size_t>(std::size(sources));
  for (const auto& source : sources) {
    ask(owner, source).onResult(owner, [=](const Result<T>& answer) {
      if (!answer && --*pending > 0) return;
      promise.complete(answer);
      owner->deleteLater();
    });
  }
  return promise.future();
}

}  // namespace kestrune::app
