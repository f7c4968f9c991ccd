// What a stranger can send to the TLS disguises: a hello to read a name from, the records of each
// layer after its handshake, and the body of a mirror's enrolment request; what a RESTLS peer and a
// ShadowTLS server send inside their records, sealed here with the connection's key; and what a
// ShadowTLS client and the site that our server shakes hands with send it, tagged or proved here as
// a client of ours would, or not.
#include <cstdio>
#include <cstdlib>

#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/shadowtls/client.h"
#include "core/Corvane/transport/shadowtls/record.h"
#include "core/Corvane/transport/shadowtls/server.h"
#include "core/Corvane/transport/tlsmirror/enrollment.h"
#include "core/runtime/pipe_deadline.h"
#include "core/wire/restls/record_conn.h"
#include "core/wire/tls/jls_proof.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

constexpr std::string_view kShadowPassword = "fuzz";
const Bytes kServerRandom(32, 7);

// A record of the version-3 server's, tagged as it tags them: the site's under the handshake's
// HMAC, their bodies masked first, and its own under the HMAC of its direction, which takes in the
// tag as well. A client tags its own records as the server does its own.
Bytes TaggedRecord(shadowtls::Hmac& hmac, Bytes body, bool site,
                   ByteView server_random = kServerRandom) {
  if (site) {
    const std::array<uint8_t, 32> mask = shadowtls::Kdf(kShadowPassword, server_random);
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

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "shadow-tls: %s\n", what);
  std::abort();
}

// The pieces in which the server's peers give their bytes are as small as the input says for this
// many reads, and then as large as the reader takes: a relay holds a buffer only while bytes are in
// flight, and under the sanitizers each that it took and freed again cost a run some 100 µs.
constexpr size_t kMostRelayedPieces = 512;

// The client's end of its connection to the server. It gives its hello, and the rest of its bytes
// only once the server has passed it the site's `flight`, since a client answers what it has read;
// then its end. A read gives at most `piece` bytes, and after a few hundred of them all that is
// left. It keeps what the server sends it.
class ClientEnd final : public PeerEnd<Stream> {
 public:
  ClientEnd(Bytes script, size_t hello, size_t flight, size_t piece)
      : script_(std::move(script)), hello_(hello), flight_(flight), piece_(piece) {}

  Result<size_t> Read(MutableBytes buffer) override {
    std::unique_lock lock(mutex_);
    if (at_ >= hello_) {
      TRY(deadline_.Wait(lock, changed_, [&] { return closed_ || received_.size() >= flight_; }));
    }
    if (closed_) return Fail(kErrClosed);
    if (at_ == script_.size()) return Fail(kErrEof);
    size_t count = std::min(buffer.size(), script_.size() - at_);
    if (at_ < hello_) count = std::min(count, hello_ - at_);
    if (reads_++ < kMostRelayedPieces) count = std::min(count, piece_);
    CopyBytes(buffer, ByteView(script_).subspan(at_, count));
    at_ += count;
    return count;
  }

  Status Write(ByteView bytes) override {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    Append(received_, bytes);
    if (received_.size() >= flight_) changed_.NotifyAll();
    return {};
  }

  Status CloseWrite() override { return {}; }
  void SetReadDeadline(TimePoint deadline) override {
    const std::lock_guard lock(mutex_);
    deadline_.Set(deadline, changed_);
  }
  NetAddr RemoteAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 2}; }

  Bytes received() {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  const Bytes script_;
  const size_t hello_;
  const size_t flight_;
  const size_t piece_;
  size_t at_ = 0;
  size_t reads_ = 0;
  Bytes received_;
  PipeDeadline deadline_;
};

// The site that the server shakes hands with: it gives its pieces, one a read at most, and then
// waits until the server closes it or ends its writing. A site with nothing to say hangs up at
// once. It keeps what the server sends it.
class SiteEnd final : public PeerEnd<Stream> {
 public:
  explicit SiteEnd(std::vector<Bytes> pieces) : pieces_(std::move(pieces)) {}

  Result<size_t> Read(MutableBytes buffer) override {
    std::unique_lock lock(mutex_);
    if (next_ == pieces_.size()) {
      changed_.Wait(lock, [&] { return closed_ || ended_ || pieces_.empty(); });
    }
    if (closed_) return Fail(kErrClosed);
    if (next_ == pieces_.size()) return Fail(kErrEof);
    const ByteView piece = ByteView(pieces_[next_]).subspan(at_);
    const size_t count = CopyBytes(buffer, piece.first(std::min(buffer.size(), piece.size())));
    at_ += count;
    if (at_ == pieces_[next_].size()) {
      ++next_;
      at_ = 0;
    }
    return count;
  }

  Status Write(ByteView bytes) override {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    Append(received_, bytes);
    return {};
  }

  Status CloseWrite() override {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.NotifyAll();
    return {};
  }
  NetAddr RemoteAddr() const override { return AddrPort{IpAddr::LoopbackV4(), 3}; }

  Bytes received() {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  const std::vector<Bytes> pieces_;
  size_t next_ = 0;
  size_t at_ = 0;
  bool ended_ = false;
  Bytes received_;
};

constexpr std::string_view kSiteAddress = "site.example:443";
constexpr std::string_view kNamedSite = "named.example";
constexpr std::string_view kNamedSiteAddress = "named.example:443";

// A ClientHello for `name`. The low two bits of the kind make its session id carry the tag of our
// user's password, that of another, ours with a bit flipped, or make it 16 bytes and untagged.
Bytes ClientHelloRecord(uint8_t kind, ByteView name, ByteView padding) {
  const size_t id_size = (kind & 3) == 3 ? 16 : 32;
  ByteWriter hello;
  hello.U8(shadowtls::kHandshake).U16(0x0301).Prefixed(2, [&] {
    hello.U8(1).Prefixed(3, [&] {
      hello.U16(0x0303).Put(Bytes(32, 5)).Prefixed(1, Bytes(id_size));
      hello.Prefixed(2, Bytes{0x13, 0x01}).Prefixed(1, Bytes{0});
      hello.Prefixed(2, [&] {
        hello.U16(0).Prefixed(2,
                              [&] { hello.Prefixed(2, [&] { hello.U8(0).Prefixed(2, name); }); });
        hello.U16(21).Prefixed(2, padding);
      });
    });
  });
  Bytes record = hello.Take();
  if (id_size == 32) {
    const std::string_view password = (kind & 3) == 1 ? "wrong" : kShadowPassword;
    (void)shadowtls::GenerateSessionId(password, ByteView(record).subspan(shadowtls::kHeaderSize),
                                       MutableBytes(record).subspan(44, 32));
  }
  if ((kind & 3) == 2) record[75] ^= 1;
  return record;
}

// What the server should make of the client's records after its hello: the bytes of them that the
// site gets, and those that the target reads, if the client is served at all.
struct ClientPart {
  Bytes wire;
  Bytes site;
  Bytes target;
  bool served = false;
};

// What the client knows of the handshake: version 3's tags, version 2's proofs (the sum of all
// that the site sent, and of all but its last piece) and whether each can be right.
struct ClientKeys {
  int version;
  bool relayed;  // version 3: the server did not take the hello, or the site's answer
  std::optional<shadowtls::Hmac> chain;
  Bytes current;
  Bytes last;
  bool has_current = false;
  bool has_last = false;
};

// The client's records as the input describes them. Each is a byte of kind and then its body, as
// for the server's records. With the low two bits 0 it is a record of ours, 1 the same with its
// tag or its proof wrong, and otherwise a record as it is, of the type in a byte before its body,
// which with 0x04 gives another version of TLS. A client of version 2 proves itself in each data
// record until one is taken, also once it has been relayed, with the sum of all the site sent, or
// with 0x08 of all but the last piece. With 0x20 the record is cut to as many bytes as the two
// after the kind say, modulo its size, and the client's bytes end there.
ClientPart ClientRecords(ByteReader& reader, ClientKeys keys) {
  enum Phase { kHandshake, kData, kEnded, kRelayed };
  Phase phase = keys.relayed ? kRelayed : kHandshake;
  int strikes = 0;
  ClientPart part;
  while (!reader.empty() && part.wire.size() < kMostRecords && phase != kEnded) {
    const uint8_t kind = reader.U8().value_or(0);
    const bool as_is = (kind & 3) >= 2;
    const bool right = (kind & 3) == 0;
    const uint8_t type = as_is ? reader.U8().value_or(0) : shadowtls::kApplicationData;
    const std::optional<uint16_t> cut =
        kind & 0x20 ? std::optional(reader.U16().value_or(0)) : std::nullopt;
    const Bytes body = kind & 0x10 ? Bytes(std::min(reader.U16().value_or(0), kMaxZeros))
                                   : ToBytes(reader.Prefixed(1).value_or(ByteView()));
    Bytes record;
    bool ours = false;  // a record that switches the server to the client's data
    bool passes = false;
    if (as_is) {
      ByteWriter written;
      written.U8(type).U16(kind & 4 ? 0x0301 : 0x0303).Prefixed(2, body);
      record = written.Take();
      passes = keys.version == 2 && type == shadowtls::kApplicationData;
    } else if (keys.version == 3) {
      // The server takes no record without data as the first of ours.
      shadowtls::Hmac unchained = *keys.chain;
      const bool chained = right && (phase != kHandshake || !body.empty());
      record = TaggedRecord(chained ? *keys.chain : unchained, body, false);
      if (!right) record[shadowtls::kHeaderSize] ^= 1;
      ours = chained;
      passes = right;
    } else {
      Bytes proved;
      if (phase != kData) {
        proved = kind & 8 ? keys.last : keys.current;
        ours = right && (kind & 8 ? keys.has_last : keys.has_current);
        if (!right) proved[0] ^= 1;
      }
      Append(proved, body);
      ByteWriter written;
      written.U8(shadowtls::kApplicationData).U16(0x0303).Prefixed(2, proved);
      record = written.Take();
      passes = true;
    }
    if (cut) record.resize(*cut % record.size());
    Append(part.wire, record);
    switch (phase) {
      case kRelayed:
        Append(part.site, record);
        break;
      case kHandshake:
        if (cut) {
          phase = kEnded;
        } else if (ours) {
          phase = kData;
          part.served = true;
          Append(part.target, body);
        } else {
          Append(part.site, record);
          if (keys.version == 2 && type == shadowtls::kApplicationData && ++strikes > 2) {
            phase = kRelayed;
          }
        }
        break;
      case kData:
        // Version 2's data has nothing to check, and a record cut short gives what came of it.
        if (cut && keys.version == 2 && passes && record.size() > shadowtls::kHeaderSize) {
          Append(part.target, ByteView(record).subspan(shadowtls::kHeaderSize));
        }
        if (cut || !passes) {
          phase = kEnded;
        } else {
          Append(part.target, ByteView(record).subspan(keys.version == 3 ? shadowtls::kHeaderSize +
                                                                               shadowtls::kTagSize
                                                                         : shadowtls::kHeaderSize));
        }
        break;
      case kEnded:
        break;
    }
    if (cut) break;
  }
  return part;
}

// Whole records, one after another.
std::vector<ByteView> SplitRecords(ByteView records) {
  std::vector<ByteView> split;
  while (records.size() >= shadowtls::kHeaderSize) {
    const size_t size = shadowtls::kHeaderSize + LoadBigEndian<uint16_t>(records.subspan(3));
    split.push_back(records.first(size));
    records = records.subspan(size);
  }
  return split;
}

// The pieces in which the site gives its records, none larger than the largest body of a record, so
// that version 2's server, which sums what the site sends a read at a time, writes each as it is to
// the client.
std::vector<Bytes> SitePieces(ByteView records, size_t piece) {
  std::vector<Bytes> pieces;
  while (!records.empty()) {
    const size_t size =
        std::min(records.size(), pieces.size() < kMostRelayedPieces ? piece : shadowtls::kMaxBody);
    pieces.push_back(ToBytes(records.first(size)));
    records = records.subspan(size);
  }
  return pieces;
}

// What the client gets of the site's records: the records as they are, or, once version 3's server
// has taken the client's hello and the site's ServerHello, its encrypted records masked and tagged.
Bytes Flight(std::span<const ByteView> records, bool proved, ByteView server_random) {
  Bytes flight;
  shadowtls::Hmac tagger = shadowtls::NewHmac(kShadowPassword);
  tagger.Update(server_random);
  for (size_t i = 0; i < records.size(); ++i) {
    if (!proved || i == 0 || records[i][0] != shadowtls::kApplicationData) {
      Append(flight, records[i]);
      continue;
    }
    Bytes masked = TaggedRecord(tagger, ToBytes(records[i].subspan(shadowtls::kHeaderSize)), true,
                                server_random);
    masked[1] = records[i][1];
    masked[2] = records[i][2];
    Append(flight, masked);
  }
  return flight;
}

// Version 2's proofs: the sum of all that the site sent, and of all but its last piece.
void Prove(ClientKeys& keys, std::span<const Bytes> pieces) {
  shadowtls::Hmac sum = shadowtls::NewHmac(kShadowPassword);
  keys.last = shadowtls::HmacPrefix(sum, 8);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i + 1 == pieces.size()) keys.last = shadowtls::HmacPrefix(sum, 8);
    sum.Update(pieces[i]);
  }
  keys.current = shadowtls::HmacPrefix(sum, 8);
  keys.has_current = !pieces.empty();
  keys.has_last = pieces.size() >= 2;
}

// Our server, of version 3 or with 8 in the choice 2, with 16 strict, and with 32 and 64 the modes
// of the wildcard SNI. The input gives, one byte each, the powers of two of the pieces in which the
// client's bytes come (modulo 17), the site's (modulo 15, so that version 2's server writes each
// piece as it is to the client) and the target's reads (modulo 17); then the kind of the client's
// hello, its name and its padding after their length bytes, the site's records, after two bytes of
// their length, and the client's records.
void ShadowServer(const FuzzInput& in) {
  log::SetLevel(log::LogLevel::kSilent);  // it warns of every stranger that it relays
  const int version = in.choice & 8 ? 2 : 3;
  const bool strict = (in.choice & 16) != 0;
  const int wildcard = ((in.choice >> 5) & 3) % 3;
  ByteReader reader(in.bytes);
  const size_t client_piece = size_t{1} << (reader.U8().value_or(0) % 17);
  const size_t site_piece = size_t{1} << (reader.U8().value_or(0) % 15);
  size_t read_piece = size_t{1} << (reader.U8().value_or(0) % 17);
  const uint8_t hello_kind = reader.U8().value_or(0);
  const ByteView name = reader.Prefixed(1).value_or(ByteView());
  const Bytes hello = ClientHelloRecord(hello_kind, name, reader.Prefixed(1).value_or(ByteView()));
  ByteReader site_reader(reader.Prefixed(2).value_or(ByteView()));
  const Bytes site_records = ShadowServerRecords(site_reader);

  std::vector<Bytes> pieces = SitePieces(site_records, site_piece);
  const std::vector<ByteView> records = SplitRecords(site_records);

  // The server takes the site's first record for its ServerHello if it holds a random. Version 3's
  // takes a hello without a name to choose the site by for a stranger's.
  const bool hello_right = (hello_kind & 3) == 0;
  const bool named = version == 2 || shadowtls::ExtractServerName(hello).has_value();
  const ByteView answer = records.empty() ? ByteView() : records[0];
  const bool server_hello = answer.size() >= 43 && answer[0] == shadowtls::kHandshake &&
                            answer[5] == 2 &&
                            !(strict && !shadowtls::IsServerHelloSupportTLS13(answer));
  const bool proved = version == 3 && hello_right && named && server_hello;
  const ByteView server_random = server_hello ? answer.subspan(11, 32) : ByteView(kServerRandom);
  const Bytes flight = Flight(records, proved, server_random);
  ClientKeys keys{.version = version, .relayed = version == 3 && !proved};
  if (version == 3) {
    keys.chain = shadowtls::NewHmac(kShadowPassword);
    keys.chain->Update(server_random);
    keys.chain->Update(AsBytes(std::string_view("C")));
  } else {
    Prove(keys, pieces);
  }
  ClientPart part = ClientRecords(reader, keys);
  // Version 3's server reads nothing of our client's records without a site to answer its hello.
  if (version == 3 && named && hello_right && pieces.empty()) part = {};

  Bytes script = hello;
  Append(script, part.wire);
  const auto client =
      std::make_shared<ClientEnd>(script, hello.size(), flight.size(), client_piece);
  const auto site = std::make_shared<SiteEnd>(std::move(pieces));
  std::optional<std::string> dialled;
  const shadowtls::DialFunc dial = [&](const Context&,
                                       std::string_view address) -> Result<StreamPtr> {
    Require(!dialled, "the site is dialled twice");
    dialled = address;
    return site;
  };
  const std::vector<shadowtls::User> users = {{"ann", "other"},
                                              {"bob", std::string(kShadowPassword)}};
  const auto config =
      shadowtls::NewServerConfig(
          version, std::string(kShadowPassword), users, {std::string(kSiteAddress), dial},
          {{std::string(kNamedSite), {std::string(kNamedSiteAddress), dial}}}, strict, wildcard)
          .value();
  const Result<StreamPtr> served = shadowtls::Server(Context(), client, config.get());

  Require(served.has_value() == part.served, "the server serves a stranger, or refuses our client");
  Require(dialled.has_value(), "the server leaves the site undialled");
  if (dialled && *dialled != kSiteAddress && *dialled != kNamedSiteAddress) {
    Require(version == 3 && (wildcard == 2 || (wildcard == 1 && hello_right)),
            "a stranger chooses the site");
  }
  if (dialled) {
    Bytes expected = hello;
    Append(expected, part.site);
    Require(site->received() == expected, "the site gets other than the client's records");
    const Bytes received = client->received();
    Require(received.size() >= flight.size() &&
                std::equal(flight.begin(), flight.end(), received.begin()),
            "the client gets other than the site's records");
  }
  if (!served) return;
  Require(shadowtls::UserFromConn(**served) ==
              (version == 3 ? std::optional<std::string>("bob") : std::nullopt),
          "the server names another user");
  Bytes target;
  Bytes buffer(kMostRecords);
  for (size_t reads = 0;; ++reads) {
    if (reads == kMostPieces) read_piece = buffer.size();
    const Result<size_t> read = (*served)->Read(MutableBytes(buffer).first(read_piece));
    if (!read) break;
    Append(target, ByteView(buffer).first(*read));
  }
  (*served)->Close();
  Require(target == part.target, "the target reads other than the client's data");
}

void ShadowTLS(const FuzzInput& in) {
  if (in.choice & 128) return ShadowServer(in);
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
