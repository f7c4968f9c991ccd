/*
 * Runs both ends of the SOCKS5 negotiation: choice of method, optional login, then request and
 * reply. Each side waits for the other's answer before its next step, and reads only the bytes of
 * the current message, so after success the stream stands at the first byte that follows the
 * handshake.
 */
#include "core/Corvane/transport/socks5/handshake.h"

namespace kestrune::socks5 {
namespace {

constexpr uint8_t kNoLogin = 0;
constexpr uint8_t kPasswordLogin = 2;
constexpr uint8_t kLoginVersion = 1;
constexpr uint8_t kSucceeded = 0;
constexpr uint8_t kFailed = 1;
constexpr uint8_t kCommandNotSupported = 7;

Result<std::string> ReadCounted(Stream& stream) {
  const uint8_t size = TRY(ReadU8(stream));
  std::string text(size, '\0');
  TRY(ReadFull(stream, {reinterpret_cast<uint8_t*>(text.data()), text.size()}));
  return text;
}

Result<std::string> AcceptLogin(Stream& stream, const auth::Authenticator* authenticator) {
  TRY(stream.Write({{kVersion, kPasswordLogin}}));
  TRY(ReadU8(stream));
  std::string user = TRY(ReadCounted(stream));
  std::string password;
  // An empty user has no password read and is refused just below.
  if (!user.empty()) password = TRY(ReadCounted(stream));
  // Without an authenticator a password is still required, but its value is not compared.
  if (password.empty() || (authenticator != nullptr && !authenticator->Verify(user, password))) {
    (void)stream.Write({{kLoginVersion, kFailed}});
    return Fail(kErrAuth);
  }
  TRY(stream.Write({{kLoginVersion, kSucceeded}}));
  return user;
}

// Both strings must fit a one-byte length, which ClientHandshake checks beforehand. User "ab" with
// password "c" is sent as 01 02 6162 01 63.
Status LogIn(Stream& stream, const auth::AuthUser& login) {
  ByteWriter record;
  record.U8(kLoginVersion).Prefixed(1, AsBytes(login.user)).Prefixed(1, AsBytes(login.pass));
  TRY(stream.Write(record.view()));
  const auto reply = TRY(ReadArray<2>(stream));
  if (reply[1] != kSucceeded) return Fail("rejected username/password");
  return {};
}

}  // namespace

Result<Request> ServerHandshake(Stream& stream, const auth::Authenticator* authenticator,
                                const std::function<bool(const Request&)>& admit) {
  TRY(ReadU8(stream));
  const std::string methods = TRY(ReadCounted(stream));
  Request request;
  // A client that can only log in is let to, with whatever password.
  if (authenticator != nullptr || (methods.size() == 1 && methods[0] == kPasswordLogin)) {
    request.user = TRY(AcceptLogin(stream, authenticator));
  } else {
    TRY(stream.Write({{kVersion, kNoLogin}}));
  }

  const auto head = TRY(ReadArray<3>(stream));
  request.command = Command{head[1]};
  request.target = TRY(ReadAddr(stream));
  if (request.command != Command::kConnect && request.command != Command::kUdpAssociate) {
    return Fail(kErrCommandNotSupported);
  }
  // Encoded before admit is asked, since the refusal and the success reply both carry it.
  const Result<Addr> local = Addr::From(stream.LocalAddr());
  if (!local) return Fail(kErrAddressNotSupported);
  // The last chance to refuse: success is sent before the caller gets the request, so a target
  // that later proves unreachable can't be reported in this reply. An empty admit lets the request
  // through.
  if (admit && !admit(request)) {
    constexpr uint8_t kRefusal[] = {kVersion, kCommandNotSupported, 0};
    (void)WriteParts(stream, {kRefusal, local->bytes()});
    return Fail(kErrCommandNotSupported);
  }
  constexpr uint8_t kReply[] = {kVersion, kSucceeded, 0};
  TRY(WriteParts(stream, {kReply, local->bytes()}));
  return request;
}

Result<NetAddr> ClientHandshake(Stream& stream, const NetAddr& target, Command command,
                                const auth::AuthUser* login) {
  // The target and the login sizes are checked before the first write, so bad arguments send
  // nothing.
  const Addr encoded = TRY(Addr::From(target));
  if (login != nullptr && (login->user.size() > 255 || login->pass.size() > 255)) {
    return Fail("username or password is too long");
  }

  TRY(stream.Write({{kVersion, 1, login != nullptr ? kPasswordLogin : kNoLogin}}));
  const auto [version, method] = TRY(ReadArray<2>(stream));
  if (version != kVersion) return Fail("SOCKS version error");
  // The server's choice decides, not the offer: if it picks no login, the one given is simply not
  // sent.
  if (method == kPasswordLogin) {
    if (login == nullptr) return Fail(kErrAuth);
    TRY(LogIn(stream, *login));
  } else if (method != kNoLogin) {
    return Fail("SOCKS need auth");
  }

  const uint8_t head[] = {kVersion, static_cast<uint8_t>(command), 0};
  TRY(WriteParts(stream, {head, encoded.bytes()}));
  const auto reply = TRY(ReadArray<3>(stream));
  if (reply[1] != kSucceeded) return Fail("SOCKS error: {}", reply[1]);
  // The address in the reply has to be read even by a caller with no use for it, or its bytes
  // would be taken for the target's data.
  return ReadAddr(stream);
}

}  // namespace kestrune::socks5
