#include "core/Corvane/transport/mkcp/packet.h"

namespace kestrune::mkcp {

Status PacketWriter::WriteSegment(const Segment& segment) {
  plain_.resize(ByteSize(segment));
  Serialize(segment, plain_);
  const size_t header = header_.size();
  datagram_.resize(header + auth_.nonce_size() + auth_.overhead() + plain_.size());
  header_.Serialize(MutableBytes(datagram_).first(header));
  auth_.Seal(MutableBytes(datagram_).subspan(header), plain_);
  return sink_(datagram_);
}

std::vector<Segment> PacketReader::Read(MutableBytes datagram) {
  std::vector<Segment> segments;
  if (datagram.size() <= header_size_) return segments;
  datagram = datagram.subspan(header_size_);
  if (datagram.size() <= auth_.nonce_size() + auth_.overhead()) return segments;
  const Result<MutableBytes> opened = auth_.Open(datagram);
  if (!opened) return segments;
  ByteView rest = *opened;
  while (!rest.empty()) {
    std::optional<Segment> segment = ReadSegment(rest);
    if (!segment) break;
    segments.push_back(std::move(*segment));
  }
  return segments;
}

}  // namespace kestrune::mkcp
