// The scheduler's inside: a loop is a thread with an Asio reactor, and a fiber is a stack that runs
// one task after another on it. Nothing outside this folder includes this file.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/detail/fcontext.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
#include <vector>
// Some systems' own headers, which Asio brings in, make a macro of this name; here it names ours.
#undef Yield

#include "core/runtime/task.h"
#include "core/runtime/wait_list.h"
#include "platform/fiber_stack.h"

namespace kestrune::internal {

class Loop;
class Fiber;

// A fiber lies in its own stack's memory: this ends both.
struct FiberDeleter {
  void operator()(Fiber* fiber) const;
};
using FiberPtr = std::unique_ptr<Fiber, FiberDeleter>;

class Fiber final : public Sleeper {
 public:
  // At the top of the stack, whose first page the fiber's first frames take anyway.
  static FiberPtr Make(Loop& loop, std::unique_ptr<platform::FiberStack> stack);

  void Park(TimePoint deadline) override;
  void Wake() override;
  void Yield();
  void YieldOccasionally();
  void ReleaseUnusedStackWhenIdle() { release_wanted_ = true; }

 private:
  friend class Loop;
  friend struct FiberDeleter;
  enum class State { kAwake, kParked, kWoken };

  Fiber(Loop& loop, platform::FiberStack& stack);
  ~Fiber() = default;

  static void Main(boost::context::detail::transfer_t transfer);
  // From the loop, until the fiber suspends.
  void Resume();
  void Suspend();

  Loop& loop_;
  // Owned: see FiberDeleter.
  platform::FiberStack* const stack_;
  // Where the side that is not running goes on.
  boost::context::detail::fcontext_t other_side_;
  TaskFunction task_;
  bool finished_ = false;
  // Resumed with this set, it leaves its stack for good: see FiberDeleter.
  bool ending_ = false;
  std::atomic<State> state_ = State::kAwake;
  int calls_since_resumed_ = 0;
  TimePoint alarm_;
  boost::intrusive::set_member_hook<> alarm_hook_;
  // Whether the stack below its frames goes back to the system once it has waited a while.
  bool release_wanted_ = false;
  TimePoint parked_since_;
  boost::intrusive::list_member_hook<> idle_hook_;
  // Where and when its task started, while it runs one.
  std::source_location site_;
  TimePoint started_;
  // While spare: when its last task ended, and whether that task's frames still hold pages.
  TimePoint retired_at_;
  bool stack_touched_ = false;
  boost::intrusive::list_member_hook<> running_hook_;
};

class Loop {
 public:
  // The caller's loop, or for a plain thread the next in turn.
  static Loop& Nearest();
  // The caller's loop; none for a plain thread.
  static Loop* Current();
  static Loop& Next();
  static const std::vector<Loop*>& All();
  // Next, but not this thread's loop where there are others.
  static Loop& Other();

  boost::asio::io_context& reactor() { return reactor_; }
  bool Start(TaskFunction task, std::source_location site);
  // Counts the sites of this loop's tasks into `sites`.
  void CountSites(std::vector<TaskSite>& sites);

 private:
  friend class Fiber;
  struct EarlierAlarm {
    bool operator()(const Fiber& a, const Fiber& b) const { return a.alarm_ < b.alarm_; }
  };
  using Alarms = boost::intrusive::multiset<
      Fiber,
      boost::intrusive::member_hook<Fiber, boost::intrusive::set_member_hook<>,
                                    &Fiber::alarm_hook_>,
      boost::intrusive::compare<EarlierAlarm>>;

  Loop();
  void PrepareSocketWaits();
  [[noreturn]] void Run();
  void RunReadyFibers();
  void Schedule(Fiber& fiber);
  FiberPtr TakeFiber(std::source_location site);
  void Retire(FiberPtr fiber);
  void SetAlarm(Fiber& fiber, TimePoint when);
  void ClearAlarm(Fiber& fiber);
  void ArmTimer(TimePoint when);
  void RingAlarms();
  void NoteIdle(Fiber& fiber);
  void ClearIdle(Fiber& fiber);
  void ReleaseIdleStacks();
  void ReleaseSpareStacks();

  boost::asio::io_context reactor_{1};

  // These belong to the loop's thread.
  std::vector<Fiber*> ready_;
  std::vector<Fiber*> running_;
  Alarms alarms_;
  // Most deadlines are cleared long before they are due, so the timer is only ever brought forward.
  boost::asio::steady_timer timer_{reactor_};
  TimePoint timer_due_ = kNoDeadline;
  // Fibers that want their unused stack released, in the order in which they went to sleep.
  boost::intrusive::list<Fiber,
                         boost::intrusive::member_hook<Fiber, boost::intrusive::list_member_hook<>,
                                                       &Fiber::idle_hook_>>
      idle_;
  boost::asio::steady_timer idle_timer_{reactor_};
  bool idle_timer_armed_ = false;
  // For the stacks of spare fibers, which a burst leaves behind with the pages its tasks touched.
  boost::asio::steady_timer spare_timer_{reactor_};
  bool spare_timer_armed_ = false;

  std::mutex fibers_mutex_;
  std::vector<FiberPtr> spare_fibers_;
  // The fibers that run a task.
  boost::intrusive::list<Fiber,
                         boost::intrusive::member_hook<Fiber, boost::intrusive::list_member_hook<>,
                                                       &Fiber::running_hook_>>
      busy_;
};

}  // namespace kestrune::internal
