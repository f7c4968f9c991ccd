// What a stranger can send to the TLS disguises: a hello to read a name from, the records of each
// layer after its handshake, and the body of a mirror's enrolment request; and what a RESTLS peer
// sends inside its records, sealed here with the connection's key.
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

// The records of a RESTLS peer as the input describes them, sealed as the peer seals them: each is
// its command (two bytes), a byte whose low seven bits are its padding and whose top bit makes it
// the site's record in place of one of ours, and its data after its length byte.
Bytes PeerRecords(restls::RecordAuth seal, ByteView bytes) {
  Bytes records;
  ByteReader reader(bytes);
  while (!reader.empty()) {
    const uint16_t command = reader.U16().value_or(0);
    const uint8_t padding = reader.U8().value_or(0);
    const ByteView data = reader.Prefixed(1).value_or(ByteView());
    if (padding & 0x80) {
      ByteWriter site;
      site.U8(0x17).U8(3).U8(3).Prefixed(2, data);
      Append(records, site.view());
    } else {
      Append(records, seal.Seal(data, command, padding));
    }
  }
  return records;
}

// With 64 in the choice the input is what the peer sends in the clear, sealed here, so that the
// commands, the site's records among ours and the data reach the connection.
void Restls(const FuzzInput& in) {
  const restls::Key key = restls::DeriveKey("fuzz");
  const Bytes random(32, 1);
  const auto direction =
      in.choice & 8 ? restls::Direction::kClientToServer : restls::Direction::kServerToClient;
  const auto auth = [&] {
    restls::RecordAuth made(key, random, direction);
    if (in.choice & 32) made.UseExplicitNonce();
    return made;
  };
  const StreamPtr wire =
      in.choice & 64 ? std::make_shared<ScriptedStream>(PeerRecords(auth(), in.bytes)) : in.wire;
  Drain(restls::NewRecordConn(NewBufferedConn(wire), restls::RecordAuth(key, random, direction),
                              auth(), {*restls::Script::Parse(""), 15, (in.choice & 16) != 0}));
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
