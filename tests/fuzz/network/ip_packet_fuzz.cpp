// What a TUN adapter or a tunnel may hand the IP stack: packets, each after a 16-bit length, which
// go through the decoders, the reassembly of fragments and one TCP connection's state machine.
// Checksums are set right first, so that the input reaches past them; and once the connection has
// answered the SYN, a segment's acknowledgement counts from the sequence number that it chose,
// which the input can't know, so that acknowledgements reach past the check of what was sent.
#include "core/wire/ipstack/packet.h"
#include "core/wire/ipstack/reassembly.h"
#include "core/wire/ipstack/tcp_connection.h"

using namespace kestrune;
using namespace kestrune::ipstack;

namespace {

void FixChecksums(MutableBytes packet) {
  if (packet.size() >= 20 && packet[0] >> 4 == 4) {
    const size_t header = (packet[0] & 0x0f) * 4u;
    if (header >= 20 && header <= packet.size()) {
      StoreBigEndian<uint16_t>(packet.subspan(10), 0);
      StoreBigEndian<uint16_t>(packet.subspan(10),
                               ChecksumFinish(ChecksumAdd(0, packet.first(header))));
    }
  }
  Result<IpPacket> ip = ParseIp(packet);
  if (!ip) return;
  const size_t at = static_cast<size_t>(ip->payload.data() - packet.data());
  const MutableBytes transport = packet.subspan(at, ip->payload.size());
  size_t field;
  switch (ip->protocol) {
    case kProtocolTcp:
      field = 16;
      break;
    case kProtocolUdp:
      field = 6;
      break;
    default:
      field = 2;
  }
  if (transport.size() < field + 2) return;
  StoreBigEndian<uint16_t>(transport.subspan(field), 0);
  const uint32_t pseudo =
      ip->protocol == kProtocolIcmp
          ? 0
          : PseudoHeaderSum(ip->source, ip->destination, ip->protocol, transport.size());
  StoreBigEndian<uint16_t>(transport.subspan(field),
                           ChecksumFinish(ChecksumAdd(pseudo, transport)));
}

// Adds `start` to the acknowledgement number of a whole TCP segment and to the edges of its SACK
// blocks, which count in the same numbers.
void CountAckFrom(MutableBytes packet, uint32_t start) {
  const Result<IpPacket> ip = ParseIp(packet);
  if (!ip || ip->IsFragment() || ip->protocol != kProtocolTcp || ip->payload.size() < 20) return;
  const MutableBytes tcp =
      packet.subspan(static_cast<size_t>(ip->payload.data() - packet.data()), ip->payload.size());
  const auto shift = [&](size_t at) {
    StoreBigEndian<uint32_t>(tcp.subspan(at), start + LoadBigEndian<uint32_t>(tcp.subspan(at)));
  };
  shift(8);
  const size_t options_end = std::min<size_t>(tcp[12] >> 4 << 2, tcp.size());
  constexpr uint8_t kEnd = 0, kNoOperation = 1, kSack = 5;
  for (size_t at = 20; at < options_end && tcp[at] != kEnd;) {
    if (tcp[at] == kNoOperation) {
      ++at;
      continue;
    }
    if (at + 1 >= options_end || tcp[at + 1] < 2) break;
    const size_t next = at + tcp[at + 1];
    if (tcp[at] == kSack) {
      for (size_t edge = at + 2; edge + 4 <= std::min(next, options_end); edge += 4) shift(edge);
    }
    at = next;
  }
  FixChecksums(packet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reassembler reassembler(16 * 1024, std::chrono::seconds(30));
  TcpConnection conn({.receive_buffer = 8192, .send_buffer = 8192, .mtu = 1500},
                     {IpAddr::V4(198, 51, 100, 7), 443}, {IpAddr::V4(10, 0, 0, 1), 40000});
  Outbox out;
  TimePoint now = Now();
  bool opened = false;
  uint32_t chosen = 0;  // the sequence number of the connection's SYN
  Bytes buffer(4096);
  ByteReader reader({data, size});
  // A lone byte at the end is no length, and ends the input.
  while (const Result<uint16_t> length = reader.U16()) {
    Bytes packet = ToBytes(reader.Take(std::min<size_t>(*length, reader.remaining())).value());
    FixChecksums(packet);
    if (opened) CountAckFrom(packet, chosen + 1);
    Result<IpPacket> ip = ParseIp(packet);
    if (!ip) continue;
    std::optional<Buffer> whole;
    if (ip->IsFragment()) {
      whole = reassembler.Add(*ip, now);
      if (!whole) continue;
      ip = Rejoined(*ip, whole->view());
      if (!ip) continue;
    }
    if (ip->protocol == kProtocolUdp) {
      (void)ParseUdp(*ip);
    } else if (ip->protocol == kProtocolIcmp || ip->protocol == kProtocolIcmp6) {
      (void)ParseIcmpEcho(*ip);
    } else if (const Result<TcpSegment> segment = ParseTcp(*ip)) {
      if (!opened && segment->Has(kTcpSyn)) {
        conn.AcceptSyn(*segment, now, out);
        opened = true;
        for (const Buffer& sent : out.packets) {
          const Result<IpPacket> answer = ParseIp(sent.view());
          const Result<TcpSegment> syn = answer ? ParseTcp(*answer) : Fail("no IP packet");
          if (syn && syn->Has(kTcpSyn)) chosen = syn->seq;
        }
      } else if (opened) {
        conn.Input(*segment, now, out);
        conn.AcknowledgeReceived(now, out);
        if (conn.TakeNotification()) conn.changed.NotifyAll();
        (void)conn.Read(buffer, now, out);
        (void)conn.Write(AsBytes("reply"), now, out);
      }
    }
    now += std::chrono::milliseconds(100);
    if (conn.next_timer() <= now) conn.OnTimer(now, out);
    out.packets.clear();
  }
  conn.Close(now, out);
  return 0;
}
