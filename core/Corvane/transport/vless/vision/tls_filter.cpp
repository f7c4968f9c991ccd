#include "core/Corvane/transport/vless/vision/tls_filter.h"

#include "base/text.h"
#include "core/Corvane/log/log.h"

namespace kestrune::vision {
namespace {

using namespace std::string_view_literals;

constexpr auto kClientHandshake = "\x16\x03"sv;
constexpr auto kServerHandshake = "\x16\x03\x03"sv;
constexpr auto kSelectsTls13 = "\x00\x2b\x00\x02\x03\x04"sv;

// Offsets in a handshake record.
constexpr size_t kMessageType = 5;
constexpr size_t kSessionIdLength = 43;
constexpr size_t kShortestServerHello = 79;

// From 0x1301 on. The last has a tag of 8 bytes, by which its records could be told apart.
constexpr std::string_view kSuites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                        "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_CCM_SHA256",
                                        "TLS_AES_128_CCM_8_SHA256"};

std::string_view SuiteName(uint16_t suite) {
  const size_t index = suite - size_t{0x1301};
  return index < std::size(kSuites) ? kSuites[index] : "";
}

}  // namespace

Findings TlsFilter::Inspect(ByteView packet) {
  const std::lock_guard lock(mutex_);
  if (findings_.packets_to_filter <= 0) return findings_;
  --findings_.packets_to_filter;

  size_t start = AsText(packet).find(kServerHandshake);
  if (start == 0 && packet.size() > kMessageType) {
    findings_.is_tls = true;
    if (packet[kMessageType] == 2) NoteServerHello(packet);
  } else if (start == std::string_view::npos) {
    start = AsText(packet).find(kClientHandshake);
    if (start == std::string_view::npos) {
      start = 0;
    } else if (start + kMessageType < packet.size() && packet[start + kMessageType] == 1) {
      findings_.is_tls = true;
    }
  }

  if (server_hello_left_ > 0) {
    SearchServerHello(packet, start);
  } else if (findings_.packets_to_filter == 0) {
    log::Debugln("XTLS Vision stop filtering");
  }
  return findings_;
}

void TlsFilter::NoteServerHello(ByteView packet) {
  server_hello_left_ = LoadBigEndian<uint16_t>(packet.subspan(3)) + 5;
  findings_.is_tls12_or_above = true;
  if (std::min(packet.size(), server_hello_left_) < kShortestServerHello) return;
  const size_t suite_offset = kSessionIdLength + 1 + packet[kSessionIdLength];
  if (packet.size() >= suite_offset + 2)
    suite_ = LoadBigEndian<uint16_t>(packet.subspan(suite_offset));
}

void TlsFilter::SearchServerHello(ByteView packet, size_t start) {
  const std::string_view piece = AsText(packet).substr(start, server_hello_left_);
  server_hello_left_ -= piece.size();
  if (Contains(piece, kSelectsTls13)) {
    const std::string_view name = SuiteName(suite_);
    findings_.may_go_direct = !name.empty() && name != std::end(kSuites)[-1];
    findings_.packets_to_filter = 0;
    log::Debugln("XTLS Vision found TLS 1.3, packetLength={}， CipherSuite={}", packet.size(),
                 name);
  } else if (server_hello_left_ == 0) {
    findings_.packets_to_filter = 0;
    log::Debugln("XTLS Vision found TLS 1.2, packetLength={}", packet.size());
  } else {
    log::Debugln(
        "XTLS Vision found inconclusive server hello, packetLength={}, "
        "remainingServerHelloBytes={}",
        packet.size(), server_hello_left_);
  }
}

}  // namespace kestrune::vision
