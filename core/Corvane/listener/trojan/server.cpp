#include "core/Corvane/listener/trojan/server.h"

#include "core/Corvane/listener/frame/frame.h"
#include "core/Corvane/transport/trojan/trojan.h"
#include "core/runtime/task.h"
#include "core/wire/crypto/secret.h"
#include "core/wire/mux/smux.h"

namespace kestrune::listener {
namespace {

constexpr Duration kRequestTimeout = 30s;

void ServeRequest(const bridge::ListenerHandler& handler, const StreamPtr& conn,
                  const trojan::Request& request) {
  if (request.command == trojan::Command::kTcp) {
    handler.NewConnection(conn, request.destination);
  } else {
    handler.NewPacketConnection(trojan::NewPacketConn(conn), *conn, {});
  }
}

void ServeMux(const bridge::ListenerHandler& handler, const StreamPtr& conn) {
  const mux::SessionPtr session = mux::NewSmuxServer(conn);
  const CancelHook stop(handler.accepting(), [&] { session->StopAccepting(); });
  while (Result<StreamPtr> accepted = session->AcceptStream()) {
    Spawn([handler, stream = std::move(*accepted)] {
      stream->SetReadDeadline(After(kRequestTimeout));
      const Result<trojan::Request> request = trojan::ReadMuxRequest(*stream);
      if (!request || request->command == trojan::Command::kMux) return;
      stream->SetReadDeadline(kNoDeadline);
      ServeRequest(handler, stream, *request);
    });
  }
}

Result<MultiAddrListenerPtr> Open(const TrojanOption& option, const Site& site) {
  std::map<trojan::UserKey, std::string> names;
  for (size_t i = 0; i < option.users.size(); ++i) {
    const TrojanUser& user = option.users[i];
    TRY(CheckUserSecret(user.username, i, user.password));
    names[trojan::Key(user.password)] = user.username;
  }
  const shadowsocks::CipherPtr cipher = TRY(option.ss_option.Parse());
  const bridge::ListenerHandler handler(*site.tunnel, InboundType::kTrojan, site.additions,
                                        option.mux_option);

  const auto decode = [=](StreamPtr conn) -> Result<Session> {
    if (cipher) conn = cipher->StreamConn(std::move(conn));
    trojan::UserKey key;
    TRY(ReadFull(*conn, key));
    // The key is the credential itself, so every one is compared, each in constant time, where a
    // map's lookup would tell a stranger timing his guesses how much of one he has right.
    const std::string* user = nullptr;
    for (const auto& [known, name] : names) {
      if (crypto::ConstantTimeEqual(known, key)) user = &name;
    }
    if (!user) return Fail("unknown user");
    const trojan::Request request = TRY(trojan::ReadRequest(*conn));
    return [handler = handler.WithUser(*user), conn, request] {
      if (request.command == trojan::Command::kMux) return ServeMux(handler, conn);
      ServeRequest(handler, conn, request);
    };
  };
  Frame frame = TRY(Frame::New(option, site.tunnel, decode));
  frame.OnClose([handler] { handler.Close(); });
  if (!frame.IsEncrypted() && !cipher && !option.allow_insecure) {
    return Fail(
        "disallow using Trojan without any "
        "certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config");
  }
  return frame.Open(site);
}

}  // namespace

void TrojanUser::Describe(FieldTable<TrojanUser>& field) {
  field("username", &TrojanUser::username);
  field("password", &TrojanUser::password, kRequired | kSecret);
}

void TrojanOption::Describe(FieldTable<TrojanOption>& field) {
  field.Base<TransportOption>();
  field("users", &TrojanOption::users, kRequired);
  field("allow-insecure", &TrojanOption::allow_insecure);
  field("ss-option", &TrojanOption::ss_option);
}

Result<InboundListenerPtr> NewTrojan(const TrojanOption& option) {
  return NewInbound("Trojan", option, [option](const Site& site) { return Open(option, site); });
}

}  // namespace kestrune::listener
