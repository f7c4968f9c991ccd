#include "core/runtime/loop.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <new>
#include <thread>

#include "core/runtime/buffer.h"
#include "platform/this_process.h"
#include "platform/thread_end.h"

namespace kestrune {
namespace {

namespace fcontext = boost::context::detail;

constexpr size_t kStackSize = 256 * 1024;
constexpr size_t kSpareFibersPerLoop = 32;
constexpr int kCallsPerTurn = 32;
constexpr int kRoundsBetweenPolls = 4;
// Giving pages back costs every processor that runs the process a flush of its address cache, too
// much for each short wait of a busy connection.
constexpr Duration kIdleBeforeRelease = 1s;
// Below a sleeping fiber's saved registers nothing lives; a little room is left all the same.
constexpr ptrdiff_t kBelowSavedContext = 256;
// What a fiber's own record takes of the top of its stack, keeping the frames below it aligned.
constexpr size_t kFiberRoom = (sizeof(internal::Fiber) + 63) / 64 * 64;

constinit thread_local internal::Loop* this_loop = nullptr;
constinit thread_local internal::Fiber* this_fiber = nullptr;
constinit std::atomic<size_t> task_count = 0;
constinit std::atomic<void (*)(std::string_view)> fault_handler = nullptr;

void ReportFault(const char* what) {
  if (const auto handler = fault_handler.load()) return handler(what);
  std::fprintf(stderr, "a task failed: %s\n", what);
}

void RunTask(TaskFunction task) {
  try {
    task();
  } catch (const std::exception& fault) {
    ReportFault(fault.what());
  } catch (...) {
    ReportFault("unknown exception");
  }
}

class ThreadSleeper final : public Sleeper {
 public:
  void Park(TimePoint deadline) override {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return woken_; });
    woken_ = false;
  }

  void Wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    changed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
};

}  // namespace

namespace internal {

// The fiber is let out for good first, so that a sanitizer can drop what it keeps for the stack.
void FiberDeleter::operator()(Fiber* fiber) const {
  fiber->ending_ = true;
  fiber->Resume();
  const std::unique_ptr<platform::FiberStack> stack(fiber->stack_);
  fiber->~Fiber();
}

FiberPtr Fiber::Make(Loop& loop, std::unique_ptr<platform::FiberStack> stack) {
  void* place = static_cast<std::byte*>(stack->top()) - kFiberRoom;
  return FiberPtr(new (place) Fiber(loop, *stack.release()));
}

Fiber::Fiber(Loop& loop, platform::FiberStack& stack)
    : loop_(loop),
      stack_(&stack),
      other_side_(fcontext::make_fcontext(static_cast<std::byte*>(stack.top()) - kFiberRoom,
                                          stack.size() - kFiberRoom, &Fiber::Main)) {}

// Between tasks the stack holds nothing that needs destroying, so a fiber that is let out between
// them simply leaves, never to be resumed again.
void Fiber::Main(fcontext::transfer_t transfer) {
  Fiber& self = *static_cast<Fiber*>(transfer.data);
  self.stack_->AfterArriving();
  self.other_side_ = transfer.fctx;
  while (!self.ending_) {
    RunTask(std::move(self.task_));
    self.finished_ = true;
    self.Suspend();
  }
  self.stack_->BeforeLeavingForGood();
  fcontext::jump_fcontext(self.other_side_, nullptr);
}

void Fiber::Resume() {
  this_fiber = this;
  calls_since_resumed_ = 0;
  stack_->BeforeEntering();
  other_side_ = fcontext::jump_fcontext(other_side_, this).fctx;
  stack_->AfterReturning();
  this_fiber = nullptr;
}

void Fiber::Suspend() {
  const fcontext::fcontext_t loop = other_side_;
  stack_->BeforeLeaving();
  const fcontext::transfer_t transfer = fcontext::jump_fcontext(loop, nullptr);
  stack_->AfterArriving();
  other_side_ = transfer.fctx;
}

// Only the Wake that finds kParked schedules the fiber, so it is resumed exactly once. And only its
// own loop resumes it, which can't happen before it has suspended.
void Fiber::Park(TimePoint deadline) {
  State expected = State::kAwake;
  if (state_.compare_exchange_strong(expected, State::kParked)) {
    if (deadline != kNoDeadline) loop_.SetAlarm(*this, deadline);
    if (release_wanted_) loop_.NoteIdle(*this);
    Suspend();
    loop_.ClearAlarm(*this);
    loop_.ClearIdle(*this);
  }
  state_.exchange(State::kAwake);
}

void Fiber::Wake() {
  if (state_.exchange(State::kWoken) == State::kParked) loop_.Schedule(*this);
}

void Fiber::Yield() {
  // Through the reactor's queue, to land behind the sockets that are ready.
  boost::asio::post(loop_.reactor_, [this] { loop_.ready_.push_back(this); });
  Suspend();
}

void Fiber::YieldOccasionally() {
  if (++calls_since_resumed_ >= kCallsPerTurn) Yield();
}

Loop::Loop() {
  PrepareSocketWaits();
  std::thread(&Loop::Run, this).detach();
}

// Where the system tells of ready sockets only through its completion port (Windows), Asio waits
// for them in a reactor of its own, with a thread and descriptors, made at a loop's first wait.
// Made now, a loop holds from its start all that it ever will, and no connection waits for it.
void Loop::PrepareSocketWaits() {
  using boost::asio::generic::datagram_protocol;
  boost::system::error_code error;
  datagram_protocol::socket probe(reactor_);
  probe.open(datagram_protocol(boost::asio::ip::udp::v4()), error);
  if (error) return;
  probe.async_wait(datagram_protocol::socket::wait_read, [](boost::system::error_code) {});
  probe.close(error);
}

Loop& Loop::Nearest() { return this_loop != nullptr ? *this_loop : Next(); }

Loop* Loop::Current() { return this_loop; }

const std::vector<Loop*>& Loop::All() {
  // Never destroyed: tasks run until the process ends.
  static const auto& loops = *[] {
    auto* started = new std::vector<Loop*>(LoopCount());
    for (Loop*& loop : *started) loop = new Loop;
    return started;
  }();
  return loops;
}

Loop& Loop::Next() {
  const std::vector<Loop*>& loops = All();
  static std::atomic<size_t> turn = 0;
  return *loops[turn.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

Loop& Loop::Other() {
  Loop& loop = Next();
  return &loop == this_loop ? Next() : loop;
}

void Loop::Run() {
  this_loop = this;
  KeepBufferSpares();
  const auto keep_running = boost::asio::make_work_guard(reactor_);
  while (true) {
    reactor_.run_one();
    // Tasks that keep waking each other go on behind whatever the reactor has for the others.
    for (int round = 0; round < kRoundsBetweenPolls && !ready_.empty(); ++round) RunReadyFibers();
    for (Fiber* fiber : ready_) {
      boost::asio::post(reactor_, [this, fiber] { ready_.push_back(fiber); });
    }
    ready_.clear();
  }
}

void Loop::RunReadyFibers() {
  running_.swap(ready_);
  for (Fiber* fiber : running_) {
    fiber->Resume();
    if (fiber->finished_) Retire(FiberPtr(fiber));
  }
  running_.clear();
}

void Loop::Schedule(Fiber& fiber) {
  if (this_loop == this) return ready_.push_back(&fiber);
  boost::asio::post(reactor_, [this, &fiber] { ready_.push_back(&fiber); });
}

bool Loop::Start(TaskFunction task, std::source_location site) {
  FiberPtr fiber = TakeFiber(site);
  if (fiber == nullptr) return false;
  fiber->task_ = std::move(task);
  fiber->finished_ = false;
  fiber->release_wanted_ = false;
  ++task_count;
  Schedule(*fiber.release());
  return true;
}

// The fiber comes counted among the busy ones.
FiberPtr Loop::TakeFiber(std::source_location site) {
  FiberPtr fiber;
  std::unique_lock lock(fibers_mutex_);
  if (!spare_fibers_.empty()) {
    fiber = std::move(spare_fibers_.back());
    spare_fibers_.pop_back();
  } else {
    lock.unlock();
    auto stack = platform::FiberStack::Allocate(kStackSize);
    if (stack == nullptr) return nullptr;
    fiber = Fiber::Make(*this, std::move(stack));
    lock.lock();
  }
  fiber->site_ = site;
  fiber->started_ = Now();
  busy_.push_back(*fiber);
  return fiber;
}

void Loop::Retire(FiberPtr fiber) {
  --task_count;
  {
    std::lock_guard lock(fibers_mutex_);
    busy_.erase(busy_.iterator_to(*fiber));
    if (spare_fibers_.size() >= kSpareFibersPerLoop) return;
    fiber->retired_at_ = Now();
    fiber->stack_touched_ = true;
    spare_fibers_.push_back(std::move(fiber));
  }
  if (spare_timer_armed_) return;
  spare_timer_armed_ = true;
  spare_timer_.expires_after(kIdleBeforeRelease);
  spare_timer_.async_wait([this](boost::system::error_code) { ReleaseSpareStacks(); });
}

// A spare that a busy loop takes again within the second keeps its pages. Only this thread resumes
// the loop's fibers, so none of them runs now, even one that another thread has just taken: each
// one's stack ends at the registers that it saved as its last task ended.
void Loop::ReleaseSpareStacks() {
  spare_timer_armed_ = false;
  const TimePoint due = Now() - kIdleBeforeRelease;
  std::vector<Fiber*> released;
  TimePoint next = kNoDeadline;
  {
    std::lock_guard lock(fibers_mutex_);
    for (const FiberPtr& fiber : spare_fibers_) {
      if (!fiber->stack_touched_) continue;
      if (fiber->retired_at_ > due) {
        next = std::min(next, fiber->retired_at_ + kIdleBeforeRelease);
        continue;
      }
      fiber->stack_touched_ = false;
      released.push_back(fiber.get());
    }
  }
  for (Fiber* fiber : released) {
    fiber->stack_->ReleaseBelow(static_cast<std::byte*>(fiber->other_side_) - kBelowSavedContext);
  }
  if (next == kNoDeadline) return;
  spare_timer_armed_ = true;
  spare_timer_.expires_at(next);
  spare_timer_.async_wait([this](boost::system::error_code) { ReleaseSpareStacks(); });
}

void Loop::CountSites(std::vector<TaskSite>& sites) {
  // The root is what this file's path has before its place in the project.
  static const size_t root = std::string_view(std::source_location::current().file_name()).size() -
                             std::string_view("core/runtime/loop.cpp").size();
  const TimePoint now = Now();
  std::lock_guard lock(fibers_mutex_);
  for (const Fiber& fiber : busy_) {
    std::string_view file = fiber.site_.file_name();
    if (file.size() > root) file.remove_prefix(root);
    const auto same = std::find_if(sites.begin(), sites.end(), [&](const TaskSite& site) {
      return site.line == fiber.site_.line() && site.file == file;
    });
    TaskSite& site = same != sites.end() ? *same : sites.emplace_back(file, fiber.site_.line());
    ++site.count;
    site.oldest = std::max(site.oldest, now - fiber.started_);
  }
}

void Loop::SetAlarm(Fiber& fiber, TimePoint when) {
  fiber.alarm_ = when;
  alarms_.insert(fiber);
  if (when < timer_due_) ArmTimer(when);
}

void Loop::ClearAlarm(Fiber& fiber) {
  if (fiber.alarm_hook_.is_linked()) alarms_.erase(alarms_.iterator_to(fiber));
}

void Loop::ArmTimer(TimePoint when) {
  timer_due_ = when;
  timer_.expires_at(when);
  timer_.async_wait([this](boost::system::error_code replaced) {
    if (!replaced) RingAlarms();
  });
}

void Loop::RingAlarms() {
  const TimePoint now = Now();
  while (!alarms_.empty() && alarms_.begin()->alarm_ <= now) {
    Fiber& fiber = *alarms_.begin();
    ClearAlarm(fiber);
    fiber.Wake();
  }
  timer_due_ = kNoDeadline;
  if (!alarms_.empty()) ArmTimer(alarms_.begin()->alarm_);
}

void Loop::NoteIdle(Fiber& fiber) {
  fiber.parked_since_ = Now();
  idle_.push_back(fiber);
  if (idle_timer_armed_) return;
  idle_timer_armed_ = true;
  idle_timer_.expires_at(fiber.parked_since_ + kIdleBeforeRelease);
  idle_timer_.async_wait([this](boost::system::error_code) { ReleaseIdleStacks(); });
}

void Loop::ClearIdle(Fiber& fiber) {
  if (fiber.idle_hook_.is_linked()) idle_.erase(idle_.iterator_to(fiber));
}

// Only this thread runs the loop's fibers, so none of them is running now: each one's stack ends
// at the registers that it saved as it went to sleep.
void Loop::ReleaseIdleStacks() {
  idle_timer_armed_ = false;
  const TimePoint due = Now() - kIdleBeforeRelease;
  while (!idle_.empty() && idle_.front().parked_since_ <= due) {
    Fiber& fiber = idle_.front();
    idle_.pop_front();
    fiber.release_wanted_ = false;
    fiber.stack_->ReleaseBelow(static_cast<std::byte*>(fiber.other_side_) - kBelowSavedContext);
  }
  if (idle_.empty()) return;
  idle_timer_armed_ = true;
  idle_timer_.expires_at(idle_.front().parked_since_ + kIdleBeforeRelease);
  idle_timer_.async_wait([this](boost::system::error_code) { ReleaseIdleStacks(); });
}

}  // namespace internal

Sleeper& Sleeper::Current() {
  if (this_fiber != nullptr) return *this_fiber;
  // On the heap, freed as the thread ends: see AtThreadEnd.
  constinit thread_local ThreadSleeper* thread = nullptr;
  if (thread == nullptr) {
    thread = new ThreadSleeper;
    platform::AtThreadEnd([](void* sleeper) { delete static_cast<ThreadSleeper*>(sleeper); },
                          thread);
  }
  return *thread;
}

bool Spawn(TaskFunction function, Placement placement, std::source_location site) {
  using internal::Loop;
  switch (placement) {
    case Placement::kThisLoop:
      return Loop::Nearest().Start(std::move(function), site);
    case Placement::kNextLoop:
      return Loop::Next().Start(std::move(function), site);
    case Placement::kOtherLoop:
      return Loop::Other().Start(std::move(function), site);
  }
  return false;
}

void Yield() { this_fiber != nullptr ? this_fiber->Yield() : std::this_thread::yield(); }

void YieldOccasionally() {
  if (this_fiber != nullptr) this_fiber->YieldOccasionally();
}

void ReleaseUnusedStackWhenIdle() {
  if (this_fiber != nullptr) this_fiber->ReleaseUnusedStackWhenIdle();
}

void Sleep(Duration duration) {
  const TimePoint until = After(duration);
  while (Now() < until) Sleeper::Current().Park(until);
}

size_t LoopCount() {
  static const size_t count = platform::ProcessorCount();
  return count;
}

size_t TaskCount() { return task_count; }

std::vector<TaskSite> TaskSites() {
  std::vector<TaskSite> sites;
  for (internal::Loop* loop : internal::Loop::All()) loop->CountSites(sites);
  std::sort(sites.begin(), sites.end(),
            [](const TaskSite& a, const TaskSite& b) { return a.count > b.count; });
  return sites;
}

void SetTaskFaultHandler(void (*handler)(std::string_view what)) { fault_handler = handler; }

}  // namespace kestrune
