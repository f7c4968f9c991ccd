#include "core/Corvane/listener/mieru/server.h"

#include "core/Corvane/listener/bridge/handler.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/mieru/request.h"
#include "core/Corvane/transport/mieru/underlay.h"
#include "core/runtime/task.h"

namespace kestrune::listener {
namespace {

// How long a client has for its first segment, and a session for its request.
constexpr Duration kHandshakeTimeout = 30s;

Status ValidateMieruOption(const MieruOption& option) {
  if (option.transport != "TCP" && option.transport != "UDP") {
    return Fail("transport must be TCP or UDP");
  }
  if (option.users.empty()) return Fail("users is empty");
  for (const auto& [name, password] : option.users) {
    if (name.empty()) return Fail("username is empty");
    if (password.empty()) return Fail("password is empty");
  }
  return {};
}

struct Shared {
  std::vector<mieru::User> users;
  bool hint_mandatory = false;
  mieru::ReplayCache replays;
  Tunnel* tunnel = nullptr;
  inbound::Additions additions;
};

void ServeRequest(const Shared& shared, const std::string& user, const StreamPtr& stream) {
  stream->SetReadDeadline(After(kHandshakeTimeout));
  const Result<mieru::Request> request = mieru::ReadRequest(*stream);
  stream->SetReadDeadline(kNoDeadline);
  if (!request) {
    log::Debugln("[Mieru] bad request from {}: {}", stream->RemoteAddr(), request.error());
    return stream->Close();
  }
  const auto command = mieru::Command(request->command);
  if (command != mieru::Command::kConnect && command != mieru::Command::kUdpAssociate) {
    (void)mieru::WriteReply(*stream, mieru::Reply::kCommandNotSupported);
    return stream->Close();
  }
  if (!mieru::WriteReply(*stream, mieru::Reply::kSucceeded)) return stream->Close();
  const inbound::Additions additions = shared.additions.WithInUser(user);
  if (command == mieru::Command::kConnect) {
    return shared.tunnel->HandleTCPConn(
        stream, inbound::NewSocket(request->destination, *stream, InboundType::kMieru, additions));
  }
  const bridge::ListenerHandler handler(*shared.tunnel, InboundType::kMieru, additions, {});
  handler.NewPacketConnection(mieru::NewAssociation(stream), *stream, {});
}

void Serve(const std::shared_ptr<Shared>& shared, StreamPtr conn) {
  conn->SetReadDeadline(After(kHandshakeTimeout));
  const Result<mieru::AcceptedUnderlay> accepted =
      mieru::AcceptUnderlay(conn, shared->users, shared->hint_mandatory, shared->replays);
  if (!accepted) {
    log::Debugln("[Mieru] refused {}: {}", conn->RemoteAddr(), accepted.error());
    return mieru::DrainProbe(*conn);
  }
  while (Result<StreamPtr> stream = accepted->session->AcceptStream()) {
    Spawn([shared, user = accepted->user, stream = std::move(*stream)] {
      ServeRequest(*shared, user, stream);
    });
  }
  accepted->session->Close();
}

Result<MultiAddrListenerPtr> Open(const MieruOption& option, const Site& site) {
  auto shared = std::make_shared<Shared>();
  for (const auto& [name, password] : option.users) {
    shared->users.push_back({name, mieru::HashPassword(name, password)});
  }
  shared->hint_mandatory = option.user_hint_is_mandatory;
  shared->tunnel = site.tunnel;
  shared->additions = site.additions;
  return Server::Open([&](Server& server) -> Status {
    for (const std::string_view address : site.Addresses()) {
      TRY(server.ServeStreams(site.listen_config, address,
                              [shared](StreamPtr conn) { Serve(shared, std::move(conn)); }));
    }
    return {};
  });
}

}  // namespace

void MieruOption::Describe(FieldTable<MieruOption>& field) {
  field.Base<BaseOption>();
  field("transport", &MieruOption::transport, kRequired);
  field("users", &MieruOption::users, kRequired | kSecret);
  field("traffic-pattern", &MieruOption::traffic_pattern);
  field("user-hint-is-mandatory", &MieruOption::user_hint_is_mandatory);
}

Result<InboundListenerPtr> NewMieru(const MieruOption& option) {
  Status built = ValidateMieruOption(option);
  if (!built) {
    built = Fail(built.error().Wrap("failed to validate mieru option"));
  } else if (option.port.empty()) {
    built = Fail("port is not set");
  }
  if (!built) return Fail(built.error().Wrap("failed to build mieru server config"));
  if (!option.traffic_pattern.empty()) {
    return Fail("mieru traffic-pattern is not available in this build");
  }
  if (option.transport == "UDP") return Fail("mieru over UDP is not available in this build");
  return NewInbound("Mieru", option, [option](const Site& site) { return Open(option, site); });
}

}  // namespace kestrune::listener
