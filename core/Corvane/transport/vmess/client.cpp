#include "core/Corvane/transport/vmess/client.h"

#include "core/Corvane/ntp/ntp.h"
#include "core/Corvane/transport/vmess/body.h"
#include "core/wire/framing/preamble.h"
#include "platform/random.h"

namespace kestrune::vmess {
namespace {

using crypto::Direction;

Result<Security> ParseSecurity(std::string_view name) {
  // Every desktop processor has instructions for AES.
  if (name == "auto" || name == "aes-128-gcm") return Security::kAesGcm;
  if (name == "chacha20-poly1305") return Security::kChaCha20Poly1305;
  if (name == "aes-128-cfb") return Security::kAesCfb;
  if (name == "none" || name == "zero") return Security::kNone;
  return Fail("vmess: unsupported security type: {}", name);
}

}  // namespace

Result<Client> Client::New(const ClientOptions& options) {
  const UUID user = UUIDMap(options.uuid);
  Client client;
  client.security_ = TRY(ParseSecurity(options.security));
  client.command_key_ = CommandKey(user);
  if (options.alter_id > 0) client.alter_id_ = NextAlterId(user.bytes);
  if (client.security_ == Security::kAesCfb) {
    client.options_ = kChunked;
  } else if (client.security_ != Security::kNone) {
    client.options_ = kChunked | kMaskedLength | (options.global_padding ? kGlobalPadding : 0) |
                      (options.authenticated_length ? kAuthenticatedLength : 0);
  }
  return client;
}

Result<StreamPtr> Client::DialConn(StreamPtr conn, Command command,
                                   const NetAddr& destination) const {
  const Instruction instruction{
      .iv = platform::RandomArray<16>(),
      .key = platform::RandomArray<16>(),
      .response_check = platform::RandomArray<1>()[0],
      .options = uint8_t(options_ | (command == Command::kUdp ? kChunked : 0)),
      .security = security_,
      .command = command,
      .destination = destination,
      .legacy = alter_id_.has_value()};
  Bytes request = TRY(SealRequest(instruction, command_key_, alter_id_, ntp::UnixSeconds()));

  auto cfb = std::make_shared<KeyStreams>();
  if (security_ == Security::kAesCfb) {
    cfb->out = Cfb(Direction::kEncrypt, instruction.key, instruction.iv);
    cfb->in = Cfb(Direction::kDecrypt, instruction.ResponseKey(), instruction.ResponseIv());
  }
  const auto read_response = [instruction, cfb](BufferedConn& in) {
    return PeekResponse(in, instruction, cfb->in);
  };
  conn = WithPreamble(std::move(conn), {FixedPreamble(std::move(request)), read_response, true});
  return NewBody(std::move(conn), instruction, Side::kClient, std::move(cfb));
}

}  // namespace kestrune::vmess
