#include "core/Corvane/transport/ssr/tls12_ticket.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/ntp/ntp.h"
#include "core/runtime/sync.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/framing/framed_stream.h"
#include "platform/random.h"

namespace kestrune::ssr {
namespace {

using platform::RandomBelow;

// The server's flight must be whole within this many bytes.
constexpr size_t kMaxFlight = 32768;
constexpr size_t kMinFlight = 76;
constexpr size_t kMaxRecord = 65535;
constexpr size_t kMacSize = 10;

Bytes Hex(std::string_view text) { return HexDecode(text).value(); }

class Tls12Ticket final : public Obfs, public std::enable_shared_from_this<Tls12Ticket> {
 public:
  Tls12Ticket(const ObfsBase& base, std::vector<std::string> hosts)
      : hosts_(std::move(hosts)), client_id_(platform::RandomArray<32>()) {
    mac_key_ = ToBytes(base.key);
    Append(mac_key_, client_id_);
  }

  StreamPtr StreamConn(StreamPtr conn) const override;
  int Overhead() const override { return 5; }

  // The first bytes of HMAC-SHA1 under the proxy's key and client id.
  Bytes Mac(ByteView data) const {
    Bytes mac = crypto::Hmac(crypto::Hash::kSha1, mac_key_, {data});
    mac.resize(kMacSize);
    return mac;
  }

  Bytes ClientHello() const {
    ByteWriter random;
    random.U32(static_cast<uint32_t>(ntp::UnixSeconds())).Put(platform::RandomArray<18>());
    random.Put(Mac(random.view()));
    const std::string& host = hosts_[RandomBelow(hosts_.size())];

    ByteWriter out;
    out.U8(0x16).U16(0x0301).Prefixed(2, [&] {
      out.U8(0x01).Prefixed(3, [&] {
        out.U16(0x0303).Put(random.view()).Prefixed(1, client_id_);
        out.Prefixed(2, Hex("c02bc02fcca9cca8cc14cc13c00ac014c009c013009c0035002f000a"));
        out.U8(1).U8(0);
        out.Prefixed(2, [&] {
          out.Put(Hex("ff01000100"));
          out.U16(0x0000).Prefixed(
              2, [&] { out.Prefixed(2, [&] { out.U8(0).Prefixed(2, AsBytes(host)); }); });
          out.Put(Hex("00170000"));
          out.U16(0x0023).Prefixed(2, platform::RandomBytes(16 * (8 + RandomBelow(17))));
          out.Put(
              Hex("000d00160014060106030501050304010403030103030201020300050005010000000000120000"
                  "75500000000b00020100000a0006000400170018"));
        });
      });
    });
    return out.Take();
  }

 private:
  const std::vector<std::string> hosts_;
  const std::array<uint8_t, 32> client_id_;
  Bytes mac_key_;
};

enum class Stage { kFresh, kHelloSent, kEstablished };

void AddRecords(ByteWriter& out, ByteView data, bool random_sizes) {
  while (!data.empty()) {
    size_t size = std::min(data.size(), kMaxRecord);
    if (random_sizes) {
      size = data.size() > 2048 ? std::min(data.size(), 100 + RandomBelow(4096)) : data.size();
    }
    out.U8(0x17).U16(0x0303).Prefixed(2, data.first(size));
    data = data.subspan(size);
  }
}

class Tls12TicketConn final : public FramedStream {
 public:
  Tls12TicketConn(StreamPtr conn, std::shared_ptr<const Tls12Ticket> obfs)
      : FramedStream(std::move(conn)), obfs_(std::move(obfs)) {}

  Status Write(ByteView bytes) override {
    const std::lock_guard lock(mutex_);
    if (stage_ == Stage::kEstablished) {
      ByteWriter records;
      AddRecords(records, bytes, true);
      return inner_->Write(records.view());
    }
    // Held back until the server's flight has passed its check.
    AddRecords(held_, bytes, false);
    if (stage_ == Stage::kHelloSent) return {};
    stage_ = Stage::kHelloSent;
    return inner_->Write(obfs_->ClientHello());
  }

  // While records are held back, the end waits behind them, for the server's flight.
  Status CloseWrite() override {
    const std::lock_guard lock(mutex_);
    if (stage_ != Stage::kHelloSent) return inner_->CloseWrite();
    close_write_ = true;
    return {};
  }
  // The records end with no alert of their own: a stream that broke lets the peer know so through
  // the connection beneath.
  void Abort() override { inner_->Abort(); }

 private:
  Result<size_t> NextFrame(MutableBytes) override {
    if (stage_ != Stage::kEstablished) return ReadFlight();
    const ByteView header = TRY(Need(5));
    if (header[0] != 0x17 || header[1] != 0x03 || header[2] != 0x03) {
      return Fail("tls1.2_ticket_auth incorrect magic number");
    }
    Expect(5, LoadBigEndian<uint16_t>(header.subspan(3)));
    return 0;
  }

  // Takes the server's records until the MAC at the end of the last covers them all.
  Result<size_t> ReadFlight() {
    while (true) {
      const Result<MutableBytes> header = Need(scanned_ + 5);
      if (!header) return Fail(Short(header.error()));
      const size_t end = scanned_ + 5 + LoadBigEndian<uint16_t>(header->subspan(scanned_ + 3));
      if (end > kMaxFlight) return Fail("tls1.2_ticket_auth hmac verifying failed");
      const Result<MutableBytes> flight = Need(end);
      if (!flight) return Fail(Short(flight.error()));
      // The server's random, behind the record, handshake and version headers.
      if (!random_checked_ && end >= 43) {
        if (!crypto::ConstantTimeEqual(obfs_->Mac(flight->subspan(11, 22)),
                                       flight->subspan(33, kMacSize))) {
          return Fail("tls1.2_ticket_auth hmac verifying failed");
        }
        random_checked_ = true;
      }
      if (end >= kMinFlight &&
          crypto::ConstantTimeEqual(obfs_->Mac(flight->first(end - kMacSize)),
                                    flight->subspan(end - kMacSize, kMacSize))) {
        Expect(end);
        TRY(SendFinished());
        return 0;
      }
      scanned_ = end;
    }
  }

  Error Short(const Error& error) const {
    if (!error.Is(kErrEof) && !error.Is(kErrUnexpectedEof)) return error;
    if (inner_->Buffered() < kMinFlight) return Error("tls1.2_ticket_auth too short data");
    return error;
  }

  Status SendFinished() {
    const std::lock_guard lock(mutex_);
    ByteWriter flight;
    flight.Put(Hex("1403030001011603030020")).Put(platform::RandomArray<22>());
    flight.Put(obfs_->Mac(flight.view()));
    flight.Put(held_.view());
    held_ = ByteWriter();
    stage_ = Stage::kEstablished;
    TRY(inner_->Write(flight.view()));
    return close_write_ ? inner_->CloseWrite() : Status();
  }

  const std::shared_ptr<const Tls12Ticket> obfs_;
  Mutex mutex_;  // the read that checks the flight writes too
  std::atomic<Stage> stage_ = Stage::kFresh;
  ByteWriter held_;
  bool close_write_ = false;  // asked for while records were held back
  size_t scanned_ = 0;        // the records of the flight looked at so far
  bool random_checked_ = false;
};

StreamPtr Tls12Ticket::StreamConn(StreamPtr conn) const {
  return std::make_shared<Tls12TicketConn>(std::move(conn), shared_from_this());
}

}  // namespace

Result<ObfsPtr> NewTls12Ticket(const ObfsBase& base) {
  std::string_view names = base.param.empty() ? std::string_view(base.host) : base.param;
  // An address is not a name to send.
  if (!names.empty() && names.back() >= '0' && names.back() <= '9') names = {};
  std::vector<std::string> hosts;
  for (const std::string_view host : Split(names, ",")) {
    if (host.size() > 255) return Fail("tls1.2_ticket_auth host too long: {}", host);
    hosts.emplace_back(host);
  }
  if (hosts.empty()) hosts.emplace_back();
  return std::make_shared<Tls12Ticket>(base, std::move(hosts));
}

}  // namespace kestrune::ssr
