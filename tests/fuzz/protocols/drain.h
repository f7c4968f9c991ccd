// Reads whatever a decoder makes of a fuzzer's input.
#pragma once

#include <initializer_list>
#include <mutex>
#include <thread>

#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "tests/support/streams.h"

namespace kestrune::test {

// Waits for the tasks that a run started to end before the next run begins. A run that leaves
// memory held behind it has libFuzzer scan the whole heap for leaks, which costs more than most
// runs do; and a task that never ends is a finding, which the fuzzer's timeout reports.
class TasksSettle {
 public:
  TasksSettle() : before_(TaskCount()) {}
  ~TasksSettle() {
    while (TaskCount() > before_) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }

 private:
  const size_t before_;
};

// The first byte of an input chooses the decoder, and the rest is what its peer sends.
struct FuzzInput {
  FuzzInput(const uint8_t* data, size_t size)
      : choice(size > 0 ? data[0] : 0),
        bytes(ByteView(data, size).subspan(size > 0)),
        wire(std::make_shared<ScriptedStream>(bytes)) {}

  const TasksSettle settle;
  const uint8_t choice;
  const ByteView bytes;
  const StreamPtr wire;
};

// Runs the part that the input's first byte chooses, for a target's entry point.
inline int RunChosen(const uint8_t* data, size_t size,
                     std::initializer_list<void (*)(const FuzzInput&)> parts) {
  const FuzzInput in(data, size);
  parts.begin()[in.choice % parts.size()](in);
  return 0;
}

// The in-memory peer of a run, as the Stream or PacketStream that our end talks to: it has no
// deadlines, and Close wakes whoever waits on `changed_`.
template <typename Base>
class PeerEnd : public Base {
 public:
  void Close() override {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.NotifyAll();
  }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 1}; }

 protected:
  std::mutex mutex_;
  Condition changed_;  // under `mutex_`, which tasks can wait on as well as threads
  bool closed_ = false;
};

inline void Drain(const StreamPtr& stream) {
  for (std::array<uint8_t, 200> piece; stream->Read(piece);) continue;
}

inline void Drain(const PacketStreamPtr& packets) {
  while (packets->ReadPacket()) continue;
}

}  // namespace kestrune::test
