#include "core/Corvane/transport/sudoku/uot.h"

#include "base/text.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/transport/sudoku/address.h"
#include "core/wire/framing/packets_over_stream.h"

namespace kestrune::sudoku {
namespace {

class UoTConn final : public PacketsOverStream {
 public:
  UoTConn(StreamPtr conn, bool names) : PacketsOverStream(std::move(conn)), names_(names) {}

 private:
  Result<std::optional<Packet>> Parse(ByteReader& reader) override {
    const size_t address_size = TRY(reader.U16());
    const size_t payload_size = TRY(reader.U16());
    if (address_size == 0) return Fail("invalid address length: 0");
    ByteReader address_bytes(TRY(reader.Take(address_size)));
    const ByteView payload = TRY(reader.Take(payload_size));
    // The field is whole: an address that runs past it is a bad one, not one still arriving, which
    // the caller would wait for while it took in the frames after it.
    const Result<std::string> text = DecodeAddress(address_bytes);
    if (!text) return Fail("decode address: {}", text.error().text());
    // A name that makes no address costs its own datagram, not the session's others.
    const Result<NetAddr> address = NetAddr::Parse(*text);
    if (!address) {
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address {}: {}", Quote(*text),
                   address.error());
      return std::nullopt;
    }
    if (!names_ && !address->IsEndpoint()) return std::nullopt;
    return Packet{Buffer::CopyOf(payload), *address};
  }

  Status WriteHeader(ByteWriter& header, uint16_t size, const NetAddr& to) override {
    const Bytes address = TRY(EncodeAddress(to.ToString()), "encode address");
    header.U16(uint16_t(address.size())).U16(size).Put(address);
    return {};
  }

  const bool names_;
};

}  // namespace

PacketStreamPtr NewUoTClientConn(StreamPtr conn) {
  return std::make_shared<UoTConn>(std::move(conn), false);
}

PacketStreamPtr NewUoTServerConn(StreamPtr conn) {
  return std::make_shared<UoTConn>(std::move(conn), true);
}

}  // namespace kestrune::sudoku
