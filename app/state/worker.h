// Work that would hold the UI thread. A job gets copies and hands back a copy: it must touch no
// observable value, future or widget. It gives nothing, a value or a Result.
#pragma once

#include <functional>
#include <memory>

#include "app/state/future.h"

class QThreadPool;

namespace kestrune::app {

// First thing in a program, before Qt compiles a regular expression, so that its threads end
// cleanly. A thread that runs an expression compiled to machine code makes Qt's thread_local stack
// for it, whose destructor, where the runtime frees that storage first, reads freed memory as the
// thread ends: a pool thread that retires, a pool torn down with its owner. There expressions are
// interpreted, which touches no thread_local.
void prepareThreads();

namespace internal {

// Runs `work` on the pool, the shared one if null, and then `finish` on the UI thread, where both
// are also destroyed.
void submit(QThreadPool* pool, std::function<void()> work, std::function<void()> finish);

template <typename Job>
Future<ValueOf<Job>> runOn(QThreadPool* pool, Job job) {
  using T = ValueOf<Job>;
  const auto outcome = std::make_shared<Result<T>>(Fail(kErrAbandoned));
  Promise<T> promise;
  submit(
      pool,
      [outcome, job = std::move(job)]() mutable {
        if constexpr (std::is_void_v<decltype(job())>) {
          job();
          *outcome = Status();
        } else {
          *outcome = Result<T>(job());
        }
      },
      [outcome, promise] { promise.complete(std::move(*outcome)); });
  return promise.future();
}

}  // namespace internal

template <typename Job>
auto runInWorker(Job job) {
  return internal::runOn(nullptr, std::move(job));
}

// For jobs that mostly wait, which would starve the shared pool.
template <typename Job>
auto runInWorker(QThreadPool* pool, Job job) {
  return internal::runOn(pool, std::move(job));
}

namespace internal {
// Runs `release` on a worker of the shared pool, or here once the pool is gone.
void releaseInWorker(std::function<void()> release);
}  // namespace internal

// Shares `value` so that it is destroyed on a worker, wherever its last holder lets go of it: a
// value as large as a configuration takes a frame or more to free, and a future's result or a
// continuation that is dropped with its context lets go of what it holds on the UI thread.
template <typename T>
std::shared_ptr<T> releasedInWorker(T value) {
  return std::shared_ptr<T>(new T(std::move(value)),
                            [](T* held) { internal::releaseInWorker([held] { delete held; }); });
}

// Runs jobs one at a time, in order: the way to own a file or a database. Destroying it waits for
// the jobs already given, so declare it after what they use.
class SerialWorker {
 public:
  SerialWorker();
  ~SerialWorker();

  template <typename Job>
  auto run(Job job) {
    return internal::runOn(m_pool.get(), std::move(job));
  }

 private:
  std::unique_ptr<QThreadPool> m_pool;
};

}  // namespace kestrune::app
