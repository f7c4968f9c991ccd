// Hands each item of a source channel to every subscriber, in order. Nothing is dropped: a
// subscriber that stops reading holds up the rest until it is unsubscribed. Any task may call it.
#pragma once

#include <memory>
#include <vector>

#include "core/runtime/channel.h"
#include "core/runtime/task_group.h"

namespace kestrune {

template <typename T>
class Observable {
 public:
  using Subscription = std::shared_ptr<Channel<T>>;

  // Every subscription ends when the source is closed or the observable is destroyed.
  explicit Observable(std::shared_ptr<Channel<T>> source) {
    const auto fan_out = [state = state_, source, ctx = tasks_.context()] {
      while (const auto item = source->Receive(ctx)) {
        for (const auto& subscriber : state->Subscribers()) (void)subscriber->Send(ctx, *item);
      }
      state->Close();
    };
    if (!tasks_.Spawn(fan_out)) state_->Close();
  }

  Result<Subscription> Subscribe() {
    const std::lock_guard lock(state_->mutex);
    if (state_->closed) return Fail("observable is closed");
    return state_->subscribers.emplace_back(std::make_shared<Channel<T>>(kBufferSize));
  }

  // Its reader gets what is buffered and then the end.
  void UnSubscribe(const Subscription& subscription) {
    const std::lock_guard lock(state_->mutex);
    if (std::erase(state_->subscribers, subscription) > 0) subscription->Close();
  }

 private:
  static constexpr size_t kBufferSize = 200;

  struct State {
    std::vector<Subscription> Subscribers() {
      const std::lock_guard lock(mutex);
      return subscribers;
    }
    void Close() {
      const std::lock_guard lock(mutex);
      closed = true;
      for (const auto& subscriber : subscribers) subscriber->Close();
    }

    std::mutex mutex;
    std::vector<Subscription> subscribers;
    bool closed = false;
  };

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  TaskGroup tasks_;
};

}  // namespace kestrune
