#include "core/runtime/task_group.h"

#include <list>

#include "core/runtime/wait_list.h"

namespace kestrune {

struct TaskGroup::Members {
  std::mutex mutex;
  // One entry for each task: null until it runs.
  std::list<const Sleeper*> tasks;
  size_t members_waiting = 0;
  WaitList waiters;
};

// A task's place in its group. It holds the task's function, to end the captures before it leaves.
class TaskGroup::Membership {
 public:
  Membership(std::shared_ptr<Members> members, TaskFunction function)
      : members_(std::move(members)), function_(std::move(function)) {
    std::lock_guard lock(members_->mutex);
    place_ = members_->tasks.insert(members_->tasks.end(), nullptr);
  }
  Membership(Membership&&) = default;

  ~Membership() {
    if (members_ == nullptr) return;
    function_ = {};
    std::lock_guard lock(members_->mutex);
    members_->tasks.erase(place_);
    if (members_->tasks.size() <= members_->members_waiting) members_->waiters.WakeAll();
  }

  void operator()() {
    {
      std::lock_guard lock(members_->mutex);
      *place_ = &Sleeper::Current();
    }
    function_();
  }

 private:
  std::shared_ptr<Members> members_;
  TaskFunction function_;
  std::list<const Sleeper*>::iterator place_;
};

TaskGroup::TaskGroup(const Context& parent)
    : members_(std::make_shared<Members>()), source_(parent) {}

bool TaskGroup::Spawn(TaskFunction function, Placement placement, std::source_location site) {
  // Joining first means that a Close which this check misses still waits for the task.
  Membership membership(members_, std::move(function));
  return !context().IsDone() && kestrune::Spawn(std::move(membership), placement, site);
}

void TaskGroup::Wait() {
  const std::shared_ptr<Members> members = members_;
  std::unique_lock lock(members->mutex);
  const auto& tasks = members->tasks;
  if (std::find(tasks.begin(), tasks.end(), &Sleeper::Current()) == tasks.end()) {
    while (!tasks.empty()) members->waiters.Wait(lock);
    return;
  }
  // Members that wait don't wait for each other.
  ++members->members_waiting;
  while (tasks.size() > members->members_waiting) members->waiters.Wait(lock);
  --members->members_waiting;
}

size_t TaskGroup::size() const {
  std::lock_guard lock(members_->mutex);
  return members_->tasks.size();
}

}  // namespace kestrune
