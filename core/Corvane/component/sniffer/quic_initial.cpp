/*
 * Decrypts the packet at the start of a client's datagram and gathers its CRYPTO data until a
 * ClientHello can be parsed. Read goes through ParseInitial and Decrypt to ReadFrames, which hands
 * the stream to ReadClientHello once it has no gaps. The stream and the ranges received so far
 * persist between calls, so the pieces may come in any order and more than once.
 */
#include "core/Corvane/component/sniffer/quic_initial.h"

#include "core/Corvane/component/sniffer/tls_sniffer.h"
#include "core/wire/crypto/aead.h"

namespace kestrune::sniffer {
namespace {

using namespace std::string_view_literals;

constexpr ErrorCode kErrNotQuic{"not QUIC"};
constexpr ErrorCode kErrNotQuicInitial{"not QUIC initial packet"};

constexpr size_t kMaxHelloSize = 16384;
constexpr uint8_t kLongHeaderBits = 0xc0;
constexpr uint8_t kPacketTypeBits = 0x30;

enum FrameType : uint8_t { kPadding, kPing, kAck, kAckWithEcn, kCrypto = 6, kClose = 0x1c };

Result<ByteView> SaltOf(uint32_t version) {
  if (version == 1) {
    return AsBytes(
        "\x38\x76\x2c\xf7\xf5\x59\x34\xb3\x4d\x17\x9a\xe6\xa4\xc8\x0c\xad\xcc\xbb\x7f\x0a"sv);
  }
  if (version == 0xff00001d) {
    return AsBytes(
        "\xaf\xbf\xec\x28\x99\x93\xd2\x4c\x9e\x97\x86\xf1\x9c\x61\x11\xe0\x43\x90\xa8\x99"sv);
  }
  return Fail(kErrNotQuic);
}

// The top two bits of the first byte tell how many bytes follow (0, 1, 3 or 7), and its other six
// bits begin the value. For 0x40 0x05 the prefix is 1, so one more byte is taken and the value is
// 5.
Result<uint64_t> ReadVarint(ByteReader& reader) {
  const uint8_t first = TRY(reader.U8());
  const ByteView rest = TRY(reader.Take((1 << (first >> 6)) - 1));
  uint64_t value = first & 0x3f;
  for (const uint8_t byte : rest) value = value << 8 | byte;
  return value;
}

Status SkipVarints(ByteReader& reader, uint64_t count) {
  for (; count > 0; --count) TRY(ReadVarint(reader));
  return {};
}

Result<ByteView> ReadSized(ByteReader& reader) {
  const uint64_t size = TRY(ReadVarint(reader));
  return reader.Take(size);
}

// This is HKDF-Expand-Label of TLS 1.3. The final zero is the length of an empty context.
crypto::Secret ExpandLabel(ByteView secret, const std::string& label, size_t size) {
  ByteWriter info;
  info.U16(size).Prefixed(1, AsBytes("tls13 " + label)).U8(0);
  return crypto::HkdfExpand(crypto::Hash::kSha256, secret, info.view(), size);
}

struct InitialPacket {
  ByteView salt;
  ByteView destination_id;
  ByteView header;  // up to the packet number
  ByteView body;    // the packet number and the sealed payload
};

// Nothing for another type of packet.
Result<std::optional<InitialPacket>> ParseInitial(ByteView datagram) {
  ByteReader reader(datagram);
  InitialPacket packet;
  const uint8_t first = TRY(reader.U8());
  const uint32_t version = TRY(reader.U32());
  packet.salt = TRY(SaltOf(version));
  packet.destination_id = TRY(reader.Prefixed(1));
  if (packet.destination_id.empty()) return Fail(kErrNotQuic);
  // Tested before the source id and the token are read, as other types need not have these fields.
  // Read then waits for another datagram instead of failing.
  if ((first & kPacketTypeBits) != 0) return std::nullopt;
  TRY(reader.Prefixed(1));  // source id
  TRY(ReadSized(reader));   // token
  packet.body = TRY(ReadSized(reader));
  packet.header = datagram.first(packet.body.data() - datagram.data());
  // Decrypt takes its sample from bytes 4 to 19 of the body, so those must exist.
  if (packet.body.size() < 4 + crypto::kAesBlockSize) return Fail(kErrNotQuic);
  return packet;
}

Result<Bytes> Decrypt(const InitialPacket& packet) {
  const crypto::Secret secret =
      ExpandLabel(crypto::HkdfExtract(crypto::Hash::kSha256, packet.destination_id, packet.salt),
                  "client in", 32);

  // The size of the packet number is still masked here, so the sample is placed as if the number
  // took its full four bytes.
  Bytes mask = ToBytes(packet.body.subspan(4, crypto::kAesBlockSize));
  auto protection = TRY(crypto::AesBlock::New(ExpandLabel(secret, "quic hp", 16)));
  protection.Encrypt(mask);

  Bytes header = ToBytes(packet.header);
  // A long header has just its low four bits masked. Once they are clear, the low two hold the
  // number's size less one: 1 means two bytes.
  header[0] ^= mask[0] & 0x0f;
  const size_t number_size = (header[0] & 3) + 1;
  Bytes nonce = ToBytes(ExpandLabel(secret, "quic iv", 12));
  // Each unmasked number byte completes the header and is also mixed into the end of the nonce: a
  // two-byte number changes nonce[10] and nonce[11].
  for (size_t i = 0; i < number_size; ++i) {
    header.push_back(packet.body[i] ^ mask[1 + i]);
    nonce[nonce.size() - number_size + i] ^= header.back();
  }
  auto aead =
      TRY(crypto::Aead::New(crypto::AeadKind::kAesGcm, ExpandLabel(secret, "quic key", 16)));
  // The header is authenticated with the payload, so it has to be unmasked and complete by now.
  return aead.OpenCopy(nonce, packet.body.subspan(number_size), header);
}

}  // namespace

Result<std::optional<std::string>> QuicHelloReader::Read(ByteView datagram) {
  if (!datagram.empty() && (datagram[0] & kLongHeaderBits) != kLongHeaderBits) {
    return Fail(kErrNotQuicInitial);
  }
  const auto packet = ParseInitial(datagram);
  if (!packet) return Fail(kErrNotQuic);
  if (!*packet) return std::nullopt;
  const Bytes payload = TRY(Decrypt(**packet));
  return ReadFrames(payload);
}

Result<std::optional<std::string>> QuicHelloReader::ReadFrames(ByteView payload) {
  for (ByteReader frames(payload); !frames.empty();) {
    const uint8_t type = TRY(frames.U8());
    if (type == kCrypto) {
      TRY(ReadCryptoFrame(frames));
    } else if (type == kAck || type == kAckWithEcn) {
      TRY(SkipVarints(frames, 2));
      const uint64_t ranges = TRY(ReadVarint(frames));
      // After the range count come the first range, a pair for each further range, and three
      // counters with ECN: two ranges with ECN make 1 + 4 + 3 = 8 numbers.
      TRY(SkipVarints(frames, 1 + 2 * ranges + (type == kAckWithEcn ? 3 : 0)));
    } else if (type == kClose) {
      TRY(SkipVarints(frames, 2));
      TRY(ReadSized(frames));
    } else if (type != kPadding && type != kPing) {
      return Fail(kErrNotQuicInitial);
    }
  }

  // A single range from 0 means no gaps. Bytes 2 and 3 are the low part of the message length,
  // which leaves out the four-byte header: 0x0100 calls for a stream of 260 bytes.
  const bool whole = received_.size() == 1 && received_[0].Start() == 0 && stream_.size() > 4 &&
                     LoadBigEndian<uint16_t>(ByteView(stream_).subspan(2)) + 4u == stream_.size();
  if (!whole) return std::nullopt;
  std::string name = TRY(ReadClientHello(stream_));
  return name;
}

Status QuicHelloReader::ReadCryptoFrame(ByteReader& frames) {
  const uint64_t offset = TRY(ReadVarint(frames));
  const ByteView data = TRY(ReadSized(frames));
  // Tested before the resize, so that a far offset cannot make the stream outgrow the limit. Both
  // terms are below 2^62, so the sum cannot wrap.
  if (offset + data.size() > kMaxHelloSize) return Fail(kErrShortBuffer);
  // Ranges include their last byte, which an empty frame lacks: at offset 0 the end below would
  // wrap.
  if (data.empty()) return {};
  stream_.resize(std::max(stream_.size(), offset + data.size()));
  CopyBytes(MutableBytes(stream_).subspan(offset), data);
  received_.emplace_back(offset, offset + data.size() - 1);
  received_.Merge();
  return {};
}

}  // namespace kestrune::sniffer
