#include "core/Corvane/adapter/outbound/mieru.h"

#include <charconv>

#include "core/Corvane/transport/mieru/packet_underlay.h"
#include "core/Corvane/transport/mieru/request.h"
#include "core/Corvane/transport/mieru/underlay.h"
#include "core/runtime/stream_layer.h"
#include "platform/random.h"

namespace kestrune::outbound {
namespace {

constexpr std::pair<std::string_view, int> kMultiplexing[] = {
    {"MULTIPLEXING_DEFAULT", 1}, {"MULTIPLEXING_OFF", 0},  {"MULTIPLEXING_LOW", 1},
    {"MULTIPLEXING_MIDDLE", 2},  {"MULTIPLEXING_HIGH", 3},
};
constexpr std::string_view kHandshakeModes[] = {"HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD",
                                                "HANDSHAKE_NO_WAIT"};

std::optional<int> MultiplexingFactor(std::string_view level) {
  for (const auto& [name, factor] : kMultiplexing) {
    if (name == level) return factor;
  }
  return std::nullopt;
}

Status ValidateMieruOption(const MieruOption& option) {
  if (option.name.empty()) return Fail("name is empty");
  if (option.server.empty()) return Fail("server is empty");
  if (option.port == 0 && option.port_range.empty()) {
    return Fail("either port or port-range must be set");
  }
  if (option.port != 0 && !option.port_range.empty()) {
    return Fail("port and port-range cannot be set at the same time");
  }
  if (option.port != 0 && (option.port < 1 || option.port > 65535)) {
    return Fail("port must be between 1 and 65535");
  }
  if (!option.port_range.empty()) TRY(BeginAndEndPortFromPortRange(option.port_range));
  if (option.transport != "TCP" && option.transport != "UDP") {
    return Fail("transport must be TCP or UDP");
  }
  if (option.username.empty()) return Fail("username is empty");
  if (option.password.empty()) return Fail("password is empty");
  if (option.username.size() > mieru::kMaxUserNameSize) {
    return Fail("username is longer than {} bytes", mieru::kMaxUserNameSize);
  }
  if (!option.multiplexing.empty() && !MultiplexingFactor(option.multiplexing)) {
    return Fail("invalid multiplexing level: {}", option.multiplexing);
  }
  if (!option.handshake_mode.empty() &&
      std::ranges::find(kHandshakeModes, option.handshake_mode) == std::end(kHandshakeModes)) {
    return Fail("invalid handshake mode: {}", option.handshake_mode);
  }
  return {};
}

// With the reply still to come: the first read takes it, so the request and the first data go out
// at once.
class PendingReply final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;

  Result<size_t> Read(MutableBytes buffer) override {
    if (!replied_) {
      TRY(mieru::ReadReply(*inner_));
      replied_ = true;
    }
    return inner_->Read(buffer);
  }

 private:
  bool replied_ = false;
};

// The connections to the server, and the choice of one for each new session. Any task may call it.
class Client {
 public:
  Client(DialerPtr dialer, std::string server, bool datagrams, uint16_t begin, uint16_t end,
         int factor, mieru::User user)
      : dialer_(std::move(dialer)),
        datagrams_(datagrams),
        server_(std::move(server)),
        begin_(begin),
        end_(end),
        factor_(factor),
        user_(std::move(user)) {}

  Result<StreamPtr> OpenSession(const Context& ctx) {
    if (const mux::SessionPtr shared = Pick()) {
      if (Result<StreamPtr> stream = shared->OpenStream()) return stream;
    }
    const NetAddr server = NetAddr::FromHost(server_, Port());
    const StreamPtr conn = TRY(dialer_->DialContext(ctx, datagrams_ ? "udp" : "tcp", server));
    const mux::SessionPtr underlay = datagrams_ ? mieru::NewClientPacketUnderlay(conn, user_)
                                                : mieru::NewClientUnderlay(conn, user_);
    {
      const std::lock_guard lock(mutex_);
      if (closed_) {
        underlay->Close();
        return Fail(kErrClosed);
      }
      underlays_.push_back(underlay);
    }
    return underlay->OpenStream();
  }

  void Close() {
    std::vector<mux::SessionPtr> underlays;
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      underlays.swap(underlays_);
    }
    for (const mux::SessionPtr& underlay : underlays) underlay->Close();
  }

 private:
  // An open connection with probability f/(n*f + 1) each, or none for a new one.
  mux::SessionPtr Pick() {
    const std::lock_guard lock(mutex_);
    std::erase_if(underlays_, [](const mux::SessionPtr& underlay) { return underlay->IsClosed(); });
    std::vector<mux::SessionPtr> usable;
    for (const mux::SessionPtr& underlay : underlays_) {
      if (underlay->CanTakeNewRequest()) usable.push_back(underlay);
    }
    if (factor_ == 0 || usable.empty()) return nullptr;
    const uint32_t slots = uint32_t(usable.size()) * uint32_t(factor_);
    const uint64_t draw = platform::RandomBelow(slots + 1);
    return draw < slots ? usable[draw / factor_] : nullptr;
  }

  uint16_t Port() const {
    if (begin_ == end_) return begin_;
    return uint16_t(begin_ + platform::RandomBelow(uint32_t(end_ - begin_) + 1));
  }

  const DialerPtr dialer_;
  const bool datagrams_;
  const std::string server_;
  const uint16_t begin_;
  const uint16_t end_;
  const int factor_;
  const mieru::User user_;
  std::mutex mutex_;
  std::vector<mux::SessionPtr> underlays_;
  bool closed_ = false;
};

ServerOption AsServerOption(const MieruOption& option, uint16_t port) {
  ServerOption server;
  static_cast<BasicOption&>(server) = option;
  server.server = option.server;
  server.port = port;
  server.udp = option.udp;
  return server;
}

class Mieru final : public Base {
 public:
  Mieru(const MieruOption& option, uint16_t begin, uint16_t end)
      : Base(AdapterType::kMieru, AsServerOption(option, begin)),
        no_wait_(option.handshake_mode == "HANDSHAKE_NO_WAIT"),
        datagrams_(option.transport == "UDP"),
        begin_(begin),
        end_(end),
        factor_(MultiplexingFactor(option.multiplexing).value_or(1)),
        user_{option.username, mieru::HashPassword(option.username, option.password)},
        server_name_(option.server) {}

  bool SupportUOT() override { return true; }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    const NetAddr destination = metadata.Destination();
    Result<StreamPtr> stream = Open(ctx, mieru::Command::kConnect, destination);
    if (!stream) return Fail("dial to {} failed: {}", destination, stream.error());
    return NewConn(std::move(*stream));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(ResolveUDP(ctx, metadata));
    const NetAddr destination = metadata.UDPAddr();
    Result<StreamPtr> stream = Open(ctx, mieru::Command::kUdpAssociate, destination);
    if (!stream) return Fail("dial to {} failed: {}", destination, stream.error());
    return NewPacketConn(mieru::NewAssociation(std::move(*stream)));
  }

  void Close() override {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    if (client_) std::exchange(client_, nullptr)->Close();
  }

 private:
  Result<std::shared_ptr<Client>> EnsureClientIsRunning() {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail("mieru client is closed");
    if (!client_) {
      client_ = std::make_shared<Client>(dialer(), server_name_, datagrams_, begin_, end_, factor_,
                                         user_);
    }
    return client_;
  }

  Result<StreamPtr> Open(const Context& ctx, mieru::Command command, const NetAddr& destination) {
    const std::shared_ptr<Client> client = TRY(EnsureClientIsRunning());
    const StreamPtr stream = TRY(client->OpenSession(ctx));
    const Status handshake = SetupContextForConn(ctx, *stream, [&]() -> Status {
      TRY(mieru::WriteRequest(*stream, command, destination));
      if (!no_wait_) TRY(mieru::ReadReply(*stream));
      return {};
    });
    if (!handshake) {
      stream->Close();
      return Fail(handshake.error());
    }
    if (no_wait_) return StreamPtr(std::make_shared<PendingReply>(stream));
    return stream;
  }

  const bool no_wait_;
  const bool datagrams_;
  const uint16_t begin_;
  const uint16_t end_;
  const int factor_;
  const mieru::User user_;
  const std::string server_name_;
  std::mutex mutex_;
  std::shared_ptr<Client> client_;
  bool closed_ = false;
};

}  // namespace

void MieruOption::Describe(FieldTable<MieruOption>& field) {
  field.Base<BasicOption>();
  field("server", &MieruOption::server, kRequired);
  field("port", &MieruOption::port);
  field("port-range", &MieruOption::port_range);
  field("transport", &MieruOption::transport, kRequired);
  field("udp", &MieruOption::udp);
  field("username", &MieruOption::username, kRequired);
  field("password", &MieruOption::password, kRequired | kSecret);
  field("multiplexing", &MieruOption::multiplexing);
  field("handshake-mode", &MieruOption::handshake_mode);
  field("traffic-pattern", &MieruOption::traffic_pattern);
}

Result<std::pair<uint16_t, uint16_t>> BeginAndEndPortFromPortRange(std::string_view range) {
  const size_t dash = range.find('-');
  int begin = 0;
  int end = 0;
  const auto read = [](std::string_view text, int& value) {
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && rest == text.data() + text.size() && !text.empty();
  };
  if (dash == std::string_view::npos || !read(range.substr(0, dash), begin) ||
      !read(range.substr(dash + 1), end)) {
    return Fail("invalid port-range format");
  }
  if (begin < 1 || begin > 65535) return Fail("begin port must be between 1 and 65535");
  if (end < 1 || end > 65535) return Fail("end port must be between 1 and 65535");
  if (end < begin) return Fail("begin port must be less than or equal to end port");
  return std::pair{uint16_t(begin), uint16_t(end)};
}

Result<BasePtr> NewMieru(const MieruOption& option) {
  if (Status valid = ValidateMieruOption(option); !valid) {
    return Fail(valid.error()
                    .Wrap("failed to validate mieru option")
                    .Wrap("failed to build mieru client config"));
  }
  if (!option.traffic_pattern.empty()) {
    return Fail("mieru traffic-pattern is not available in this build");
  }
  uint16_t begin = uint16_t(option.port);
  uint16_t end = begin;
  if (!option.port_range.empty()) {
    std::tie(begin, end) = *BeginAndEndPortFromPortRange(option.port_range);
  }
  return std::make_shared<Mieru>(option, begin, end);
}

}  // namespace kestrune::outbound
