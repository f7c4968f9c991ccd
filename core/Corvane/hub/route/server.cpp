#include "core/Corvane/hub/route/server.h"

#include "core/Corvane/adapter/inbound/listen.h"
#include "core/Corvane/component/ca/key_pair.h"
#include "core/Corvane/component/tls/server_config.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/hub/route/router.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/accept_loop.h"
#include "core/runtime/blocking.h"
#include "core/runtime/socket.h"
#include "core/wire/tls/server.h"
#include "platform/files.h"
#include "platform/named_pipe.h"

namespace kestrune::route {
namespace {

namespace fs = std::filesystem;

constexpr Duration kHandshakeTimeout = 30s;

// What the connections of one listener share.
struct Service {
  Context ctx;
  Router router;
  std::optional<tls::ServerConfig> tls;

  void Serve(StreamPtr conn) const {
    if (tls) {
      Result<tls::ConnPtr> secured = tls::Server(ctx.WithTimeout(kHandshakeTimeout), conn, *tls);
      if (!secured) return conn->Close();
      conn = std::move(*secured);
    }
    http::ServeConn(ctx, std::move(conn), [this](http::Exchange& raw) {
      Exchange exchange(raw);
      router.Handle(exchange);
    });
  }
};

// The listeners of one set of settings.
class Server {
 public:
  ~Server() {
    for (const StreamListenerPtr& listener : listeners_) listener->Close();
  }

  // `kind` is for the log: empty, or such as "tls ". Gives whether the listener is there.
  bool Start(std::string_view kind, const Result<StreamListenerPtr>& listener, Router router,
             std::optional<tls::ServerConfig> tls = {}) {
    if (!listener) {
      log::Errorln("External controller {}listen error: {}", kind, listener.error());
      return false;
    }
    log::Infoln("RESTful API {}listening at: {}", kind, (*listener)->Addr());
    listeners_.push_back(*listener);
    const auto service = std::make_shared<const Service>(
        Service{lifetime_.context(), std::move(router), std::move(tls)});
    Spawn([listener = *listener, service] {
      AcceptLoop(*listener, [service](StreamPtr conn) { service->Serve(std::move(conn)); });
    });
    return true;
  }

 private:
  std::vector<StreamListenerPtr> listeners_;
  CancelSource lifetime_;
};

Result<tls::ServerConfig> TlsSettings(const config::TLS& section) {
  tls::ServerOptions options{section.certificate, section.private_key, section.client_auth_type,
                             section.client_auth_cert, section.ech_key};
  if (options.certificate.empty() && options.private_key.empty()) {
    const ca::RandomKeyPair pair = RunBlocking([] { return ca::NewRandomTLSKeyPair("rsa"); });
    options.certificate = pair.certificate;
    options.private_key = pair.private_key;
  }
  std::optional<tls::ServerConfig> settings = TRY(tls::NewServerConfig(options));
  if (!settings) return Fail("a certificate and a private key must be given together");
  settings->alpn = {"h2", "http/1.1"};
  return std::move(*settings);
}

// A socket that an earlier run left there is replaced, but nothing else is.
Result<StreamListenerPtr> ListenAtPath(const fs::path& path) {
  TRY(RunBlocking([&]() -> Status {
    std::error_code code;
    if (fs::is_socket(fs::symlink_status(path, code))) fs::remove(path, code);
    fs::create_directories(path.parent_path(), code);
    return code ? Fail(Error::FromSystem(code)) : Status();
  }));
  return ListenLocal(path.string());
}

Result<StreamListenerPtr> ListenUnix(const std::string& address) {
  // It asks for no secret: the machine's local channel lets nobody else of this machine connect.
  return ListenAtPath(platform::PathOfText(TRY(Paths().ResolveSafe(address))));
}

Result<StreamListenerPtr> ListenPipe(const std::string& name) {
  if (!name.starts_with(platform::kPipePrefix)) {
    return Fail("windows namedpipe must start with \"{}\"", platform::kPipePrefix);
  }
  const std::string path = TRY(platform::NamedPipePath(name));
  return ListenAtPath(platform::PathOfText(path));
}

}  // namespace

bool ReCreateServer(const Config& config) {
  struct State {
    Mutex mutex;
    std::string ui_folder;
    std::optional<Server> server;
  };
  static auto& state = *new State();
  const std::lock_guard lock(state.mutex);
  const config::Controller& wanted = config.controller;
  if (!wanted.external_ui.empty()) state.ui_folder = Paths().Resolve(wanted.external_ui);
  Server& server = state.server.emplace();

  Router router{config.is_debug, wanted.secret, wanted.external_doh_server, state.ui_folder,
                wanted.cors};
  const inbound::ListenConfig sockets(wanted.external_controller_routing_mark);
  bool opened = true;
  if (!wanted.external_controller.empty()) {
    opened &= server.Start("", sockets.Listen(wanted.external_controller), router);
  }
  if (!wanted.external_controller_tls.empty()) {
    const Result<tls::ServerConfig> tls = TlsSettings(config.tls);
    opened &= server.Start("tls ",
                           tls ? sockets.Listen(wanted.external_controller_tls) : Fail(tls.error()),
                           router, tls.value_or(tls::ServerConfig()));
  }

  router.secret.clear();
  if (!wanted.external_controller_unix.empty()) {
    opened &= server.Start("unix ", ListenUnix(wanted.external_controller_unix), router);
  }
  if (!wanted.external_controller_pipe.empty()) {
    opened &= server.Start("pipe ", ListenPipe(wanted.external_controller_pipe), router);
  }
  return opened;
}

}  // namespace kestrune::route
