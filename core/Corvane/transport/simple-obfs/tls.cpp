#include "base/encoding.h"
#include "core/Corvane/ntp/ntp.h"
#include "core/Corvane/transport/simple-obfs/obfs.h"
#include "core/wire/framing/framed_stream.h"
#include "platform/random.h"

namespace kestrune::obfs {
namespace {

constexpr size_t kMaxRecord = 16384;

// How many bytes stand before the length of a payload. Nothing in them is checked.
constexpr size_t kRecordLead = 3;
constexpr size_t kClientHelloLead = 140;
constexpr size_t kServerHelloLead = 105;
// After the session ticket come the server name, behind such a lead, and extensions of a fixed
// size.
constexpr size_t kServerNameLead = 7;
constexpr size_t kFixedExtensionsSize = 66;

Bytes Hex(std::string_view text) { return HexDecode(text).value(); }

void PutRandomAndSessionId(ByteWriter& out) {
  out.U32(ntp::UnixSeconds()).Put(platform::RandomArray<28>());
  out.Prefixed(1, platform::RandomArray<32>());
}

void PutClientHello(ByteWriter& out, ByteView payload, std::string_view server_name) {
  out.U8(0x16).U16(0x0301).Prefixed(2, [&] {
    out.U8(1).Prefixed(3, [&] {
      PutRandomAndSessionId(out.U16(0x0303));
      out.Prefixed(2, Hex("c02cc030009fcca9cca8ccaac02bc02f009ec024c028006bc023c027"
                          "0067c00ac0140039c009c0130033009d009c003d003c0035002f00ff"));
      out.U16(0x0100).Prefixed(2, [&] {
        out.U16(0x0023).Prefixed(2, payload);  // as the session ticket
        out.U16(0x0000).U16(server_name.size() + 5).U16(server_name.size() + 3);
        out.U8(0).Prefixed(2, AsBytes(server_name));
        out.Put(
            Hex("000b000403010002"              // point formats
                "000a000a0008001d001700190018"  // groups
                "000d0020001e060106020603050105020503040104020403030103020303020102020203"
                "0016000000170000"));  // encrypt-then-MAC, extended master secret
      });
    });
  });
}

void PutServerHello(ByteWriter& out, ByteView payload) {
  PutRandomAndSessionId(out.Put(Hex("160301005b020000570303")));
  out.Put(
      Hex("cca8000000"                      // suite, compression, and a length that peers omit
          "ff0100010000170000000b00020100"  // extensions
          "140303000101"                    // ChangeCipherSpec
          "160303"));                       // in the place of Finished
  out.Prefixed(2, payload);
}

class TlsObfs final : public FramedStream {
 public:
  // A client has a server name.
  TlsObfs(StreamPtr conn, std::optional<std::string> server_name)
      : FramedStream(std::move(conn)), server_name_(std::move(server_name)) {}

  Status Write(ByteView bytes) override {
    Buffer records(bytes.size() + 1024);
    records.Truncate(0);
    while (!bytes.empty()) {
      const ByteView payload = bytes.first(std::min(bytes.size(), kMaxRecord));
      bytes = bytes.subspan(payload.size());
      ByteWriter out;
      if (std::exchange(greeted_, true)) {
        records.Append(out.U8(0x17).U16(0x0303).U16(payload.size()).view());
        records.Append(payload);
        continue;
      }
      server_name_ ? PutClientHello(out, payload, *server_name_) : PutServerHello(out, payload);
      records.Append(out.view());
    }
    return inner_->Write(records);
  }
  // The records say nothing of the stream's end, which the connection beneath tells.
  void Abort() override { inner_->Abort(); }

 private:
  Result<size_t> NextFrame(MutableBytes) override {
    const bool at_server_name = !server_name_ && frames_read_ == 1;
    const size_t lead = at_server_name     ? kServerNameLead
                        : frames_read_ > 0 ? kRecordLead
                        : server_name_     ? kServerHelloLead
                                           : kClientHelloLead;
    const size_t length = LoadBigEndian<uint16_t>(TRY(Need(lead + 2)).subspan(lead));
    ++frames_read_;
    if (at_server_name) {
      Expect(lead + 2, 0, length + kFixedExtensionsSize);
    } else {
      Expect(lead + 2, length);
    }
    return 0;
  }

  const std::optional<std::string> server_name_;
  uint64_t frames_read_ = 0;
  bool greeted_ = false;
};

}  // namespace

StreamPtr NewTLSObfs(StreamPtr conn, std::string server_name) {
  // No name is longer, and the hello's lengths must not overflow.
  server_name.resize(std::min<size_t>(server_name.size(), 255));
  return std::make_shared<TlsObfs>(std::move(conn), std::move(server_name));
}

StreamPtr NewTLSObfsServer(StreamPtr conn) {
  return std::make_shared<TlsObfs>(std::move(conn), std::nullopt);
}

}  // namespace kestrune::obfs
