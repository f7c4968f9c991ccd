/*
 * Speaks the server's half of the SSR protocols over a client's connection. SsrServerSide picks a
 * ServerSide by the protocol's name; its Read takes payloads out of the client's packets through
 * NextPayload, and its Write makes packets through Frame and Packet. Where a protocol has
 * counters, hashes or cipher streams, they advance with the packets, so these must be read and
 * sent in the order in which they were made. The TLS disguise is a layer of its own, with a
 * handshake and then plain records. The datagram functions at the end keep no state between calls.
 */
#include "tests/support/ssr/server_side.h"

#include "base/encoding.h"
#include "core/Corvane/transport/shadowsocks/cipher.h"
#include "core/Corvane/transport/ssr/tools.h"
#include "core/runtime/buffered_conn.h"
#include "core/wire/crypto/aes.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/crypto/key_stream.h"
#include "platform/random.h"
#include "tests/support/hex.h"

namespace kestrune::test {
namespace {

using crypto::Hash;
using ssr::Adler32;
using ssr::Crc32;

Bytes Join(ByteView a, ByteView b) {
  Bytes joined = ToBytes(a);
  Append(joined, b);
  return joined;
}

// The random part before a payload: its size is in its first byte, or in the two after 0xff.
size_t RandPartSize(ByteView packet, size_t at, bool big_endian) {
  // The size counts its own head: 6 stands for one head byte and 5 of padding, and ff 00 cb, read
  // as big-endian, for 203, which is three head bytes and 200 of padding. Callers add it to `at`
  // to reach the payload.
  if (packet[at] != 0xff) return packet[at];
  const ByteView size = packet.subspan(at + 1, 2);
  return big_endian ? LoadBigEndian<uint16_t>(size) : LoadLittleEndian<uint16_t>(size);
}

// The size that heads a random part of `random` bytes.
size_t RandPartHead(size_t random) { return random < 128 ? 1 : 3; }

// `stated` is the size that its head gives.
void PutRandPart(ByteWriter& out, size_t random, bool big_endian, size_t stated) {
  // The short form goes up to a stated 127, written as 128, so it never produces the 0xff that
  // marks the long form.
  if (stated < 128) {
    out.U8(static_cast<uint8_t>(stated + 1));
  } else {
    std::array<uint8_t, 2> size;
    big_endian ? StoreBigEndian<uint16_t>(size, uint16_t(stated + 3))
               : StoreLittleEndian<uint16_t>(size, uint16_t(stated + 3));
    out.U8(0xff).Put(size);
  }
  // The padding is `random` bytes long whatever the head states, so a test can send a head that
  // points short of the payload or past it.
  out.Put(Bytes(random, 0x5a));
}

// Makes a plain byte stream of packets. A subclass supplies NextPayload for the way in and Packet
// for the way out, and may replace Frame.
class ServerSide : public StreamWrapper {
 public:
  // The base is set up before in_, so inner_ already holds the BufferedConn that in_ refers to.
  // The reference is good only as long as inner_ keeps that object.
  explicit ServerSide(StreamPtr conn)
      : StreamWrapper(std::make_shared<BufferedConn>(std::move(conn))),
        in_(static_cast<BufferedConn&>(*inner_)) {}

  // What doesn't fit the buffer stays in plain_ for the next call. A packet without payload is
  // passed over rather than returned as 0 bytes.
  Result<size_t> Read(MutableBytes buffer) override {
    while (plain_.empty()) plain_ = TRY(NextPayload(in_));
    const size_t count = CopyBytes(buffer, plain_);
    plain_.erase(plain_.begin(), plain_.begin() + count);
    return count;
  }

  Status Write(ByteView bytes) override { return inner_->Write(Frame(bytes)); }
  // Goes past StreamWrapper to Stream's own version: parts handed straight to inner_ would leave
  // without framing.
  Status WriteParts(std::span<const ByteView> parts) override { return Stream::WriteParts(parts); }

  // Builds one packet and advances whatever sending state the protocol has, but writes nothing to
  // the connection.
  virtual Bytes Packet(ByteView data, const SsrPacketShape& shape) = 0;

 protected:
  virtual Result<Bytes> NextPayload(BufferedConn& in) = 0;
  // In packets of some 4000 bytes of payload, with padding of either form, so that the client
  // meets both.
  virtual Bytes Frame(ByteView payload) {
    Bytes out;
    for (size_t at = 0; at < payload.size(); at += 4000) {
      // About half the packets get 0 to 99 bytes of padding, under a one-byte head, and the others
      // 200, under a three-byte head.
      const size_t random = platform::RandomBelow(2) ? platform::RandomBelow(100) : 200;
      Append(out, Packet(payload.subspan(at, std::min<size_t>(4000, payload.size() - at)),
                         {.padding = random}));
    }
    return out;
  }

 private:
  BufferedConn& in_;
  Bytes plain_;
};

// Checks the first packet with a keyed CRC and a MAC, and later ones with checksums that take no
// key. Lengths are big-endian, checksums little-endian.
class Sha1V4 final : public ServerSide {
 public:
  Sha1V4(StreamPtr conn, ByteView iv, const SsrServerSettings& settings)
      : ServerSide(std::move(conn)), iv_(ToBytes(iv)), key_(settings.key) {}

 private:
  Result<Bytes> NextPayload(BufferedConn& in) override {
    // The length counts the whole packet, its own two bytes included, so the packet is peeked
    // again from its start.
    const size_t size = LoadBigEndian<uint16_t>(TRY(in.Peek(2)));
    if (size < 7) return Fail("short packet");
    const Bytes packet = ToBytes(TRY(in.Peek(size)));
    in.Discard(size);
    if (!authed_) {
      authed_ = true;
      const uint32_t crc =
          Crc32(Join(Join(ByteView(packet).first(2), AsBytes("auth_sha1_v4")), key_));
      if (crc != LoadLittleEndian<uint32_t>(ByteView(packet).subspan(2))) return Fail("auth crc");
      // The MAC covers all but its own 10 bytes at the end. SHA-1 gives 20, of which the
      // comparison looks at the first 10.
      const Bytes mac =
          crypto::Hmac(Hash::kSha1, Join(iv_, key_), {ByteView(packet).first(size - 10)});
      if (!std::equal(packet.end() - 10, packet.end(), mac.begin())) return Fail("auth mac");
      // Before the payload come 2 bytes of length, 4 of CRC, the random part, and 12 bytes that
      // aren't looked at here.
      const size_t start = 6 + RandPartSize(packet, 6, true) + 12;
      return Bytes(packet.begin() + start, packet.end() - 10);
    }
    // Only the low 16 bits of the CRC travel with a data packet.
    if (static_cast<uint16_t>(Crc32(ByteView(packet).first(2))) !=
        LoadLittleEndian<uint16_t>(ByteView(packet).subspan(2))) {
      return Fail("data crc");
    }
    if (Adler32(ByteView(packet).first(size - 4)) !=
        LoadLittleEndian<uint32_t>(ByteView(packet).subspan(size - 4))) {
      return Fail("data adler32");
    }
    const size_t start = 4 + RandPartSize(packet, 4, true);
    return Bytes(packet.begin() + start, packet.end() - 4);
  }

  Bytes Packet(ByteView data, const SsrPacketShape& shape) override {
    const size_t random = shape.padding;
    const size_t stated = shape.stated_padding.value_or(random);
    ByteWriter packet;
    // With 5 bytes of data and 100 of padding this is 2 + 2 + 1 + 100 + 5 + 4 = 114. A length
    // stated by the test goes in instead, and since the CRC and the Adler-32 are computed over it,
    // they still match.
    packet.U16(shape.stated_length.value_or(
        static_cast<uint16_t>(2 + 2 + RandPartHead(stated) + random + data.size() + 4)));
    // Holds the place of the CRC, which can be computed only once the length bytes are there.
    packet.U8(0).U8(0);
    Bytes head = packet.Take();
    StoreLittleEndian<uint16_t>(MutableBytes(head).subspan(2),
                                uint16_t(Crc32(ByteView(head).first(2))));
    packet.Put(head);
    PutRandPart(packet, random, true, stated);
    packet.Put(data);
    std::array<uint8_t, 4> sum;
    StoreLittleEndian<uint32_t>(sum, Adler32(packet.view()));
    packet.Put(sum);
    return packet.Take();
  }

  const Bytes iv_;
  const Bytes key_;
  bool authed_ = false;
};

// The user's key, as the protocol's parameter names it.
// auth_chain takes the key text as it is.
Bytes UserKey(const SsrServerSettings& settings, std::optional<Hash> digest) {
  // From the parameter "7:abc" the key is "abc", hashed if a digest is given. Without a colon it
  // is the cipher's key, which is not hashed in either case.
  const size_t colon = settings.param.find(':');
  if (colon == std::string::npos) return settings.key;
  const std::string_view key = std::string_view(settings.param).substr(colon + 1);
  return digest ? crypto::Digest(*digest, {AsBytes(key)}) : ToBytes(key);
}

Hash Aes128Hash(const SsrServerSettings& settings) {
  // A name that doesn't end in "md5" gets SHA-1.
  return settings.protocol.ends_with("md5") ? Hash::kMd5 : Hash::kSha1;
}

Bytes Mac(Hash hash, ByteView key, ByteView data, size_t size) {
  Bytes mac = crypto::Hmac(hash, key, {data});
  // Callers ask for 2, 4 or 6 bytes, fewer than either hash gives; a larger size would be filled
  // up with zeros.
  mac.resize(size);
  return mac;
}

Bytes WithCount(ByteView key, uint32_t count) {
  std::array<uint8_t, 4> number;
  // Count 1 appends 01 00 00 00. A packet that is repeated or out of order is checked under
  // another count's key and so fails.
  StoreLittleEndian<uint32_t>(number, count);
  return Join(key, number);
}

// Checks the first packet in steps, each covering what the next one relies on: a MAC on the first
// byte, one on the encrypted block, then one on the whole packet. Later packets have a MAC on the
// length and one at the end. Lengths are little-endian.
class Aes128 final : public ServerSide {
 public:
  Aes128(StreamPtr conn, ByteView iv, const SsrServerSettings& settings)
      : ServerSide(std::move(conn)),
        hash_(Aes128Hash(settings)),
        salt_(settings.protocol),
        request_key_(Join(iv, settings.key)),
        user_key_(UserKey(settings, hash_)) {}

 private:
  Result<Bytes> NextPayload(BufferedConn& in) override {
    if (!authed_) {
      authed_ = true;
      // One byte, its 6-byte MAC, 4 bytes not looked at here, a 16-byte encrypted block, and a
      // 4-byte MAC over those last 20. They stay in the buffer, as the size inside the block
      // counts them too.
      const Bytes start = ToBytes(TRY(in.Peek(31)));
      if (Mac(hash_, request_key_, ByteView(start).first(1), 6) !=
          ToBytes(ByteView(start).subspan(1, 6))) {
        return Fail("auth mac");
      }
      if (Mac(hash_, request_key_, ByteView(start).subspan(7, 20), 4) !=
          ToBytes(ByteView(start).subspan(27, 4))) {
        return Fail("user mac");
      }
      Bytes block = ToBytes(ByteView(start).subspan(11, 16));
      const crypto::Secret aes_key = shadowsocks::Kdf(Base64Encode(user_key_) + salt_, 16);
      TRY(crypto::AesBlock::New(aes_key)).Decrypt(block);
      const size_t size = LoadLittleEndian<uint16_t>(ByteView(block).subspan(12));
      const size_t random = LoadLittleEndian<uint16_t>(ByteView(block).subspan(14));
      // 31 bytes of head and 4 of MAC are the least besides the padding; anything smaller would
      // turn the range of the payload around. With 100 of padding and 10 of payload the size is
      // 145, and the payload lies at 131 to 140.
      if (size < 35 + random) return Fail("auth length");
      const Bytes packet = ToBytes(TRY(in.Peek(size)));
      in.Discard(size);
      if (Mac(hash_, user_key_, ByteView(packet).first(size - 4), 4) !=
          ToBytes(ByteView(packet).last(4))) {
        return Fail("auth packet mac");
      }
      return Bytes(packet.begin() + 31 + random, packet.end() - 4);
    }
    // The first packet returns above and isn't counted, so the first data packet is number 1.
    const Bytes key = WithCount(user_key_, received_++);
    const Bytes head = ToBytes(TRY(in.Peek(4)));
    // The length has a MAC of its own, checked before it is used: a damaged one fails here instead
    // of making Peek wait for bytes that may never come.
    if (Mac(hash_, key, ByteView(head).first(2), 2) != ToBytes(ByteView(head).subspan(2))) {
      return Fail("data length mac");
    }
    const size_t size = LoadLittleEndian<uint16_t>(head);
    const Bytes packet = ToBytes(TRY(in.Peek(size)));
    in.Discard(size);
    if (Mac(hash_, key, ByteView(packet).first(size - 4), 4) != ToBytes(ByteView(packet).last(4))) {
      return Fail("data mac");
    }
    const size_t start = 4 + RandPartSize(packet, 4, false);
    return Bytes(packet.begin() + start, packet.end() - 4);
  }

  Bytes Packet(ByteView data, const SsrPacketShape& shape) override {
    // The server's packets are counted apart from the client's, and building one uses up its
    // number even if it is never sent.
    const Bytes key = WithCount(user_key_, sent_++);
    const size_t random = shape.padding;
    const size_t stated = shape.stated_padding.value_or(random);
    std::array<uint8_t, 2> length;
    StoreLittleEndian<uint16_t>(length, shape.stated_length.value_or(uint16_t(
                                            4 + RandPartHead(stated) + random + data.size() + 4)));
    ByteWriter packet;
    packet.Put(length).Put(Mac(hash_, key, length, 2));
    PutRandPart(packet, random, false, stated);
    packet.Put(data);
    packet.Put(Mac(hash_, key, packet.view(), 4));
    return packet.Take();
  }

  const Hash hash_;
  const std::string salt_;
  const Bytes request_key_;
  const Bytes user_key_;
  bool authed_ = false;
  uint32_t received_ = 1;
  uint32_t sent_ = 1;
};

using Hash16 = std::array<uint8_t, 16>;
constexpr uint64_t kPositionModulus = 8589934609;

Hash16 Md5Mac(ByteView key, ByteView data) {
  Hash16 hash;
  CopyBytes(hash, crypto::Hmac(Hash::kMd5, key, {data}));
  return hash;
}

// RC4 applies the same XOR either way, so one direction serves for encrypting and decrypting. Each
// call begins a new key stream.
crypto::KeyStream ChainRc4(ByteView user_key, ByteView hash) {
  const crypto::Secret key = shadowsocks::Kdf(Base64Encode(user_key) + Base64Encode(hash), 16);
  return crypto::KeyStream::New(crypto::KeyStreamKind::kRc4, crypto::Direction::kEncrypt, key, {})
      .value();
}

// How long the padding of a packet of `size` bytes is, by the variant's rule.
class ChainPadding {
 public:
  // The client must arrive at the same lists from the same key, so the order of the draws matters:
  // the first list's count, 4 to 11, then its lengths, then the second's count, 8 to 23, and its
  // lengths. They are sorted so that Of can walk up to the first one large enough.
  ChainPadding(const SsrServerSettings& settings) : b_(settings.protocol == "auth_chain_b") {
    overhead_ = settings.overhead + 4;
    ssr::XorShift128Plus random;
    random.InitFromBin(settings.key);
    for (auto* list : {&first_, &second_}) {
      const uint64_t count = random.Next() % (list == &first_ ? 8 : 16) + (list == &first_ ? 4 : 8);
      for (uint64_t i = 0; i < count; ++i) list->push_back(random.Next() % 2340 % 2040 % 1440);
      std::sort(list->begin(), list->end());
    }
  }

  uint64_t Of(uint64_t size, const Hash16& hash, ssr::XorShift128Plus& random) const {
    if (size > 1440 || (b_ && size == 1440)) return 0;
    // Seeding anew from the hash and the size lets both ends work out the padding without sending
    // its length. The generator is left ready for the caller's next draw.
    random.InitFromBinAndLength(hash, size);
    if (b_) {
      for (const auto* list : {&first_, &second_}) {
        uint64_t start = 0;
        while (start < list->size() && (*list)[start] < size + overhead_) ++start;
        // With overhead_ 13, a list of 100, 400, 900 and 1300, and a size of 300, the walk stops
        // at 400. A draw that leaves 1 then picks 900, and the padding is 900 - 300 - 13 = 587.
        const uint64_t at = start + random.Next() % list->size();
        if (at < list->size()) return (*list)[at] - size - overhead_;
        // An index beyond the first list leads to the second. Beyond the second it means no
        // padding, except for the highest index that can be drawn, which goes on to the rule
        // below.
        if (list == &second_ && at < start + list->size() - 1) return 0;
      }
    }
    // Larger payloads get less padding: at most 30 bytes above 1300, 126 above 900, 520 above 400,
    // and otherwise 1020.
    const uint64_t modulus = size > 1300 ? 31 : size > 900 ? 127 : size > 400 ? 521 : 1021;
    return random.Next() % modulus;
  }

 private:
  const bool b_;
  uint64_t overhead_;
  std::vector<uint64_t> first_;
  std::vector<uint64_t> second_;
};

// Chains the packets of each direction: the MAC of one masks the length and seeds the padding of
// the next. A packet that is skipped or built twice therefore puts those after it out of step.
class Chain final : public ServerSide {
 public:
  Chain(StreamPtr conn, ByteView iv, const SsrServerSettings& settings)
      : ServerSide(std::move(conn)),
        padding_(settings),
        salt_(settings.protocol),
        request_key_(Join(iv, settings.key)),
        user_key_(UserKey(settings, std::nullopt)) {}

 private:
  Result<Bytes> NextPayload(BufferedConn& in) override {
    // The 36-byte header comes once, before the first packet; reader_ is empty until it has been
    // accepted.
    if (!reader_) {
      const Bytes header = ToBytes(TRY(in.Peek(36)));
      // The header is 4 bytes and the first 8 of their hash, then 20 bytes and the first 4 of
      // theirs. Both hashes are kept whole, as the starts of the client's and the server's chain.
      const Hash16 client = Md5Mac(request_key_, ByteView(header).first(4));
      if (ToBytes(ByteView(client).first(8)) != ToBytes(ByteView(header).subspan(4, 8))) {
        return Fail("auth hash");
      }
      const Hash16 server = Md5Mac(user_key_, ByteView(header).subspan(12, 20));
      if (ToBytes(ByteView(server).first(4)) != ToBytes(ByteView(header).subspan(32, 4))) {
        return Fail("auth user hash");
      }
      in.Discard(36);
      client_hash_ = client;
      server_hash_ = server;
      // Both streams start from the same key but advance apart, one for each direction.
      reader_ = ChainRc4(user_key_, client);
      writer_ = ChainRc4(user_key_, client);
    }
    const uint64_t size = LoadLittleEndian<uint16_t>(TRY(in.Peek(2))) ^
                          LoadLittleEndian<uint16_t>(ByteView(client_hash_).subspan(14));
    // The length covers the payload alone, so the padding has to be worked out before the end of
    // the packet is known.
    const uint64_t padding = padding_.Of(size, client_hash_, client_random_);
    // Length, padding around the payload, and 2 bytes of MAC. With a size of 10, padding of 7 and
    // 3 of it in front, the packet has 21 bytes and the payload lies at 5 to 14.
    Bytes packet = ToBytes(TRY(in.Peek(size + padding + 4)));
    in.Discard(packet.size());
    const Hash16 mac =
        Md5Mac(WithCount(user_key_, received_++), ByteView(packet).first(size + padding + 2));
    if (ToBytes(ByteView(mac).first(2)) != ToBytes(ByteView(packet).last(2))) return Fail("mac");
    // Only now, since the length and the padding of this packet depend on the previous hash.
    client_hash_ = mac;
    // Goes on with the generator that Of has just seeded, so no other draw may come between.
    const uint64_t before =
        size > 0 && padding > 0 ? client_random_.Next() % kPositionModulus % padding : 0;
    Bytes data(packet.begin() + 2 + before, packet.begin() + 2 + before + size);
    // Only payload bytes pass through the cipher; the padding would use up key stream that the
    // client didn't spend on it.
    reader_->Apply(data);
    return data;
  }

  // The first packet's payload begins with two bytes that the client skips.
  Bytes Frame(ByteView payload) override {
    Bytes data = ToBytes(payload);
    // Packet sets wrote_ as well, so a test that builds the first packet itself has to supply the
    // two bytes, which aren't added later.
    if (!std::exchange(wrote_, true)) data.insert(data.begin(), {0xee, 0xee});
    Bytes out;
    // 2500 bytes of payload become 2502 with the prefix, and leave in packets of 1000, 1000 and
    // 502.
    for (size_t at = 0; at < data.size(); at += 1000) {
      Append(out, Packet(ByteView(data).subspan(at, std::min<size_t>(1000, data.size() - at)), {}));
    }
    return out;
  }

  // The chain sets the padding, and the length states the size of the payload alone.
  Bytes Packet(ByteView data, const SsrPacketShape& shape) override {
    wrote_ = true;
    Bytes chunk = ToBytes(data);
    // The client's first packet must have been read before this: NextPayload is what sets
    // server_hash_ and creates writer_.
    const uint64_t padding = padding_.Of(chunk.size(), server_hash_, server_random_);
    writer_->Apply(chunk);
    ByteWriter packet;
    std::array<uint8_t, 2> length;
    // A length stated by the test is masked like a real one, while the padding still follows the
    // true size.
    StoreLittleEndian<uint16_t>(
        length, uint16_t(shape.stated_length.value_or(chunk.size()) ^
                         LoadLittleEndian<uint16_t>(ByteView(server_hash_).subspan(14))));
    packet.Put(length);
    const uint64_t before = padding > 0 ? server_random_.Next() % kPositionModulus % padding : 0;
    packet.Put(Bytes(before, 0x5a)).Put(chunk).Put(Bytes(padding - before, 0xa5));
    // The MAC covers the encrypted bytes. Two bytes of it are sent, and all 16 are kept for the
    // next packet.
    server_hash_ = Md5Mac(WithCount(user_key_, sent_++), packet.view());
    packet.Put(ByteView(server_hash_).first(2));
    return packet.Take();
  }

  const ChainPadding padding_;
  const std::string salt_;
  const Bytes request_key_;
  const Bytes user_key_;
  Hash16 client_hash_{};
  Hash16 server_hash_{};
  std::optional<crypto::KeyStream> reader_;
  std::optional<crypto::KeyStream> writer_;
  ssr::XorShift128Plus client_random_;
  ssr::XorShift128Plus server_random_;
  bool wrote_ = false;
  uint32_t received_ = 1;
  uint32_t sent_ = 1;
};

// The disguise's MAC, under the cipher's key and the client's id.
Bytes TicketMac(ByteView key, ByteView client_id, ByteView data) {
  Bytes sum = crypto::Hmac(Hash::kSha1, Join(key, client_id), {data});
  // Ten of SHA-1's 20 bytes; with the 22 random bytes before them they fill the 32 of a TLS
  // random.
  sum.resize(10);
  return sum;
}

// Adds and strips the headers of TLS application data records. The contents pass as they are,
// without encryption.
class TlsRecords final : public StreamWrapper {
 public:
  TlsRecords(BufferedConnPtr in) : StreamWrapper(in), in_(std::move(in)) {}

  Result<size_t> Read(MutableBytes buffer) override {
    if (left_ == 0) {
      const ByteView header = TRY(in_->Peek(5));
      if (header[0] != 0x17 || header[1] != 3 || header[2] != 3) return Fail("not a record");
      left_ = LoadBigEndian<uint16_t>(header.subspan(3));
      in_->Discard(5);
      if (left_ == 0) return 0;
    }
    // A read stops at the end of its record, and left_ carries the rest over: 3000 bytes read into
    // a buffer of 1024 take at least three calls.
    const size_t count = TRY(in_->Read(buffer.first(std::min(buffer.size(), left_))));
    left_ -= count;
    return count;
  }

  Status Write(ByteView bytes) override {
    ByteWriter out;
    for (size_t at = 0; at < bytes.size(); at += 3000) {
      out.U8(0x17).U16(0x0303).Prefixed(
          2, bytes.subspan(at, std::min<size_t>(3000, bytes.size() - at)));
    }
    return inner_->Write(out.view());
  }
  Status WriteParts(std::span<const ByteView> parts) override { return Stream::WriteParts(parts); }

 private:
  const BufferedConnPtr in_;
  size_t left_ = 0;
};

}  // namespace

Bytes SsrTlsServerFlight(ByteView key, ByteView client_id) {
  const auto mac = [&](ByteView data) { return TicketMac(key, client_id, data); };
  ByteWriter server_random;
  server_random.Put(platform::RandomBytes(22));
  // The MAC signs the 22 bytes that are already in the writer.
  server_random.Put(mac(server_random.view()));
  ByteWriter flight;
  flight.U8(0x16).U16(0x0303).Prefixed(2, [&] {
    flight.U8(2).Prefixed(3, [&] {
      flight.U16(0x0303).Put(server_random.view()).Prefixed(1, client_id);
      flight.U16(0xc02f).U8(0).Prefixed(2, Hex("ff01000100 00170000"));
    });
  });
  // The last record states 0x20 bytes, 22 random ones and the 10 of the MAC. That MAC covers the
  // flight from its first byte, so it can only be added at the end.
  flight.Put(Hex("140303000101 1603030020")).Put(platform::RandomBytes(22));
  flight.Put(mac(flight.view()));
  return flight.Take();
}

Result<Bytes> SsrTlsClientId(ByteView key, BufferedConn& in) {
  // The header is peeked first for the record's length, then again as part of the whole.
  const ByteView record = TRY(in.Peek(5));
  if (record[0] != 0x16 || record[1] != 3 || record[2] != 1) return Fail("not a hello");
  const Bytes hello = ToBytes(TRY(in.Peek(5 + LoadBigEndian<uint16_t>(record.subspan(3)))));
  in.Discard(hello.size());
  // Record and handshake headers, version, then the random and the session id.
  ByteReader reader(ByteView(hello).subspan(11));
  const ByteView random = TRY(reader.Take(32));
  const Bytes client_id = ToBytes(TRY(reader.Prefixed(1)));
  // The client's id is part of the MAC's key, so it has to be read before the random can be
  // checked.
  if (TicketMac(key, client_id, random.first(22)) != ToBytes(random.subspan(22))) {
    return Fail("hello mac");
  }
  return client_id;
}

Result<StreamPtr> SsrTlsServerSide(StreamPtr conn, ByteView key) {
  // Reads go through `in` from here on, as it may have buffered more than the hello; writes still
  // go to conn itself.
  const auto in = std::make_shared<BufferedConn>(conn);
  const Bytes client_id = TRY(SsrTlsClientId(key, *in));
  const auto mac = [&](ByteView data) { return TicketMac(key, client_id, data); };

  const Bytes flight = SsrTlsServerFlight(key, client_id);
  TRY(conn->Write(flight));
  // The client's Finished, whose MAC covers what comes before it.
  const Bytes finished = ToBytes(TRY(in->Peek(43)));
  if (ToBytes(ByteView(finished).first(11)) != Hex("140303000101 1603030020"))
    return Fail("finished");
  // The 43 bytes are a 6-byte record, a 5-byte header, 22 bytes and the 10 of the MAC, which signs
  // the first 33.
  if (mac(ByteView(finished).first(33)) != ToBytes(ByteView(finished).subspan(33))) {
    return Fail("finished mac");
  }
  in->Discard(43);
  return std::make_shared<TlsRecords>(in);
}

Bytes SsrServerPacket(Stream& server_side, ByteView payload, const SsrPacketShape& shape) {
  // Throws std::bad_cast if the stream isn't a ServerSide. The packet is only returned, and the
  // caller must write it before any that is built later.
  return dynamic_cast<ServerSide&>(server_side).Packet(payload, shape);
}

Result<StreamPtr> SsrServerSide(StreamPtr conn, ByteView iv, const SsrServerSettings& settings) {
  if (settings.protocol == "origin") return conn;
  if (settings.protocol == "auth_sha1_v4") return std::make_shared<Sha1V4>(conn, iv, settings);
  if (settings.protocol.starts_with("auth_aes128")) {
    return std::make_shared<Aes128>(conn, iv, settings);
  }
  if (settings.protocol.starts_with("auth_chain"))
    return std::make_shared<Chain>(conn, iv, settings);
  return Fail("no server for {}", settings.protocol);
}

}  // namespace kestrune::test

namespace kestrune::test {

Result<Bytes> SsrServerUnpackDatagram(const SsrServerSettings& settings, ByteView datagram) {
  if (settings.protocol.starts_with("auth_chain")) {
    // Payload, padding, a 3-byte salt, the user, and one byte of MAC.
    const Bytes user_key = UserKey(settings, std::nullopt);
    if (datagram.size() < 9) return Fail("short datagram");
    if (Md5Mac(user_key, datagram.first(datagram.size() - 1))[0] != datagram.back()) {
      return Fail("datagram mac");
    }
    // The salt is hashed under the cipher's key, while the MAC above is made under the user's.
    // This hash seeds the padding and also keys the cipher.
    const Hash16 hash = Md5Mac(settings.key, datagram.subspan(datagram.size() - 8, 3));
    ssr::XorShift128Plus random;
    random.InitFromBin(hash);
    const uint64_t padding = random.Next() % 127;
    // Keeps the unsigned size below from wrapping. A datagram of 33 bytes with 20 of padding
    // leaves 33 - 20 - 8 = 5 of payload.
    if (datagram.size() < padding + 8) return Fail("datagram padding");
    Bytes payload = ToBytes(datagram.first(datagram.size() - padding - 8));
    ChainRc4(user_key, hash).Apply(payload);
    return payload;
  }
  if (!settings.protocol.starts_with("auth_aes128")) return ToBytes(datagram);
  // The payload, the user's id and a MAC under the user's key.
  if (datagram.size() < 8) return Fail("short datagram");
  const Hash hash = Aes128Hash(settings);
  const ByteView signed_part = datagram.first(datagram.size() - 4);
  if (Mac(hash, UserKey(settings, hash), signed_part, 4) != ToBytes(datagram.last(4))) {
    return Fail("datagram mac");
  }
  // Leaves out the 4 bytes of id as well as the MAC; the id is covered by the MAC but not compared
  // with anything.
  return ToBytes(datagram.first(datagram.size() - 8));
}

Bytes SsrServerPackDatagram(const SsrServerSettings& settings, ByteView payload) {
  if (settings.protocol.starts_with("auth_chain")) {
    const Bytes user_key = UserKey(settings, std::nullopt);
    // Replies carry a 7-byte salt and no user, so the tail is 8 bytes in this direction too.
    const Bytes salt = platform::RandomBytes(7);
    const Hash16 hash = Md5Mac(settings.key, salt);
    ssr::XorShift128Plus random;
    random.InitFromBin(hash);
    Bytes datagram = ToBytes(payload);
    ChainRc4(user_key, hash).Apply(datagram);
    // Added after the cipher has run, so the padding goes out unencrypted.
    datagram.resize(datagram.size() + random.Next() % 127, 0x5a);
    Append(datagram, salt);
    datagram.push_back(Md5Mac(user_key, datagram)[0]);
    return datagram;
  }
  if (!settings.protocol.starts_with("auth_aes128")) return ToBytes(payload);
  Bytes datagram = ToBytes(payload);
  // Replies are signed under the cipher's key, not the user's, and carry no id.
  Append(datagram, Mac(Aes128Hash(settings), settings.key, payload, 4));
  return datagram;
}

}  // namespace kestrune::test
