// What a stranger can send to the TLS disguises: a hello to read a name from, the records of each
// layer after its handshake, and the body of a mirror's enrolment request.
#include "core/Corvane/transport/shadowtls/record.h"
#include "core/Corvane/transport/shadowtls/server.h"
#include "core/Corvane/transport/tlsmirror/enrollment.h"
#include "core/wire/restls/record_conn.h"
#include "core/wire/tls/jls_proof.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

void ShadowTLS(const FuzzInput& in) {
  (void)shadowtls::ExtractServerName(in.bytes);
  if (in.choice & 8) return Drain(shadowtls::NewShadowConn(in.wire));
  shadowtls::Hmac verify = shadowtls::NewHmac("fuzz");
  std::optional<shadowtls::Hmac> ignore;
  if (in.choice & 16) ignore = shadowtls::NewHmac("site");
  Drain(shadowtls::NewVerifiedConn(NewBufferedConn(in.wire),
                                   {shadowtls::NewHmac("fuzz"), verify, ignore}));
}

void Mirror(const FuzzInput& in) {
  (void)tlsmirror::UnmarshalEnrollmentRequest(in.bytes);
  (void)tlsmirror::UnmarshalEnrollmentResponse(in.bytes);
  const BufferedConnPtr records = NewBufferedConn(in.wire);
  Bytes raw;
  while (const Result<tlsmirror::RecordView> record = tlsmirror::PeekRecord(*records, raw)) {
    records->Discard(record->WireSize());
  }
}

void Restls(const FuzzInput& in) {
  const restls::Key key = restls::DeriveKey("fuzz");
  const Bytes random(32, 1);
  const auto direction =
      in.choice & 8 ? restls::Direction::kClientToServer : restls::Direction::kServerToClient;
  restls::RecordAuth receive(key, random, direction);
  if (in.choice & 32) receive.UseExplicitNonce();
  Drain(restls::NewRecordConn(NewBufferedConn(in.wire), restls::RecordAuth(key, random, direction),
                              std::move(receive),
                              {*restls::Script::Parse(""), 15, (in.choice & 16) != 0}));
}

void Jls(const FuzzInput& in) {
  (void)tls::jls::ProvesMessage({"u", "p"}, in.bytes, tls::MessageType::kClientHello);
  (void)tls::jls::ProvesMessage({"u", "p"}, in.bytes, tls::MessageType::kServerHello);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {ShadowTLS, Mirror, Restls, Jls});
}

}  // namespace kestrune::test
