// Runs asynchronous actions one after the other, in the order given. A failed action does not hold
// up the next. UI thread only.
#pragma once

#include "app/state/future.h"

namespace kestrune::app {

class AsyncLock {
 public:
  // Ends as the action does. The action is dropped if `context` is gone when its turn comes.
  Future<void> runLocked(QObject* context, std::function<Future<void>()> action) {
    m_tail =
        m_tail.onResult(context, [action = std::move(action)](const Status&) { return action(); });
    return m_tail;
  }

 private:
  Future<void> m_tail;
};

}  // namespace kestrune::app
