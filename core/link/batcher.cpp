#include "core/link/batcher.h"

#include "base/scalar_text.h"

namespace kestrune::link {
namespace {

constexpr size_t kQueueSize = 256;
constexpr size_t kBatchSize = 32;
constexpr int kLongestStreak = 8;
constexpr Duration kGatherTime = 16ms;

}  // namespace

void Batcher::Post(std::deque<Message>& queue, Message message) {
  Message dropped;  // released outside the lock: it may hold the last reference to a connection
  const std::lock_guard lock(mutex_);
  if (queue.size() == kQueueSize) {
    dropped = std::move(queue.front());
    queue.pop_front();
  }
  queue.push_back(std::move(message));
  const size_t waiting = priority_.size() + bulk_.size();
  if (waiting == 1 || waiting == kBatchSize) posted_.NotifyAll();
}

Result<std::vector<Message>> Batcher::NextBatch(const Context& ctx) {
  std::unique_lock lock(mutex_);
  const auto waiting = [&] { return priority_.size() + bulk_.size(); };
  TRY(posted_.Wait(lock, ctx, [&] { return waiting() > 0; }));
  (void)posted_.Wait(lock, ctx.WithTimeout(kGatherTime), [&] { return waiting() >= kBatchSize; });

  std::vector<Message> batch;
  while (batch.size() < kBatchSize && waiting() > 0) {
    const bool bulk_turn =
        priority_.empty() || (priority_streak_ == kLongestStreak && !bulk_.empty());
    priority_streak_ = bulk_turn ? 0 : priority_streak_ % kLongestStreak + 1;
    std::deque<Message>& queue = bulk_turn ? bulk_ : priority_;
    batch.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return batch;
}

void Batcher::Run(const Context& ctx, const std::function<void(std::string_view)>& send) {
  std::string list;
  while (const auto batch = NextBatch(ctx)) {
    list = '[';
    for (const Message& message : *batch) {
      list += R"({"type":)";
      AppendQuoted(list, message.type);
      list += R"(,"data":)";
      message.data(list);
      list += "},";
    }
    if (!batch->empty()) list.pop_back();
    list += ']';
    send(list);
  }
}

}  // namespace kestrune::link
