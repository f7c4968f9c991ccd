#include "core/wire/ipstack/reassembly.h"

namespace kestrune::ipstack {
namespace {

constexpr size_t kMaxDatagram = 65535;
constexpr size_t kMaxPieces = 64;
// A piece costs some 350 bytes to hold however small it is, and a last fragment may be one byte:
// the bound in bytes alone would let 4 MiB of those take well over a gigabyte.
constexpr size_t kMaxPiecesHeld = 16384;

}  // namespace

void Reassembler::Forget(std::map<Key, Datagram>::iterator it) {
  bytes_ -= it->second.bytes;
  pieces_ -= it->second.dropped ? 1 : it->second.pieces.size();
  datagrams_.erase(it);
}

// IPv6 drops the fragments of a datagram that overlapped, those yet to come too (RFC 5722). IPv4,
// whose identifications of 16 bits come round again soon enough, forgets the datagram at once.
void Reassembler::Drop(std::map<Key, Datagram>::iterator it) {
  ++dropped_;
  Datagram& datagram = it->second;
  if (!std::get<0>(it->first).Is6()) return Forget(it);
  bytes_ -= datagram.bytes;
  pieces_ -= datagram.pieces.size();
  datagram.pieces.clear();
  datagram.bytes = 0;
  datagram.dropped = true;
  ++pieces_;
}

std::optional<Buffer> Reassembler::Add(const IpPacket& fragment, TimePoint now) {
  const size_t begin = fragment.fragment_offset;
  const size_t end = begin + fragment.payload.size();
  // Every fragment but the last carries a multiple of eight bytes.
  if (end > kMaxDatagram || (fragment.more_fragments && fragment.payload.size() % 8 != 0) ||
      fragment.payload.empty()) {
    ++dropped_;
    return std::nullopt;
  }
  const Key key{fragment.source, fragment.destination, fragment.protocol, fragment.identification};
  auto it = datagrams_.find(key);
  if (it != datagrams_.end() && it->second.dropped) {
    ++dropped_;
    return std::nullopt;
  }
  if (it == datagrams_.end()) {
    if (bytes_ + fragment.payload.size() > limit_ || pieces_ >= kMaxPiecesHeld) {
      ++dropped_;
      return std::nullopt;
    }
    it = datagrams_.emplace(key, Datagram{.started = now}).first;
  }
  Datagram& datagram = it->second;
  const auto next = datagram.pieces.lower_bound(begin);
  const bool overlaps =
      (next != datagram.pieces.end() && next->first < end) ||
      (next != datagram.pieces.begin() &&
       std::prev(next)->first + std::prev(next)->second.size() > begin) ||
      (datagram.total != 0 && (end > datagram.total || !fragment.more_fragments)) ||
      (!fragment.more_fragments && !datagram.pieces.empty() &&
       datagram.pieces.rbegin()->first + datagram.pieces.rbegin()->second.size() > end);
  if (overlaps) {
    Drop(it);
    return std::nullopt;
  }
  if (datagram.pieces.size() >= kMaxPieces || bytes_ + fragment.payload.size() > limit_ ||
      pieces_ >= kMaxPiecesHeld) {
    ++dropped_;
    Forget(it);
    return std::nullopt;
  }
  datagram.pieces.emplace(begin, Buffer::CopyOf(fragment.payload));
  datagram.bytes += fragment.payload.size();
  bytes_ += fragment.payload.size();
  ++pieces_;
  if (!fragment.more_fragments) datagram.total = end;
  if (datagram.total == 0 || datagram.bytes != datagram.total) return std::nullopt;
  // Without overlaps, as many bytes as the total means no gaps.
  Buffer whole(datagram.total);
  for (const auto& [offset, piece] : datagram.pieces) {
    CopyBytes(whole.span().subspan(offset), piece.view());
  }
  Forget(it);
  return whole;
}

void Reassembler::Expire(TimePoint now) {
  for (auto it = datagrams_.begin(); it != datagrams_.end();) {
    const auto current = it++;
    if (now - current->second.started > timeout_) Forget(current);
  }
}

}  // namespace kestrune::ipstack
