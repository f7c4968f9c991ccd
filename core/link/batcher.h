// Gathers the engine's events for the app into batches. Those who post never wait: each of the two
// queues keeps its newest 256 messages.
#pragma once

#include <deque>
#include <functional>

#include "base/value.h"
#include "core/runtime/sync.h"

namespace kestrune::link {

struct Message {
  std::string_view type;  // a literal
  // Appends the JSON text of the data. Run when the batch is sent, so that it costs nothing on a
  // hot path or for a dropped message.
  std::function<void(std::string& out)> data;
};

class Batcher {
 public:
  // Priority messages go first, except that a bulk message gets a turn after every eight.
  void PostPriority(Message message) { Post(priority_, std::move(message)); }
  void PostBulk(Message message) { Post(bulk_, std::move(message)); }

  // Hands on lists of {"type", "data"}, as JSON text, until the context ends. A batch leaves when
  // it holds 32 messages or is 16 ms old.
  void Run(const Context& ctx, const std::function<void(std::string_view batch)>& send);

 private:
  void Post(std::deque<Message>& queue, Message message);
  Result<std::vector<Message>> NextBatch(const Context& ctx);

  std::mutex mutex_;
  Condition posted_;
  std::deque<Message> priority_;
  std::deque<Message> bulk_;
  int priority_streak_ = 0;
};

}  // namespace kestrune::link
