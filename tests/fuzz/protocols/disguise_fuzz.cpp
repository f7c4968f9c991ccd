// What a stranger can send to the TLS disguises: a hello to read a name from, the records of each
// layer after its handshake, and the body of a mirror's enrolment request; and what a RESTLS peer
// and a ShadowTLS server send inside their records, sealed here with the connection's key.
#include "core/Corvane/transport/shadowtls/client.h"
#include "core/Corvane/transport/shadowtls/record.h"
#include "core/Corvane/transport/shadowtls/server.h"
#include "core/Corvane/transport/tlsmirror/enrollment.h"
#include "core/wire/restls/record_conn.h"
#include "core/wire/tls/jls_proof.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

constexpr std::string_view kShadowPassword = "fuzz";
const Bytes kServerRandom(32, 7);

// A record of the version-3 server's, tagged as it tags them: the site's under the handshake's
// HMAC, their bodies masked first, and its own under the HMAC of its direction, which takes in the
// tag as well.
Bytes TaggedRecord(shadowtls::Hmac& hmac, Bytes body, bool site) {
  if (site) {
    const std::array<uint8_t, 32> mask = shadowtls::Kdf(kShadowPassword, kServerRandom);
    for (size_t i = 0; i < body.size(); ++i) body[i] ^= mask[i % mask.size()];
  }
  hmac.Update(body);
  const Bytes tag = shadowtls::HmacPrefix(hmac, shadowtls::kTagSize);
  if (!site) hmac.Update(tag);
  ByteWriter record;
  record.U8(shadowtls::kApplicationData).U16(0x0303).Prefixed(2, [&] {
    record.Put(tag).Put(body);
  });
  return record.Take();
}

// As many as a record holds, with the room for a tag or a ServerHello's other fields.
constexpr uint16_t kMaxZeros = 0xff00;
// Records beyond this many bytes are left out: a few of the largest, past what the client reads
// ahead, and not the megabytes of some inputs, which would cost seconds a run.
constexpr size_t kMostRecords = 256 * 1024;
constexpr size_t kMostPieces = 4096;

// The server's records as the input describes them. Each is a byte of kind and then its body,
// after a length byte, or with 0x10 in the kind as many zeros as the two bytes after it say.
// The low two bits of the kind choose a ServerHello, whose body is more of its extensions and
// which with 0x04 leaves out TLS 1.3; a record of the site's, tagged under the handshake's HMAC; a
// data record of the server's; or, as it is, a record of the type in a byte before its body. With
// 0x04 a tag is wrong, and with 0x08 the header gives another version of TLS.
Bytes ShadowServerRecords(ByteReader& reader) {
  shadowtls::Hmac site = shadowtls::NewHmac(kShadowPassword);
  site.Update(kServerRandom);
  shadowtls::Hmac data = site;
  data.Update(AsBytes(std::string_view("S")));
  Bytes records;
  while (!reader.empty() && records.size() < kMostRecords) {
    const uint8_t kind = reader.U8().value_or(0);
    const uint8_t type = (kind & 3) == 3 ? reader.U8().value_or(0) : 0;
    const Bytes body = kind & 0x10 ? Bytes(std::min(reader.U16().value_or(0), kMaxZeros))
                                   : ToBytes(reader.Prefixed(1).value_or(ByteView()));
    Bytes record;
    if ((kind & 3) == 0) {
      ByteWriter hello;
      hello.U8(shadowtls::kHandshake).U16(0x0303).Prefixed(2, [&] {
        hello.U8(2).Prefixed(3, [&] {
          hello.U16(0x0303).Put(kServerRandom).Prefixed(1, Bytes(32, 9)).U16(0x1301).U8(0);
          hello.Prefixed(2, [&] {
            if (!(kind & 4)) hello.U16(0x002b).U16(2).U16(0x0304);
            hello.Put(body);
          });
        });
      });
      record = hello.Take();
    } else if ((kind & 3) == 3) {
      ByteWriter as_is;
      as_is.U8(type).U16(0x0303).Prefixed(2, body);
      record = as_is.Take();
    } else {
      record = TaggedRecord((kind & 3) == 1 ? site : data, body, (kind & 3) == 1);
      if (kind & 4) record[shadowtls::kHeaderSize] ^= 1;
    }
    if (kind & 8) record[2] = 1;
    Append(records, record);
  }
  return records;
}

// A client of version 3 after a handshake that only reads as many records as the input's first
// byte says, through the layer that checks and unmasks the site's; then its data, read in pieces
// of two to the power of the second byte, modulo 17, from one byte to 64 KiB, and after a few
// thousand of them all at once: reads of one byte at a time through the largest records would cost
// a run most of its time. With 0x40 in the choice the client is strict.
void ShadowClient(const FuzzInput& in) {
  ByteReader reader(in.bytes);
  const uint8_t handshake_records = reader.U8().value_or(0) & 7;
  size_t piece = size_t{1} << (reader.U8().value_or(0) % 17);
  const auto handshake = [&](const Context&, StreamPtr conn,
                             shadowtls::SessionIdGenerator generator) -> Status {
    Bytes hello(100);
    TRY(generator(hello, MutableBytes(hello).subspan(39, 32)));
    Bytes record(shadowtls::kHeaderSize + 0xffff);
    for (uint8_t read = 0; read < handshake_records; ++read) TRY(conn->Read(record));
    return {};
  };
  const shadowtls::Client client =
      shadowtls::Client::New(3, std::string(kShadowPassword), (in.choice & 64) != 0, handshake)
          .value();
  const auto wire = std::make_shared<ScriptedStream>(ShadowServerRecords(reader));
  const Result<StreamPtr> conn = client.DialContextConn(Context(), wire);
  if (!conn) return;
  Bytes buffer(kMostRecords);
  for (size_t reads = 0; (*conn)->Read(MutableBytes(buffer).first(piece)); ++reads) {
    if (reads == kMostPieces) piece = buffer.size();
  }
}

void ShadowTLS(const FuzzInput& in) {
  if (in.choice & 32) return ShadowClient(in);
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
