// Sockets dialled ahead of a tunnel's first requests, each of which needs a connection of its own
// when the server closes every connection after its answer. A prepared socket is handed out within
// 4 s of its dial or closed; at most 64 exist in the whole process at once. Any task may call.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "core/runtime/stream.h"

namespace kestrune::sudoku {

class PreconnectPool : public std::enable_shared_from_this<PreconnectPool> {
 public:
  using Dial = std::function<Result<StreamPtr>(const Context&, const NetAddr&)>;
  static constexpr size_t kProcessLimit = 64;
  static constexpr Duration kFreshFor = 4s;

  PreconnectPool(Dial dial, NetAddr to) : dial_(std::move(dial)), to_(std::move(to)) {}
  ~PreconnectPool();

  // Starts `count` dials in the background, as far as the process-wide limit allows.
  void Fill(size_t count);
  // A prepared socket that is still fresh, or a new one.
  Result<StreamPtr> Take(const Context& ctx);
  void Close();

 private:
  struct Prepared {
    StreamPtr conn;
    TimePoint expires;
  };

  void Drop(std::deque<Prepared>& sockets);

  const Dial dial_;
  const NetAddr to_;
  std::mutex mutex_;
  std::deque<Prepared> ready_;
  bool closed_ = false;
};

}  // namespace kestrune::sudoku
