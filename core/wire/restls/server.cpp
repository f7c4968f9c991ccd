#include <algorithm>

#include "core/runtime/channel.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/secret.h"
#include "core/wire/restls/auth.h"
#include "core/wire/restls/record_conn.h"
#include "core/wire/restls/restls.h"
#include "core/wire/tls/extensions.h"
#include "core/wire/tls/record_channel.h"

namespace kestrune::restls {
namespace {

constexpr uint8_t kChangeCipherSpec = 0x14;
constexpr uint8_t kHandshake = 0x16;
constexpr uint8_t kApplicationData = 0x17;
constexpr std::string_view kClientChangeCipherSpec("\x14\x03\x03\x00\x01\x01", 6);

Result<Bytes> TakeRecord(BufferedConn& conn) {
  const MutableBytes record = TRY(tls::PeekRecord(conn));
  Bytes copy(record.begin(), record.end());
  conn.Discard(record.size());
  return copy;
}

// The next record of the client, or none when what comes is no TLS record at all, which is a
// stranger's to pass on to the site as it is.
Result<std::optional<MutableBytes>> PeekClientRecord(BufferedConn& client) {
  const ByteView header = TRY(client.Peek(tls::kRecordHeaderSize));
  if (!tls::RecordSize(header)) return std::nullopt;
  return TRY(tls::PeekRecord(client));
}

// The hello of a client that may be ours: one record, a 32-byte session id, TLS 1.3 offered.
std::optional<tls::ClientHello> HelloOf(ByteView record) {
  if (record.size() < 5 || record[0] != kHandshake || record[1] != 3 || record[2] != 1) {
    return std::nullopt;
  }
  Result<tls::ClientHello> hello = tls::ClientHello::Parse(record.subspan(5));
  if (!hello || hello->session_id.size() != 32 || !hello->OffersTls13()) return std::nullopt;
  return std::move(*hello);
}

// What the site's ServerHello chose, unless it is a request to retry.
struct Answer {
  Bytes random;
  uint16_t version = 0;
  uint16_t suite = 0;
};

std::optional<Answer> AnswerOf(ByteView message) {
  const Result<tls::ServerHello> hello = tls::ServerHello::Parse(message);
  if (!hello || hello->IsRetryRequest()) return std::nullopt;
  const Result<uint16_t> version = hello->Version();
  if (!version) return std::nullopt;
  return Answer{Bytes(hello->random.begin(), hello->random.end()), *version, hello->suite};
}

// The first handshake message of a record, if it holds one whole.
ByteView FirstMessage(ByteView record) {
  if (record.size() < 9 || record[0] != kHandshake) return {};
  const size_t size = 4 + (size_t{record[6]} << 16 | size_t{record[7]} << 8 | record[8]);
  return record.size() - 5 < size ? ByteView() : record.subspan(5, size);
}

// TLS 1.2: the rest of the site's first flight, passed on up to its ServerHelloDone. Gives the
// curve that its key exchange named, or none when the flight is not a full handshake's.
Result<std::optional<uint16_t>> PassServerFlight(BufferedConn& site, Stream& client,
                                                 ByteView first_record) {
  constexpr uint8_t kServerKeyExchange = 12;
  constexpr uint8_t kServerHelloDone = 14;
  constexpr size_t kMaxFlight = 256 * 1024;
  Bytes flight(first_record.begin() + 5, first_record.end());
  std::optional<uint16_t> group;
  size_t at = 0;
  while (true) {
    while (flight.size() - at >= 4) {
      const ByteView header = ByteView(flight).subspan(at, 4);
      const size_t size = size_t{header[1]} << 16 | size_t{header[2]} << 8 | header[3];
      if (flight.size() - at - 4 < size) break;
      const ByteView body = ByteView(flight).subspan(at + 4, size);
      if (header[0] == kServerKeyExchange && body.size() >= 3 && body[0] == 3) {
        group = LoadBigEndian<uint16_t>(body.subspan(1));
      }
      if (header[0] == kServerHelloDone) return group;
      at += 4 + size;
    }
    if (flight.size() > kMaxFlight) return std::nullopt;
    const Bytes record = TRY(TakeRecord(site));
    TRY(client.Write(record));
    if (record[0] != kHandshake) return std::nullopt;
    flight.insert(flight.end(), record.begin() + 5, record.end());
  }
}

// The site's records on their way to the client, with our proof in the first encrypted one.
// In TLS 1.3 that is the first application data, in TLS 1.2 the Finished after the site's CCS.
class SiteToClient {
 public:
  SiteToClient(BufferedConn& site, Stream& client, std::array<uint8_t, 16> proof,
               const Answer& answer)
      : site_(site),
        client_(client),
        proof_(proof),
        tls12_(answer.version == tls::kVersionTls12),
        gcm_(IsTls12Gcm(answer.suite)) {}

  Status Run() {
    bool proved = false;
    bool after_change = false;
    while (true) {
      Bytes record = TRY(TakeRecord(site_));
      const bool proves = !proved && (tls12_ ? after_change && record[0] == kHandshake
                                             : record[0] == kApplicationData);
      after_change = record[0] == kChangeCipherSpec;
      const bool zero_nonce =
          gcm_ && record.size() >= 13 &&
          std::all_of(record.begin() + 5, record.begin() + 13, [](uint8_t b) { return b == 0; });
      const size_t start = zero_nonce ? 13 : 5;
      if (proves && record.size() >= start + proof_.size()) {
        for (size_t i = 0; i < proof_.size(); ++i) record[start + i] ^= proof_[i];
        proved = true;
        parrots_nonce_ = zero_nonce;
      }
      TRY(client_.Write(record));
      if (counting_) ++relayed_;
      if (proved && tls12_) counting_ = true;
    }
  }
  // Whether our records to the client carry an explicit nonce, as the site's did.
  bool parrots_nonce() const { return parrots_nonce_; }
  // From now on the records are counted: the client counts them too.
  void StartCounting() { counting_ = true; }
  uint64_t relayed() const { return relayed_; }

 private:
  BufferedConn& site_;
  Stream& client_;
  const std::array<uint8_t, 16> proof_;
  const bool tls12_;
  const bool gcm_;
  std::atomic<bool> parrots_nonce_ = false;
  std::atomic<bool> counting_ = false;
  std::atomic<uint64_t> relayed_ = 0;
};

}  // namespace

Result<Admission> Server(const Context& ctx, StreamPtr stream, const ServerOptions& options) {
  const Key key = DeriveKey(options.password);
  const BufferedConnPtr client = NewBufferedConn(std::move(stream));
  const BufferedConnPtr site = NewBufferedConn(TRY(options.dial(ctx)));
  const Admission stranger{nullptr, client, site};
  client->SetDeadline(ctx.deadline());
  site->SetDeadline(ctx.deadline());
  const CancelHook hook(ctx, [&] {
    client->SetDeadline(kExpired);
    site->SetDeadline(kExpired);
  });
  const auto relay = [&] {
    client->SetDeadline(kNoDeadline);
    site->SetDeadline(kNoDeadline);
    return stranger;
  };

  // Nothing of what a stranger sent has gone to the site yet, and all of it is still buffered.
  if (TRY(client->Peek(1))[0] != kHandshake || !TRY(PeekClientRecord(*client))) return relay();
  const Bytes first = TRY(TakeRecord(*client));
  TRY(site->Write(first));
  const std::optional<tls::ClientHello> hello = HelloOf(first);
  if (!hello) return relay();
  const Bytes answer_record = TRY(TakeRecord(*site));
  TRY(client->Write(answer_record));
  const std::optional<Answer> answer = AnswerOf(FirstMessage(answer_record));
  if (!answer) return relay();
  const ByteView random = answer->random;
  const bool tls12 = answer->version == tls::kVersionTls12;
  if (tls12) {
    // The key that the client will send for the site's curve must be the one in its session id.
    const std::optional<uint16_t> group = TRY(PassServerFlight(*site, *client, answer_record));
    if (!group) return relay();
    const std::optional<MutableBytes> exchange = TRY(PeekClientRecord(*client));
    if (!exchange) return relay();
    constexpr uint8_t kClientKeyExchange = 16;
    const ByteView record = *exchange;
    const Bytes* ticket = hello->extensions.Find(tls::extension::kSessionTicket);
    const bool ours = record.size() >= 10 && record[0] == kHandshake && record[1] == 3 &&
                      record[2] == 3 && FirstMessage(record).size() == record.size() - 5 &&
                      record[5] == kClientKeyExchange && record[9] == record.size() - 10 &&
                      HasCurveTag(key, hello->session_id, {*group, record.subspan(10)},
                                  ticket != nullptr && !ticket->empty());
    if (!ours) return relay();
    TRY(site->Write(TRY(TakeRecord(*client))));
  } else if (answer->version != tls::kVersionTls13 ||
             !crypto::ConstantTimeEqual(ByteView(hello->session_id).first(16),
                                        SessionIdTag(key, *hello))) {
    return relay();
  }

  SiteToClient from_site(*site, *client, ServerProof(key, random), *answer);
  Channel<Status> ended(1);
  TaskGroup tasks;
  if (!tasks.Spawn([&] { (void)ended.TrySend(from_site.Run()); })) return Fail(kErrOutOfMemory);
  const auto stop_site = [&] {
    site->SetReadDeadline(kExpired);
    tasks.Wait();
    site->SetReadDeadline(kNoDeadline);
  };
  const auto first_check = [&](const Bytes& finished) {
    RecordAuth check(key, random, Direction::kClientToServer);
    check.MixIntoFirst(finished);
    if (tls12 && IsTls12Gcm(answer->suite)) check.UseExplicitNonce();
    return check;
  };

  // The client's CCS and its Finished, which TLS 1.3 sends as application data, and then its
  // first record of ours.
  Bytes finished;
  bool finished_seen = false;
  while (true) {
    const Result<std::optional<MutableBytes>> peeked = PeekClientRecord(*client);
    if (!peeked || !*peeked) {
      stop_site();
      if (!peeked) return Fail(peeked.error());
      return relay();
    }
    const ByteView record = **peeked;
    const bool well_formed =
        record[0] >= 0x14 && record[0] <= 0x18 && record[1] == 3 && record[2] == 3;
    if (record[0] == kApplicationData && finished_seen && first_check(finished).Open(record)) break;
    if (!well_formed) break;
    const uint8_t finished_type = tls12 ? kHandshake : kApplicationData;
    if (record[0] == finished_type && !finished_seen) {
      finished_seen = true;
      if (!tls12) finished.assign(record.begin(), record.end());
      if (!tls12) from_site.StartCounting();
    } else if (record[0] == kApplicationData || (tls12 && record[0] == kHandshake) ||
               (record[0] == kChangeCipherSpec && AsText(record) != kClientChangeCipherSpec)) {
      break;
    }
    Result<Bytes> forwarded = TakeRecord(*client);
    if (forwarded) {
      if (const Status sent = site->Write(*forwarded); !sent) forwarded = Fail(sent.error());
    }
    if (!forwarded) {
      stop_site();
      return Fail(forwarded.error());
    }
  }

  const Result<MutableBytes> candidate = tls::PeekRecord(*client);
  if (!finished_seen || !candidate || !first_check(finished).Open(*candidate)) {
    stop_site();
    return relay();
  }
  // Ours: the site has done its part.
  site->Close();
  tasks.Wait();
  client->SetDeadline(kNoDeadline);
  RecordAuth send(key, random, Direction::kServerToClient);
  for (uint64_t i = 0; i < from_site.relayed(); ++i) send.Skip();
  if (from_site.parrots_nonce()) send.UseExplicitNonce();
  RecordAuth receive = first_check(finished);
  return Admission{NewRecordConn(client, std::move(send), std::move(receive),
                                 {options.script, options.min_record_len, false}),
                   nullptr, nullptr};
}

}  // namespace kestrune::restls
