/*
 * Seals and opens the 2022 edition's datagrams for clients and servers. Each side of a flow has a
 * session id and a packet count of its own, so a Sender stands for our half and a Receiver for the
 * peer's. An incoming datagram first becomes an Arrival, whose session id selects the Receiver;
 * that one authenticates it if this is still due, checks the stamp and refuses repeated packet
 * numbers. A client keeps one Sender and at most two Receivers, while a server keeps a ServerFlow
 * for each client session in the cache that its caller passes.
 */
#include <bitset>

#include "core/Corvane/transport/shadowsocks/edition_2022.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "platform/random.h"

namespace kestrune::shadowsocks::edition_2022 {
namespace {

using crypto::Aead;
using crypto::AesBlock;

constexpr size_t kHeaderSize = 16;  // session id and packet number
constexpr size_t kLongNonceSize = 24;
constexpr Duration kOldSessionMemory = 60s;

uint64_t RandomSessionId() { return LoadBigEndian<uint64_t>(platform::RandomArray<8>()); }

// The AES methods derive a key for each session. The others use the user's, with random nonces.
Result<Aead> SessionAead(const Keys& keys, uint64_t session) {
  // The id is written just as in the packet header, from which the peer derives the same key.
  if (keys.UsesAes()) return keys.Session(ByteWriter().U64(session).view());
  return Aead::New(keys.kind == crypto::AeadKind::kChaCha8Poly1305
                       ? crypto::AeadKind::kXChaCha8Poly1305
                       : crypto::AeadKind::kXChaCha20Poly1305,
                   keys.user());
}

// Our own session of a flow.
class Sender {
 public:
  static Result<Sender> New(KeysPtr keys) {
    const uint64_t id = RandomSessionId();
    Aead aead = TRY(SessionAead(*keys, id));
    Sender sender(std::move(keys), id, std::move(aead));
    // The other methods leave blocks_ empty, which Seal allows for by returning before it touches
    // them.
    if (!sender.keys_->UsesAes()) return sender;
    for (const crypto::Secret& key : sender.keys_->chain) {
      sender.blocks_.push_back(TRY(AesBlock::New(key)));
    }
    return sender;
  }

  uint64_t id() const { return id_; }

  // A reply names the client's session.
  Result<Buffer> Seal(std::optional<uint64_t> client, ByteView payload, const NetAddr& address) {
    ByteWriter writer;
    // The number is used up even if writing the address fails below. The receiver's window
    // tolerates gaps, whereas using a number twice would repeat an AES nonce.
    writer.U64(id_).U64(packets_++);
    WriteStamp(writer, client ? kFromServer : kFromClient);
    if (client) writer.U64(*client);
    writer.U16(0);  // padding
    TRY(socks5::WriteAddr(writer, address));
    const ByteView header = writer.view().first(kHeaderSize);
    const size_t identities = keys_->chain.size() - 1;
    // What the datagram holds besides header, body and tag. Three keys make 2 identities, so 32
    // bytes with AES; the other methods put a 24-byte nonce there.
    const size_t lead = keys_->UsesAes() ? identities * kHeaderSize : kLongNonceSize;
    Buffer datagram(lead + writer.size() + payload.size() + Aead::kTagSize);
    const MutableBytes out = datagram;

    if (!keys_->UsesAes()) {
      platform::FillRandom(out.first(lead));
      // Here the session id and packet number are sealed with the rest, and just the nonce travels
      // in the clear.
      aead_.SealPieces(out.subspan(lead), out.first(lead), {writer.view(), payload});
      return datagram;
    }
    CopyBytes(out, header);
    // The front key belongs to the first relay, or to the user if the chain has one key.
    blocks_.front().Encrypt(out.first(kHeaderSize));
    for (size_t relay = 0; relay < identities; ++relay) {
      const MutableBytes identity = out.subspan((relay + 1) * kHeaderSize, kHeaderSize);
      const std::array<uint8_t, 16> hash = keys_->NextKeyHash(relay);
      // The plain header is taken from the writer, as `out` already holds it encrypted. Mixing it
      // in makes the identity blocks differ from packet to packet though the key hash stays the
      // same.
      std::transform(hash.begin(), hash.end(), header.begin(), identity.begin(), std::bit_xor<>());
      blocks_[relay].Encrypt(identity);
    }
    // The nonce is the last 12 bytes of the plain header: the lower half of the session id and the
    // packet number. The header itself is not sealed again, so the body starts at byte 16 of the
    // writer.
    aead_.SealPieces(out.subspan(kHeaderSize + lead), header.subspan(4),
                     {writer.view().subspan(kHeaderSize), payload});
    return datagram;
  }

 private:
  Sender(KeysPtr keys, uint64_t id, Aead aead)
      : keys_(std::move(keys)), id_(id), aead_(std::move(aead)) {}

  KeysPtr keys_;
  uint64_t id_;
  uint64_t packets_ = 0;
  Aead aead_;
  std::vector<AesBlock> blocks_;  // one for each key of the chain
};

// A datagram whose session is known. With the AES methods it has yet to be authenticated.
struct Arrival {
  static Result<Arrival> From(const Keys& keys, Buffer datagram) {
    const size_t lead = keys.UsesAes() ? 0 : kLongNonceSize;
    // At least 0 + 16 + 16 = 32 bytes with AES and 24 + 16 + 16 = 56 otherwise, which also keeps
    // the slices below in range.
    if (datagram.size() < lead + kHeaderSize + Aead::kTagSize) return Fail(kErrShortPacket);
    const MutableBytes body = datagram.span().subspan(lead);
    if (keys.UsesAes()) {
      // Done in place, because Receiver::Open takes its nonce from these decrypted bytes.
      TRY(AesBlock::New(keys.user())).Decrypt(body.first(kHeaderSize));
    } else {
      // The session is still sealed at this point; SessionAead ignores the 0 for these methods.
      Aead aead = TRY(SessionAead(keys, 0));
      TRY(aead.Open(body, datagram.view().first(lead), body));
      datagram.Truncate(datagram.size() - Aead::kTagSize);
    }
    datagram.Advance(lead);
    // Braced initializers run from left to right, so both numbers are read before the buffer is
    // moved.
    return Arrival{LoadBigEndian<uint64_t>(body), LoadBigEndian<uint64_t>(body.subspan(8)),
                   std::move(datagram)};
  }

  uint64_t session;
  uint64_t number;
  Buffer data;
};

// The peer's session of a flow.
class Receiver {
 public:
  static Result<Receiver> New(const Keys& keys, uint64_t id) {
    Receiver receiver;
    receiver.id_ = id;
    // Stays empty for the other methods, whose datagrams Arrival::From has already opened.
    if (keys.UsesAes()) receiver.aead_ = TRY(SessionAead(keys, id));
    return receiver;
  }

  uint64_t id() const { return id_; }
  TimePoint last_heard() const { return last_heard_; }

  // A reply must name the `client`. Nothing changes unless every check passes.
  Result<Packet> Open(Arrival arrival, std::optional<uint64_t> client) {
    Buffer& data = arrival.data;
    if (aead_) {
      const MutableBytes sealed = data.span().subspan(kHeaderSize);
      TRY(aead_->Open(sealed, data.view().subspan(4, 12), sealed));
      data.Truncate(data.size() - Aead::kTagSize);
    }
    ByteReader reader(data.view().subspan(kHeaderSize));
    TRY(CheckStamp(reader, client ? kFromServer : kFromClient));
    if (client && TRY(reader.U64()) != *client) return Fail("bad client session id");
    TRY(reader.Prefixed(2));
    NetAddr address = TRY(socks5::ReadAddr(reader));
    // Comes after the checks that can fail, so that a refused datagram neither uses up its number
    // nor moves the window.
    if (!Admit(arrival.number)) return Fail("packet id not unique");
    last_heard_ = Now();
    data.Advance(data.size() - reader.remaining());
    return Packet{std::move(data), std::move(address)};
  }

 private:
  // Bit i of seen_ stands for the number highest_ - i. With highest_ at 10, number 13 shifts the
  // bits by 3 and sets bit 0; a late 11 then has age 2 and passes once. Numbers 2048 or more
  // behind are refused, since nothing is known of them any more.
  bool Admit(uint64_t number) {
    if (number > highest_) {
      // A jump of 2048 or more clears the whole window, so the distance is capped there.
      seen_ <<= std::min<uint64_t>(number - highest_, seen_.size());
      highest_ = number;
    }
    const uint64_t age = highest_ - number;
    if (age >= seen_.size() || seen_[age]) return false;
    seen_[age] = true;
    return true;
  }

  uint64_t id_ = 0;
  std::optional<Aead> aead_;
  uint64_t highest_ = 0;
  std::bitset<2048> seen_;  // counted back from the highest number
  TimePoint last_heard_;
};

// Any task may call Seal, hence the lock. Open is for one task at a time and uses the receivers
// without one; all it reads of sender_ is the id, which is fixed from construction.
class ClientCodec final : public PacketCodec {
 public:
  ClientCodec(KeysPtr keys, Sender sender) : keys_(std::move(keys)), sender_(std::move(sender)) {}

  Result<Buffer> Seal(ByteView payload, const NetAddr& address) override {
    const std::lock_guard lock(sender_mutex_);
    return sender_.Seal(std::nullopt, payload, address);
  }

  // The server's session changes when it restarts or forgets us.
  Result<Packet> Open(Buffer datagram) override {
    Arrival arrival = TRY(Arrival::From(*keys_, std::move(datagram)));
    // Datagrams of the old session may still arrive after a change, and each session must be
    // checked against its own window.
    for (std::optional<Receiver>* known : {&current_, &previous_}) {
      if (*known && (*known)->id() == arrival.session) {
        return (*known)->Open(std::move(arrival), sender_.id());
      }
    }
    // After sessions A and B, a third one C would push out A's window. It is refused while A was
    // heard less than 60 seconds ago, as A's datagrams may still carry valid stamps.
    if (previous_ && Now() - previous_->last_heard() < kOldSessionMemory) {
      return Fail("the server's session changes too often");
    }
    Receiver fresh = TRY(Receiver::New(*keys_, arrival.session));
    Packet packet = TRY(fresh.Open(std::move(arrival), sender_.id()));
    // Reached once the new session's first datagram has opened; a failure above leaves both
    // receivers as they were.
    previous_ = std::exchange(current_, std::move(fresh));
    return packet;
  }

  bool Authenticates() const override { return true; }

 private:
  const KeysPtr keys_;
  std::mutex sender_mutex_;
  Sender sender_;
  std::optional<Receiver> current_;
  std::optional<Receiver> previous_;
};

}  // namespace

// Shared by the cache and the requests it produced, so replies can still be sealed after the cache
// drops the flow. One mutex covers both halves.
class ServerFlow final : public PacketSealer {
 public:
  ServerFlow(Sender sender, Receiver receiver)
      : sender_(std::move(sender)), receiver_(std::move(receiver)) {}

  Result<Buffer> Seal(ByteView payload, const NetAddr& address) override {
    const std::lock_guard lock(mutex_);
    return sender_.Seal(receiver_.id(), payload, address);
  }

  Result<Packet> Open(Arrival arrival) {
    const std::lock_guard lock(mutex_);
    return receiver_.Open(std::move(arrival), std::nullopt);
  }

 private:
  std::mutex mutex_;
  Sender sender_;
  Receiver receiver_;
};

Result<std::unique_ptr<PacketCodec>> NewClientCodec(KeysPtr keys) {
  Sender sender = TRY(Sender::New(keys));
  return std::make_unique<ClientCodec>(std::move(keys), std::move(sender));
}

Result<PacketRequest> AcceptDatagram(const KeysPtr& keys, Buffer datagram, ServerFlows& flows) {
  Arrival arrival = TRY(Arrival::From(*keys, std::move(datagram)));
  const uint64_t session = arrival.session;
  std::shared_ptr<ServerFlow> flow = flows.Get(session).value_or(nullptr);
  Packet packet;
  if (flow) {
    packet = TRY(flow->Open(std::move(arrival)));
  } else {
    // A new session is cached after its first datagram has passed every check, so one that fails
    // leaves no entry behind.
    Receiver receiver = TRY(Receiver::New(*keys, session));
    packet = TRY(receiver.Open(std::move(arrival), std::nullopt));
    Sender sender = TRY(Sender::New(keys));
    flow = std::make_shared<ServerFlow>(std::move(sender), std::move(receiver));
    flows.Set(session, flow);
  }
  // The flow's name is the session id in 16 hex digits: 0xab becomes "00000000000000ab".
  return PacketRequest{std::move(packet.data), std::move(packet.addr),
                       fmt::format("{:016x}", session), std::move(flow)};
}

}  // namespace kestrune::shadowsocks::edition_2022
