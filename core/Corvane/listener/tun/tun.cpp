/*
 * Brings the adapter, its stack and the interface monitors up in one fixed order and takes them
 * down in another. New settles the options, starts the monitors, claims the process-wide interface
 * finder, opens the adapter and starts the stack over it. What it acquires is stored in Parts as
 * it goes, so Close can undo a start that stopped halfway as well as a running listener. The
 * finder slot and the resolver's DNS blacklist are shared by the whole process, so Close has to
 * give both back.
 */
#include "core/Corvane/listener/tun/tun.h"

#include <cstdlib>

#include "base/text.h"
#include "core/Corvane/component/iface/iface.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/listener/tun/finder.h"
#include "core/Corvane/listener/tun/options.h"
#include "core/Corvane/listener/tun/stack.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"

namespace kestrune::tun {
namespace {

// Counts the first try too, so there are at most two retries.
constexpr int kCreateAttempts = 3;
constexpr Duration kQuickFailure = 1s;

// Prefixes are separated by single spaces, and an empty list gives "[]".
std::string PrefixList(const std::vector<IpPrefix>& prefixes) {
  std::vector<std::string> texts;
  for (const IpPrefix& prefix : prefixes) texts.push_back(prefix.ToString());
  return "[" + Join(texts, " ") + "]";
}

// Each text must parse as an IP address, since the parsed result is dereferenced directly.
resolver::Addresses ToAddresses(const std::vector<std::string>& texts) {
  resolver::Addresses addresses;
  for (const std::string& text : texts) addresses.push_back(*IpAddr::Parse(text));
  return addresses;
}

// A failure that comes at once will come again; one that took its time may have been a timeout.
Result<std::unique_ptr<platform::TunDevice>> CreateAdapter(const platform::TunOptions& options) {
  for (int attempt = 1;; ++attempt) {
    const TimePoint start = Now();
    Result<std::unique_ptr<platform::TunDevice>> device =
        RunBlocking([&] { return platform::OpenTun(options); });
    // A failure after 0.2 s is returned at once. One after 5 s is retried on attempts 1 and 2, and
    // returned on attempt 3.
    if (device || Now() - start < kQuickFailure || attempt == kCreateAttempts) return device;
    log::Warnln("Start Tun interface timeout: {} [retrying {}/{}]", device.error(), attempt,
                kCreateAttempts);
  }
}

}  // namespace

// Callers that arrive during the first run wait for it to end. A failure is only logged and still
// counts as the run, so it is not tried again.
void RemoveLeftoversOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const Status removed = RunBlocking(platform::RemoveTunLeftovers); !removed) {
      log::Warnln("[TUN] remove what an earlier adapter left: {}", removed.error());
    }
  });
}

// Members are destroyed in reverse order, so the stack goes before the adapter whose raw pointer
// it was given.
struct Listener::Parts {
  std::shared_ptr<const Handler> handler;
  std::unique_ptr<platform::TunDevice> adapter;
  std::unique_ptr<Stack> stack;
  std::unique_ptr<NetworkUpdateMonitor> network_monitor;
  std::shared_ptr<DefaultInterfaceMonitor> interface_monitor;
  std::shared_ptr<dialer::InterfaceFinder> finder;
  // Stays empty until New is about to blacklist these servers, which tells Close whether there is
  // anything to remove.
  resolver::Addresses dns_servers;
  bool closed = false;
};

Listener::Listener(listener::Tun options)
    : options_(std::move(options)), parts_(std::make_unique<Parts>()) {}

Listener::~Listener() { (void)Close(); }

Result<std::unique_ptr<Listener>> Listener::New(listener::Tun options, Tunnel& tunnel,
                                                std::optional<inbound::Additions> additions,
                                                std::function<void()> lost) {
  if (!additions) additions = inbound::Additions{.in_name = "DEFAULT-TUN"};
  // Zero means that no size was set.
  options.gso_max_size = options.gso_max_size == 0 ? 65536 : options.gso_max_size;
  options.auto_redirect = false;  // needs a packet filter of this system's that is not used
  if (options.file_descriptor == 0 && options.device.empty()) {
    options.device = kDefaultInterfaceName;
  } else if (options.file_descriptor > 0) {
    log::Warnln("[TUN] get tun name failed for fd {}, fallback to use tun interface name {}",
                options.file_descriptor, options.device);
  }
  // Errors from here to the making of the handler options return directly, as nothing has been
  // acquired yet. Once the listener exists, they go through `fail`.
  platform::TunOptions driver = TRY(DriverOptions(options));
  const StackTimeouts timeouts = TRY(TimeoutsOf(options));
  std::vector<std::string> dns_servers;
  HandlerOptions handler_options{.dns_hijack = TRY(ParseDnsHijack(options, &dns_servers)),
                                 .inet4_address = options.inet4_address,
                                 .inet6_address = options.inet6_address,
                                 .disable_icmp_forwarding = options.disable_icmp_forwarding};
  // ParseDnsHijack has filled this list by now, so the conversion must come after it.
  driver.dns_servers = ToAddresses(dns_servers);
  bridge::ListenerHandler bridge(tunnel, InboundType::kTun, *additions, {});

  // The listener copies the options here, so Config() shows the adjustments above, and changes to
  // `options` further down would not reach it.
  std::unique_ptr<Listener> listener(new Listener(options));
  Parts& parts = *listener->parts_;
  parts.handler = std::make_shared<Handler>(std::move(bridge), std::move(handler_options));
  const auto fail = [&](Error error) -> Failure {
    (void)listener->Close();
    return Fail(std::move(error));
  };

  if (options.auto_route || options.auto_detect_interface) {
    Result<std::unique_ptr<NetworkUpdateMonitor>> network = NetworkUpdateMonitor::Start();
    if (!network) return fail(network.error().Wrap("start NetworkUpdateMonitor"));
    parts.network_monitor = std::move(*network);
    parts.interface_monitor =
        std::make_shared<DefaultInterfaceMonitor>(*parts.network_monitor, options.device);
    // Registered before Start, so that no report is missed. An empty name means that the default
    // interface was lost.
    parts.interface_monitor->RegisterCallback([](const std::string& name) {
      if (name.empty()) {
        log::Errorln("[TUN] default interface lost by monitor");
      } else {
        log::Warnln("[TUN] default interface changed by monitor, => {}", name);
      }
      iface::FlushCache();
      resolver::ResetConnection();
    });
    if (Status started = parts.interface_monitor->Start(); !started) {
      return fail(started.error().Wrap("start DefaultInterfaceMonitor"));
    }
    if (options.auto_detect_interface) {
      // The mark is passed only when auto_route and strict_route are both on; otherwise the finder
      // gets 0.
      auto finder = std::make_shared<DialerInterfaceFinder>(
          options.device, parts.interface_monitor,
          options.auto_route && options.strict_route ? static_cast<int>(driver.output_mark) : 0);
      // The swap succeeds only while the slot is empty, which limits the process to one such
      // listener. On failure parts.finder is still null, so the Close that follows leaves the
      // other listener's finder alone.
      if (!dialer::ProcessInterfaceFinder().CompareAndSwap(nullptr, finder)) {
        return fail(Error("not allowed two tun listener using auto-detect-interface"));
      }
      parts.finder = std::move(finder);
    }
  }

  RemoveLeftoversOnce();
  // The monitors and the finder come first, so that the engine's own connections can already be
  // steered to another interface when the adapter takes over the routes.
  Result<std::unique_ptr<platform::TunDevice>> adapter = CreateAdapter(driver);
  if (!adapter) return fail(adapter.error().Wrap("configure tun interface"));
  parts.adapter = std::move(*adapter);
  // The stack listens on none of the addresses that the adapter was refused.
  if (parts.adapter->ipv6_refused()) driver.inet6_address.clear();

  // Kept as the same list that is blacklisted, so that Close removes exactly what was added.
  parts.dns_servers = driver.dns_servers;
  resolver::AddSystemDnsBlacklist(parts.dns_servers);

  Result<std::unique_ptr<Stack>> stack =
      NewStack(ToLower(ToString(options.stack)),
               {.device = parts.adapter.get(),
                .driver = driver,
                .endpoint_independent_nat = options.endpoint_independent_nat,
                .udp_timeout = timeouts.udp,
                .icmp_timeout = timeouts.icmp,
                .handler = parts.handler,
                .lost = std::move(lost)});
  if (!stack) return fail(stack.error());
  parts.stack = std::move(*stack);
  // The stack is already in parts, so a failed start still gets it closed.
  if (Status started = parts.stack->Start(); !started) return fail(started.error());

  // With auto-detection, the monitor's callback does this when it reports an interface.
  if (!options.auto_detect_interface) resolver::ResetConnection();

  listener->address_ = fmt::format(
      "{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", options.device,
      PrefixList(options.inet4_address), PrefixList(options.inet6_address), driver.mtu,
      options.auto_route, options.auto_redirect, ToString(options.stack));
  return listener;
}

// Swapping from null fills only an empty slot and never displaces a finder that is already there.
void Listener::OnReload() {
  if (parts_->finder != nullptr) {
    (void)dialer::ProcessInterfaceFinder().CompareAndSwap(nullptr, parts_->finder);
  }
}

// Must be called before Close: a closed listener, or one without an adapter, gives null.
std::shared_ptr<void> Listener::HoldFilters() {
  return parts_->adapter != nullptr && !parts_->closed ? parts_->adapter->HoldFilters() : nullptr;
}

Status Listener::Close() {
  Parts& parts = *parts_;
  // Set before any work, so a second call returns success at once, even if the first one reported
  // an error.
  if (std::exchange(parts.closed, true)) return {};
  if (!parts.dns_servers.empty()) resolver::RemoveSystemDnsBlacklist(parts.dns_servers);
  Status status;
  // Programs' new connections leave by the other interfaces before the stack closes, so that none
  // has its SYN still in the adapter as the stack ends the connections: no reset could reach it
  // then, and it would wait out its own connect time-out.
  if (parts.adapter != nullptr) status = RunBlocking([&] { return parts.adapter->Unroute(); });
  // The stack works on the adapter through a raw pointer, so it closes while the adapter is still
  // open.
  if (parts.stack != nullptr) parts.stack->Close();
  if (parts.adapter != nullptr) {
    // An error here replaces one from Unroute, while a success keeps Unroute's error for the
    // caller.
    if (Status closed = RunBlocking([&] { return parts.adapter->Close(); }); !closed)
      status = closed;
  }
  // The engine's own connections leave by the interface that the finder names until the routes
  // into the adapter have gone: where they go only with the adapter, as on Windows, those made as
  // the stack closes would otherwise follow them into an adapter that nobody reads any more.
  if (parts.finder != nullptr) {
    (void)dialer::ProcessInterfaceFinder().CompareAndSwap(parts.finder, nullptr);
  }
  // Closed before the network monitor, which it was built on and refers to.
  if (parts.interface_monitor != nullptr) parts.interface_monitor->Close();
  if (parts.network_monitor != nullptr) parts.network_monitor->Close();
  return status;
}

}  // namespace kestrune::tun
