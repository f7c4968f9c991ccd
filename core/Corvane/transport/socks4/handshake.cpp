/*
 * Answers one SOCKS4 CONNECT. The eight fixed bytes come first, then the user, then a host name if
 * the address announces one; only then is the user checked and the eight-byte reply sent. A
 * request that fails before that check gets no reply.
 */
#include "core/Corvane/transport/socks4/handshake.h"

namespace kestrune::socks4 {
namespace {

constexpr uint8_t kConnect = 1;
constexpr uint8_t kGranted = 90;
constexpr uint8_t kUserRejected = 93;
constexpr size_t kMaxField = 256;

Result<std::string> ReadUntilNull(BufferedConn& stream) {
  // The limit counts the null too, so 256 bytes of text pass and 257 fail.
  const Result<std::string_view> field = stream.PeekUntil({"\0", 1}, kMaxField + 1);
  if (!field && field.error().Is(kErrBufferFull)) return Fail("readUntilNull: data too long");
  std::string text(TRY(field));
  // The size still includes the null here, so the next field starts right after it.
  stream.Discard(text.size());
  text.pop_back();
  return text;
}

// 0.0.0.1 to 0.0.0.255 say that a name follows.
bool AnnouncesName(const IpAddr& ip) {
  return ip > IpAddr::AnyV4() && ip <= IpAddr::V4(0, 0, 0, 255);
}

}  // namespace

Result<Request> ServerHandshake(BufferedConn& stream, const auth::Authenticator* authenticator) {
  auto head = TRY(ReadArray<8>(stream));
  if (head[0] != kVersion) return Fail("version code mismatched");
  if (head[1] != kConnect) return Fail("command not supported");
  const auto port = LoadBigEndian<uint16_t>(ByteView(head).subspan(2));
  const IpAddr ip = IpAddr::FromBytes(ByteView(head).subspan(4));

  Request request{.target = AddrPort{ip, port}};
  request.user = TRY(ReadUntilNull(stream));
  if (AnnouncesName(ip)) {
    const std::string name = TRY(ReadUntilNull(stream));
    if (!name.empty()) request.target = NetAddr::FromHost(name, port);
  }

  // The reply repeats the request's port and address.
  const bool granted = authenticator == nullptr || authenticator->Verify(request.user, "");
  head[0] = 0;
  head[1] = granted ? kGranted : kUserRejected;
  const Status written = stream.Write(head);
  // A refusal is reported as one even when its reply could not be written.
  if (!granted) {
    return Fail("request rejected because the client program and identd report different user-ids");
  }
  TRY(written);
  return request;
}

}  // namespace kestrune::socks4
