#include "core/runtime/blocking.h"

#include <condition_variable>
#include <deque>
#include <thread>

namespace kestrune::internal {
namespace {

constexpr size_t kMaxThreads = 64;
constexpr Duration kIdleLifetime = 10s;

constinit thread_local bool in_pool = false;

// Threads start when work finds none idle, and end when they have been idle for a while.
class BlockingPool {
 public:
  void Post(TaskFunction function) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= idle_ && threads_ < kMaxThreads) {
      std::thread(&BlockingPool::Work, this).detach();
      ++threads_;
    }
    queue_.push_back(std::move(function));
    work_.notify_one();
  }

 private:
  void Work() {
    in_pool = true;
    while (TaskFunction function = Take()) function();
  }

  TaskFunction Take() {
    std::unique_lock lock(mutex_);
    ++idle_;
    const bool found = work_.wait_for(lock, kIdleLifetime, [&] { return !queue_.empty(); });
    --idle_;
    if (!found) {
      --threads_;
      return {};
    }
    TaskFunction function = std::move(queue_.front());
    queue_.pop_front();
    return function;
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<TaskFunction> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

}  // namespace

void PostBlocking(TaskFunction function) {
  static auto& pool = *new BlockingPool;
  pool.Post(std::move(function));
}

void RunBlockingAndWait(TaskFunction function) {
  // A thread of the pool that waited for another could exhaust it.
  if (in_pool) return function();
  std::exception_ptr fault;
  Event done;
  PostBlocking([&] {
    try {
      function();
    } catch (...) {
      fault = std::current_exception();
    }
    done.Set();
  });
  done.Wait();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace kestrune::internal
