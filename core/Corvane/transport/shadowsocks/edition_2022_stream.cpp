/*
 * Adds the opening of the 2022 edition to ChunkStream, through ReadOpening and WriteOpening. The
 * client opens with its salt, any identity blocks, a sealed header and a first payload that holds
 * the address, padding and early data. The server answers with a salt of its own and echoes the
 * client's, which ties the response to the request. Each direction has its own key, derived from
 * the sender's salt. A server must read before it writes, because the salt to echo comes from the
 * request.
 */
#include "core/Corvane/transport/shadowsocks/chunk_stream.h"
#include "core/Corvane/transport/shadowsocks/edition_2022.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/wire/crypto/blake3.h"
#include "platform/random.h"

namespace kestrune::shadowsocks::edition_2022 {
namespace {

constexpr size_t kMaxPayload = 65535;
constexpr size_t kMaxPadding = 900;
constexpr size_t kStampSize = 9;

// Each direction opens with a salt and a sealed header: stamp, the request's salt if it is the
// response, and the length of a first payload that has no sealed length of its own.
class Stream2022 : public ChunkStream {
 protected:
  Stream2022(StreamPtr inner, KeysPtr keys)
      : ChunkStream(std::move(inner), kMaxPayload), keys_(std::move(keys)) {}

  Result<ChunkHeader> ReadHeader(MessageType type, ByteView echoed_salt) {
    // The stamp and length take 9 + 2 = 11 bytes in a request. A response under a 16-byte key
    // echoes a 16-byte salt as well, which makes 27.
    const size_t header_size = kStampSize + echoed_salt.size() + 2;
    const MutableBytes opening = TRY(Need(keys_->size() + header_size + kTagSize));
    // Kept as a copy, since a server echoes it later in WriteOpening.
    peer_salt_ = ToBytes(opening.first(keys_->size()));
    crypto::Aead aead = TRY(keys_->Session(peer_salt_));
    opener_.emplace(std::move(aead));
    const MutableBytes sealed = opening.subspan(keys_->size());
    const ByteView plain = TRY(opener_->Open(sealed, sealed));
    ByteReader header(plain);
    TRY(CheckStamp(header, type));
    if (!crypto::ConstantTimeEqual(TRY(header.Take(echoed_salt.size())), echoed_salt)) {
      return Fail("bad request salt");
    }
    const size_t length = TRY(header.U16());
    return ChunkHeader{opening.size(), length};
  }

  // Takes as much of `payload` as fits behind `lead`.
  Status WriteHeader(Buffer& out, MessageType type, ByteView echoed_salt, ByteView lead,
                     ByteView& payload) {
    crypto::Aead aead = TRY(keys_->Session(salt_));
    sealer_.emplace(std::move(aead));
    // `lead` counts towards the limit: an address and padding of 20 bytes leave room for 65515
    // bytes of payload. The remainder stays in `payload` for the caller.
    const size_t taken = std::min(payload.size(), kMaxPayload - lead.size());
    ByteWriter header;
    WriteStamp(header, type);
    header.Put(echoed_salt).U16(lead.size() + taken);
    // The header is sealed before the payload because the reader opens it first, to learn the
    // payload's length.
    sealer_->SealOnto(out, {header.view()});
    sealer_->SealOnto(out, {lead, payload.first(taken)});
    payload = payload.subspan(taken);
    return {};
  }

  // Must be declared above salt_, whose initializer reads the key size from it.
  const KeysPtr keys_;
  const Bytes salt_ = platform::RandomBytes(keys_->size());
  Bytes peer_salt_;
};

class ClientStream final : public Stream2022 {
 public:
  ClientStream(StreamPtr inner, KeysPtr keys, ByteWriter address)
      : Stream2022(std::move(inner), std::move(keys)), request_(std::move(address)) {}

  bool HandshakePending() const override { return !requested_; }
  // A client that closes without having written still owes its request, which the empty write is
  // there to send.
  Status CloseWrite() override {
    if (!requested_) TRY(Write({}));
    return Stream2022::CloseWrite();
  }

 private:
  Result<ChunkHeader> ReadOpening() override { return ReadHeader(kFromServer, salt_); }

  Status WriteOpening(Buffer& out, ByteView& payload) override {
    requested_ = true;
    out.Append(salt_);
    // A single key gives no turns. For a chain A, B, C, a subkey of A encrypts the hash of B, then
    // a subkey of B the hash of C.
    for (size_t relay = 0; relay + 1 < keys_->chain.size(); ++relay) {
      crypto::Secret material = keys_->chain[relay];
      material.insert(material.end(), salt_.begin(), salt_.end());
      crypto::Secret subkey(keys_->size());
      crypto::Blake3DeriveKey("shadowsocks 2022 identity subkey", material, subkey);
      std::array<uint8_t, 16> identity = keys_->NextKeyHash(relay);
      TRY(crypto::AesBlock::New(subkey)).Encrypt(identity);
      out.Append(identity);
    }
    // ReadRequest refuses a request with neither payload nor padding, so an empty first write gets
    // 1 to 900 bytes of padding.
    const size_t padding = payload.empty() ? platform::RandomBetween(1, kMaxPadding) : 0;
    request_.U16(padding).Zeros(padding);
    return WriteHeader(out, kFromClient, {}, request_.Take(), payload);
  }

  ByteWriter request_;
  std::atomic<bool> requested_ = false;
};

class ServerStream final : public Stream2022 {
 public:
  // `salts` is used only by the first read.
  ServerStream(StreamPtr inner, KeysPtr keys, ReplayFilter& salts)
      : Stream2022(std::move(inner), std::move(keys)), salts_(salts) {}

 private:
  Result<ChunkHeader> ReadOpening() override {
    const ChunkHeader header = TRY(ReadHeader(kFromClient, {}));
    // Follows ReadHeader, so that a salt is recorded when its header has been authenticated and
    // its stamp accepted.
    if (!salts_.Admit(peer_salt_)) return Fail("salt not unique");
    // The length covers the address too, so zero cannot be a valid request.
    if (header.payload == 0) return Fail("empty request");
    return header;
  }

  Status WriteOpening(Buffer& out, ByteView& payload) override {
    out.Append(salt_);
    return WriteHeader(out, kFromServer, peer_salt_, {}, payload);
  }

  ReplayFilter& salts_;
};

// The first frame holds the address, the padding behind its 2-byte length, and early data. That
// data is put back in front of the stream, so the user of the request reads it first.
Result<Request> ReadRequest(const std::shared_ptr<ServerStream>& stream) {
  const Buffer header = TRY(stream->ReadFrame());
  ByteReader reader(header);
  NetAddr destination = TRY(socks5::ReadAddr(reader));
  const ByteView padding = TRY(reader.Prefixed(2));
  if (padding.empty() && reader.empty()) return Fail("missing payload or padding");
  auto rest = std::make_shared<BufferedConn>(stream, reader.rest());
  rest->SetReadAhead(0);
  return Request{std::move(rest), std::move(destination)};
}

}  // namespace

Result<StreamPtr> DialStream(KeysPtr keys, StreamPtr conn, const NetAddr& destination) {
  ByteWriter address;
  TRY(socks5::WriteAddr(address, destination));
  return std::make_shared<ClientStream>(std::move(conn), std::move(keys), std::move(address));
}

Result<Request> AcceptStream(KeysPtr keys, StreamPtr conn, ReplayFilter& salts) {
  // `conn` is passed as a copy because it is still needed below if the request fails.
  Result<Request> request = ReadRequest(std::make_shared<ServerStream>(conn, keys, salts));
  // Whether closing resets the connection would tell a prober how many bytes were consumed.
  if (!request && conn->CloseWrite()) {
    // Discards input until a read fails. The caller's deadline on the connection bounds this.
    for (std::array<uint8_t, 1024> ignored; conn->Read(ignored);) continue;
  }
  return request;
}

}  // namespace kestrune::shadowsocks::edition_2022
