/*
 * Carries work to a thread pool and its completion back to the thread of the application object,
 * through a queued call.
 */
#include "app/state/worker.h"

#include <QThreadPool>

#include "platform/thread_end.h"

namespace kestrune::app {

void prepareThreads() {
  if (!platform::ThreadLocalsDestroyedInPlace()) qputenv("QT_ENABLE_REGEXP_JIT", "0");
}

void internal::submit(QThreadPool* pool, std::function<void()> work, std::function<void()> finish) {
  struct Job {
    std::function<void()> work;
    std::function<void()> finish;
  };
  auto job = std::make_shared<Job>(Job{std::move(work), std::move(finish)});
  if (pool == nullptr) pool = QThreadPool::globalInstance();
  // Both functions sit in one shared Job, and the lambda is mutable so that the worker can move
  // its hold into the queued call. A copy left here could destroy them on the worker.
  pool->start([job = std::move(job), receiver = application()]() mutable {
    job->work();
    QMetaObject::invokeMethod(
        receiver, [job = std::move(job)] { job->finish(); }, Qt::QueuedConnection);
  });
}

void internal::releaseInWorker(std::function<void()> release) {
  QThreadPool* const pool = QThreadPool::globalInstance();
  if (pool == nullptr) return release();
  pool->start(std::move(release));
}

SerialWorker::SerialWorker() : m_pool(std::make_unique<QThreadPool>()) {
  m_pool->setMaxThreadCount(1);
}

SerialWorker::~SerialWorker() = default;

}  // namespace kestrune::app
