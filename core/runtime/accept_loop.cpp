#include "core/runtime/accept_loop.h"

#include "core/runtime/task.h"

namespace kestrune {
namespace {

template <typename Next, typename Handle>
void UntilClosed(Next next, Handle handle) {
  // The first retry is immediate: most failures concern a single peer.
  Duration pause = 0ms;
  while (true) {
    auto item = next();
    if (item) {
      pause = 0ms;
      handle(std::move(*item));
    } else if (item.error().Is(kErrClosed)) {
      return;
    } else {
      Sleep(pause);
      pause = std::clamp<Duration>(pause * 2, 5ms, 250ms);
    }
  }
}

}  // namespace

void AcceptLoop(StreamListener& listener, std::function<void(StreamPtr)> serve) {
  const auto shared = std::make_shared<const std::function<void(StreamPtr)>>(std::move(serve));
  UntilClosed([&] { return listener.Accept(); },
              [&](StreamPtr conn) {
                // Without a stack to serve it on, the connection is dropped with the function.
                Spawn([shared, conn = std::move(conn)]() mutable { (*shared)(std::move(conn)); },
                      Placement::kNextLoop);
              });
}

void ReceiveLoop(PacketStream& socket, const std::function<void(Packet)>& handle) {
  UntilClosed([&] { return socket.ReadPacket(); }, std::cref(handle));
}

}  // namespace kestrune
