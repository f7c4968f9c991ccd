/*
 * Turns the system's route events into calls to subscribers, and builds on that to follow the name
 * of the default route's interface. A task reads the events and calls what Subscribe has stored;
 * it shares one Watch with the monitor, whose Close ends the read by closing the device. The
 * default-interface monitor subscribes Update, which looks the name up afresh and calls its own
 * callbacks only when it differs from the last.
 */
#include "core/Corvane/listener/tun/monitor.h"

#include "core/runtime/blocking.h"
#include "core/runtime/packet_device.h"
#include "platform/socket.h"
#include "platform/tun.h"

namespace kestrune::tun {

struct NetworkUpdateMonitor::Watch {
  explicit Watch(std::unique_ptr<platform::RouteEvents> routes)
      : source(std::move(routes)),
        events(source->ReleaseHandle(), platform::Receive,
               [](platform::SocketHandle socket, ByteView bytes) {
                 return platform::Send(socket, {&bytes, 1});
               }) {}

  // What the system tells of its changes, where that is more than the handle, goes on telling for
  // as long as the watch lives.
  const std::unique_ptr<platform::RouteEvents> source;
  PacketDevice events;
  std::mutex mutex;
  std::vector<std::function<void()>> subscribers;
};

Result<std::unique_ptr<NetworkUpdateMonitor>> NetworkUpdateMonitor::Start() {
  std::unique_ptr<platform::RouteEvents> routes = TRY(platform::WatchRoutes());
  std::unique_ptr<NetworkUpdateMonitor> monitor(new NetworkUpdateMonitor());
  monitor->watch_ = std::make_shared<Watch>(std::move(routes));
  monitor->group_.Spawn([watch = monitor->watch_] {
    std::vector<uint8_t> buffer(16384);
    // A routing socket that fell behind loses the events that did not fit, and its next read
    // fails to say so, once: that is a change to look at too, and the socket reads on after it.
    bool failed = false;
    while (true) {
      const Result<size_t> read = watch->events.Read(buffer);
      // A closed device ends the task, and so do two failures in a row; a single failure goes on
      // to the subscribers, and a good read clears the flag.
      if (!read && (failed || read.error().Is(kErrClosed))) return;
      failed = !read;
      std::vector<std::function<void()>> subscribers;
      {
        const std::lock_guard lock(watch->mutex);
        // Calling from a copy leaves the mutex free, so a callback may itself call Subscribe.
        subscribers = watch->subscribers;
      }
      for (const auto& changed : subscribers) changed();
    }
  });
  return monitor;
}

void NetworkUpdateMonitor::Subscribe(std::function<void()> changed) {
  const std::lock_guard lock(watch_->mutex);
  watch_->subscribers.push_back(std::move(changed));
}

void NetworkUpdateMonitor::Close() {
  if (watch_ == nullptr) return;
  // The device closes first, since the task leaves its loop only once its read fails.
  watch_->events.Close();
  group_.Close();
  const std::lock_guard lock(watch_->mutex);
  watch_->subscribers.clear();
}

DefaultInterfaceMonitor::DefaultInterfaceMonitor(NetworkUpdateMonitor& network,
                                                 std::string tun_name)
    : network_(network), tun_name_(std::move(tun_name)) {}

void DefaultInterfaceMonitor::RegisterCallback(Callback callback) {
  const std::lock_guard lock(mutex_);
  callbacks_.push_back(std::move(callback));
}

Status DefaultInterfaceMonitor::Start() {
  {
    const std::lock_guard lock(mutex_);
    current_ = RunBlocking([&] {
      std::string name = platform::DefaultRouteInterface(tun_name_, false);
      return name.empty() ? platform::DefaultRouteInterface(tun_name_, true) : name;
    });
  }
  // The name found above is only stored, not reported. The subscription holds a bare pointer that
  // Close does not withdraw, so this object has to live until the network monitor closes.
  network_.Subscribe([this] { Update(); });
  return {};
}

void DefaultInterfaceMonitor::Update() {
  std::string name = RunBlocking([&] {
    std::string found = platform::DefaultRouteInterface(tun_name_, false);
    return found.empty() ? platform::DefaultRouteInterface(tun_name_, true) : found;
  });
  std::vector<Callback> callbacks;
  {
    const std::lock_guard lock(mutex_);
    // An event that leaves the name as it was, such as a new address on another link, stops here,
    // as does one after Close.
    if (closed_ || name == current_) return;
    current_ = name;
    callbacks = callbacks_;
  }
  for (const Callback& callback : callbacks) callback(name);
}

void DefaultInterfaceMonitor::Close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  callbacks_.clear();
}

std::string DefaultInterfaceMonitor::DefaultInterfaceName() const {
  const std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace kestrune::tun
