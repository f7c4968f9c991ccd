// One multiplexed Sudoku connection shared by all the streams of a proxy. It is made when first
// needed, replaced when it dies, and from the first successful dial on kept up in the background,
// retried with growing waits while the server is away. Any task may call it.
#pragma once

#include <functional>
#include <mutex>

#include "core/Corvane/transport/sudoku/multiplex/session.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"

namespace kestrune::sudoku {

class MultiplexDialer : public std::enable_shared_from_this<MultiplexDialer> {
 public:
  // Gives a connection on which the client handshake is done, and honours the context.
  using BaseDialer = std::function<Result<StreamPtr>(const Context& ctx)>;

  static Result<std::shared_ptr<MultiplexDialer>> New(BaseDialer dial);
  explicit MultiplexDialer(BaseDialer dial) : dial_(std::move(dial)) {}
  ~MultiplexDialer();

  // A stream whose far end the server connects to `target` ("host:port").
  Result<StreamPtr> Dial(const Context& ctx, std::string_view target);
  // Ends the session, any creation under way and the background task, and waits for that task.
  void Close();

 private:
  using SessionPtr = std::shared_ptr<MuxSession>;

  Result<SessionPtr> GetOrCreate(const Context& ctx);
  Result<SessionPtr> Create(const Context& ctx);
  void Discard(const SessionPtr& session);
  void StartMaintaining();
  static void Maintain(const std::weak_ptr<MultiplexDialer>& weak, const Context& ctx);

  const BaseDialer dial_;
  std::mutex mutex_;
  bool creating_ = false;
  std::shared_ptr<Event> created_;
  std::shared_ptr<CancelSource> creation_;
  SessionPtr session_;
  bool maintaining_ = false;
  bool closed_ = false;
  TaskGroup maintainer_;
};

// Opens one stream on a session, for `target`.
Result<StreamPtr> OpenMultiplexedStream(MuxSession& session, const Context& ctx,
                                        std::string_view target);

}  // namespace kestrune::sudoku
