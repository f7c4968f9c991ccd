/*
 * Delivers the end of a future to its continuations through the application's event queue. They
 * wait in the core until markDone() posts them in the order they were attached, or are posted at
 * once if the future is already done. The timers and whenAll() build on this with callbacks that
 * hold a promise and complete it.
 */
#include "app/state/future.h"

#include <QCoreApplication>
#include <QTimer>

namespace kestrune::app {
namespace internal {

void FutureCore::whenDone(QObject* context, std::function<void()> continuation) {
  Waiter waiter{context, std::move(continuation)};
  if (m_done) return post(std::move(waiter));
  m_waiters.push_back(std::move(waiter));
}

void FutureCore::markDone() {
  m_done = true;
  for (Waiter& waiter : std::exchange(m_waiters, {})) post(std::move(waiter));
}

void FutureCore::post(Waiter waiter) {
  // Returning here destroys the continuation and any promise it holds. If that was the last copy,
  // the future behind it ends with kErrAbandoned.
  if (!waiter.context || !application()) return;
  // Posted to the application, not the context: dropping a continuation completes other futures,
  // which must not happen while Qt is emptying a dying object's event queue.
  QMetaObject::invokeMethod(
      application(),
      [self = shared_from_this(), waiter = std::move(waiter)] {
        // The context may have died since the post. Continuations hold only a raw pointer to the
        // state, which `self` keeps alive until they have run.
        if (waiter.context) waiter.continuation();
      },
      Qt::QueuedConnection);
}

QObject* application() { return QCoreApplication::instance(); }

QObject* startTimeout(std::chrono::milliseconds limit, std::function<void()> expire) {
  auto* timer = new QTimer(application());
  timer->setSingleShot(true);
  timer->callOnTimeout(timer, std::move(expire));
  timer->start(limit);
  return timer;
}

}  // namespace internal

Future<void> delay(std::chrono::milliseconds duration) {
  Promise<void> promise;
  QObject* timer = internal::startTimeout(duration, [promise] { promise.complete(); });
  return promise.future().onDone(timer, [timer] { timer->deleteLater(); });
}

Future<void> whenAll(std::vector<Future<void>> futures) {
  if (futures.empty()) return {};
  struct Progress {
    size_t left;
    Status status;
  };
  const auto progress = std::make_shared<Progress>(Progress{futures.size(), {}});
  Promise<void> promise;
  for (const Future<void>& future : futures) {
    future.onResult(internal::application(), [progress, promise](const Status& status) {
      // The first failure delivered stays, whatever its place in the list; later results only
      // lower the count.
      if (progress->status) progress->status = status;
      if (--progress->left == 0) promise.complete(progress->status);
    });
  }
  return promise.future();
}

}  // namespace kestrune::app
