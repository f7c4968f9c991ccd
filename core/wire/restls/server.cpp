#include "core/runtime/channel.h"
#include "core/runtime/task_group.h"
#include "core/wire/restls/auth.h"
#include "core/wire/restls/record_conn.h"
#include "core/wire/restls/restls.h"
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

// The hello of a client that may be ours: one record, a 32-byte session id, TLS 1.3 offered.
std::optional<tls::ClientHello> HelloOf(ByteView record) {
  if (record.size() < 5 || record[0] != kHandshake || record[1] != 3 || record[2] != 1) {
    return std::nullopt;
  }
  Result<tls::ClientHello> hello = tls::ClientHello::Parse(record.subspan(5));
  if (!hello || hello->session_id.size() != 32 || !hello->OffersTls13()) return std::nullopt;
  return std::move(*hello);
}

// The server random of a TLS 1.3 ServerHello that is no request to retry.
std::optional<Bytes> RandomOf(ByteView record) {
  if (record.size() < 5 || record[0] != kHandshake) return std::nullopt;
  const Result<tls::ServerHello> hello = tls::ServerHello::Parse(record.subspan(5));
  if (!hello || hello->IsRetryRequest()) return std::nullopt;
  const Result<uint16_t> version = hello->Version();
  if (!version || *version != tls::kVersionTls13) return std::nullopt;
  return Bytes(hello->random.begin(), hello->random.end());
}

// The site's records on their way to the client, with our proof in the first encrypted one.
class SiteToClient {
 public:
  SiteToClient(BufferedConn& site, Stream& client, std::array<uint8_t, 16> proof)
      : site_(site), client_(client), proof_(proof) {}

  Status Run() {
    bool proved = false;
    while (true) {
      Bytes record = TRY(TakeRecord(site_));
      if (record[0] == kApplicationData && !proved && record.size() >= 5 + proof_.size()) {
        for (size_t i = 0; i < proof_.size(); ++i) record[5 + i] ^= proof_[i];
        proved = true;
      }
      TRY(client_.Write(record));
      if (counting_) ++relayed_;
    }
  }
  // From now on the records are counted: the client counts them too.
  void StartCounting() { counting_ = true; }
  uint64_t relayed() const { return relayed_; }

 private:
  BufferedConn& site_;
  Stream& client_;
  const std::array<uint8_t, 16> proof_;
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

  const Bytes first = TRY(TakeRecord(*client));
  TRY(site->Write(first));
  const std::optional<tls::ClientHello> hello = HelloOf(first);
  if (!hello) return relay();
  const Bytes answer = TRY(TakeRecord(*site));
  TRY(client->Write(answer));
  const std::optional<Bytes> random = RandomOf(answer);
  if (!random ||
      AsText(ByteView(hello->session_id).first(16)) != AsText(SessionIdTag(key, *hello))) {
    return relay();
  }

  SiteToClient from_site(*site, *client, ServerProof(key, *random));
  Channel<Status> ended(1);
  TaskGroup tasks;
  if (!tasks.Spawn([&] { (void)ended.TrySend(from_site.Run()); })) return Fail(kErrOutOfMemory);
  const auto stop_site = [&] {
    site->SetReadDeadline(kExpired);
    tasks.Wait();
    site->SetReadDeadline(kNoDeadline);
  };

  // The client's CCS, its Finished, and then its first record of ours.
  Bytes finished;
  while (true) {
    const Result<MutableBytes> peeked = tls::PeekRecord(*client);
    if (!peeked) {
      stop_site();
      return Fail(peeked.error());
    }
    const ByteView record = *peeked;
    const bool well_formed =
        record[0] >= 0x14 && record[0] <= 0x18 && record[1] == 3 && record[2] == 3;
    if (record[0] == kApplicationData && !finished.empty()) {
      RecordAuth check(key, *random, Direction::kClientToServer);
      check.MixIntoFirst(finished);
      if (check.Open(record)) break;
    }
    if (!well_formed) break;
    if (record[0] == kApplicationData && finished.empty()) {
      finished.assign(record.begin(), record.end());
      from_site.StartCounting();
    } else if (record[0] == kApplicationData ||
               (record[0] == kChangeCipherSpec && AsText(record) != kClientChangeCipherSpec)) {
      break;
    }
    const Bytes forwarded = TRY(TakeRecord(*client));
    TRY(site->Write(forwarded));
  }

  RecordAuth check(key, *random, Direction::kClientToServer);
  check.MixIntoFirst(finished);
  const Result<MutableBytes> candidate = tls::PeekRecord(*client);
  if (finished.empty() || !candidate || !check.Open(*candidate)) {
    stop_site();
    return relay();
  }
  // Ours: the site has done its part.
  site->Close();
  tasks.Wait();
  client->SetDeadline(kNoDeadline);
  RecordAuth send(key, *random, Direction::kServerToClient);
  for (uint64_t i = 0; i < from_site.relayed(); ++i) send.Skip();
  RecordAuth receive(key, *random, Direction::kClientToServer);
  receive.MixIntoFirst(finished);
  return Admission{NewRecordConn(client, std::move(send), std::move(receive),
                                 {options.script, options.min_record_len, false}),
                   nullptr, nullptr};
}

}  // namespace kestrune::restls
