// The handshake of VLESS encryption. The client's hello carries, for each of the server's keys in
// turn, an X25519 public key or an ML-KEM-768 ciphertext, chained by links that prove each step to
// the server; the last shared key is the non-forward-secret key. A full handshake then exchanges a
// fresh ML-KEM-768 and X25519 pair for forward secrecy, and the server hands out a ticket with
// which later connections skip that exchange and send data at once.
#include <chrono>

#include "core/Corvane/transport/vless/encryption/instance.h"
#include "core/wire/crypto/aead_core.h"
#include "core/wire/crypto/curve25519.h"
#include "platform/random.h"

namespace kestrune::vless::encryption {
namespace {

constexpr size_t kIvSize = 16;
constexpr size_t kX25519Size = crypto::kCurve25519KeySize;
constexpr size_t kSealedLength = 2 + kTagSize;
constexpr size_t kClientPfsPublic = crypto::kMlKemEncapsulationKeySize + kX25519Size;  // 1216
constexpr size_t kServerPfsPublic = crypto::kMlKemCiphertextSize + kX25519Size;        // 1120
constexpr size_t kTicketSealed = sizeof(Ticket) + kTagSize;
constexpr size_t kZeroRttLength = kTicketSealed;
constexpr size_t kFullLength = kClientPfsPublic + kTagSize;  // 1232
constexpr size_t kMinPadding = kSealedLength + kTagSize;

crypto::Secret Concat(ByteView first, ByteView second) {
  crypto::Secret joined(first.begin(), first.end());
  joined.insert(joined.end(), second.begin(), second.end());
  return joined;
}

void SealLength(CountingAead& aead, ByteWriter& out, size_t length) {
  std::array<uint8_t, 2> plain;
  StoreBigEndian<uint16_t>(plain, uint16_t(length));
  out.Put(aead.SealCopy(plain));
}

Result<size_t> OpenLength(CountingAead& aead, Stream& conn) {
  std::array<uint8_t, kSealedLength> sealed = TRY(ReadArray<kSealedLength>(conn));
  std::array<uint8_t, 2> plain;
  TRY(aead.Open(plain, sealed));
  return LoadBigEndian<uint16_t>(plain);
}

// The padding of a hello: its sealed length, then that many sealed zeros.
void SealPadding(CountingAead& aead, ByteWriter& out, size_t total) {
  total = std::max(total, kMinPadding);
  SealLength(aead, out, total - kSealedLength);
  out.Put(aead.SealCopy(Bytes(total - kMinPadding)));
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ClientInstance::ClientInstance() : use_aes_(crypto::HasAesInstructions()) {}

Result<StreamPtr> ClientInstance::Handshake(StreamPtr conn) {
  if (chain_.public_keys.empty()) return Fail("uninitialized");
  const auto iv = platform::RandomArray<kIvSize>();
  Bytes relays(chain_.relays_length);
  crypto::Secret nfs_key;
  std::optional<crypto::KeyStream> link_stream;  // 32 bytes into the previous link's stream
  size_t at = 0;
  for (size_t j = 0; j < chain_.public_keys.size(); ++j) {
    const Bytes& server_key = chain_.public_keys[j];
    MutableBytes part;
    if (server_key.size() == kX25519Size) {
      const crypto::Secret ephemeral = crypto::RandomSecret(kX25519Size);
      nfs_key = TRY(crypto::X25519(ephemeral, server_key));
      part = MutableBytes(relays).subspan(at, kX25519Size);
      CopyBytes(part, crypto::X25519PublicKey(ephemeral));
    } else {
      crypto::Encapsulation sent = TRY(crypto::MlKemEncapsulate(server_key));
      nfs_key = std::move(sent.secret);
      part = MutableBytes(relays).subspan(at, sent.ciphertext.size());
      CopyBytes(part, sent.ciphertext);
    }
    if (chain_.xor_mode != kXorNative) NewCtr(server_key, iv).Apply(part);
    if (link_stream) link_stream->Apply(part.first(32));
    at += part.size();
    if (j + 1 < chain_.public_keys.size()) {
      link_stream = NewCtr(nfs_key, iv);
      const MutableBytes link = MutableBytes(relays).subspan(at, 32);
      CopyBytes(link, chain_.hashes[j + 1]);
      link_stream->Apply(link);
      at += link.size();
    }
  }

  if (seconds_ > 0) {
    std::shared_lock hold(lock_);
    if (Now() < stored_.expire) {
      CommonConnSetup setup;
      setup.use_aes = use_aes_;
      setup.united_key = Concat(stored_.pfs_key, nfs_key);
      CountingAead nfs(iv, nfs_key, use_aes_);
      ByteWriter hello;
      hello.Put(iv).Put(relays);
      SealLength(nfs, hello, kZeroRttLength);
      const Bytes sealed_ticket = nfs.SealCopy(stored_.ticket);
      hello.Put(sealed_ticket);
      setup.refused = [weak = weak_from_this(), pfs_key = stored_.pfs_key] {
        if (const ClientInstancePtr self = weak.lock()) self->Expire(pfs_key);
      };
      hold.unlock();
      setup.aead.emplace(sealed_ticket, setup.united_key, use_aes_);
      setup.pre_write = hello.Take();
      if (chain_.xor_mode == kXorRandom) {
        auto masked = std::make_shared<XorConn>(conn, NewCtr(setup.united_key, iv), std::nullopt,
                                                setup.pre_write.size(), kIvSize);
        setup.xor_conn = masked.get();
        conn = std::move(masked);
      }
      return std::make_shared<CommonConn>(std::move(conn), std::move(setup));
    }
  }
  return FullHandshake(std::move(conn), iv, std::move(relays), std::move(nfs_key));
}

Result<StreamPtr> ClientInstance::FullHandshake(StreamPtr conn, ByteView iv, Bytes relays,
                                                crypto::Secret nfs_key) {
  const crypto::MlKemKey mlkem = crypto::MlKemKey::Generate();
  const crypto::Secret x25519 = crypto::RandomSecret(kX25519Size);
  Bytes pfs_public = mlkem.encapsulation_key();
  const crypto::Curve25519PublicKey x25519_public = crypto::X25519PublicKey(x25519);
  pfs_public.insert(pfs_public.end(), x25519_public.begin(), x25519_public.end());

  CountingAead nfs(iv, nfs_key, use_aes_);
  const PaddingPlan padding = CreatPadding(chain_.padding_lengths, chain_.padding_gaps);
  ByteWriter hello;
  hello.Put(iv).Put(relays);
  SealLength(nfs, hello, kFullLength);
  hello.Put(nfs.SealCopy(pfs_public));
  const size_t fixed = hello.size();
  SealPadding(nfs, hello, padding.total);
  TRY(WriteInPieces(*conn, hello.view(), fixed, padding));

  std::array<uint8_t, kServerPfsPublic + kTagSize> sealed_reply =
      TRY(ReadArray<kServerPfsPublic + kTagSize>(*conn));
  std::array<uint8_t, kServerPfsPublic> server_public;
  TRY(nfs.OpenWith(kLastNonce, server_public, sealed_reply));
  const crypto::Secret mlkem_secret =
      TRY(mlkem.Decapsulate(ByteView(server_public).first(crypto::kMlKemCiphertextSize)));
  const crypto::Secret x25519_secret =
      TRY(crypto::X25519(x25519, ByteView(server_public).last(kX25519Size)));
  const crypto::Secret pfs_key = Concat(mlkem_secret, x25519_secret);

  CommonConnSetup setup;
  setup.use_aes = use_aes_;
  setup.united_key = Concat(pfs_key, nfs_key);
  setup.aead.emplace(pfs_public, setup.united_key, use_aes_);
  setup.peer_aead.emplace(server_public, setup.united_key, use_aes_);

  const auto sealed_ticket = TRY(ReadArray<kTicketSealed>(*conn));
  Ticket ticket;
  TRY(setup.peer_aead->Open(ticket, sealed_ticket));
  const uint16_t lifetime = LoadBigEndian<uint16_t>(ticket);
  if (seconds_ > 0 && lifetime > 0) {
    const std::unique_lock hold(lock_);
    stored_ = {After(std::chrono::seconds(lifetime)), pfs_key, ticket};
  }
  setup.peer_padding = TRY(OpenLength(*setup.peer_aead, *conn));
  if (chain_.xor_mode == kXorRandom) {
    conn = std::make_shared<XorConn>(conn, NewCtr(setup.united_key, iv),
                                     NewCtr(setup.united_key, ticket), 0, setup.peer_padding);
  }
  return std::make_shared<CommonConn>(std::move(conn), std::move(setup));
}

void ClientInstance::Expire(const crypto::Secret& pfs_key) {
  const std::unique_lock hold(lock_);
  if (stored_.pfs_key == pfs_key) stored_.expire = Now();
}

Result<StreamPtr> ServerInstance::Handshake(StreamPtr conn) {
  if (chain_.public_keys.empty()) return Fail("uninitialized");
  Bytes head = TRY(ReadBytes(*conn, kIvSize + chain_.relays_length));
  const ByteView iv = ByteView(head).first(kIvSize);
  const MutableBytes relays = MutableBytes(head).subspan(kIvSize);
  crypto::Secret nfs_key;
  std::optional<crypto::KeyStream> link_stream;
  size_t at = 0;
  for (size_t j = 0; j < chain_.public_keys.size(); ++j) {
    const PrivateKey& key = private_keys_[j];
    const MutableBytes part =
        relays.subspan(at, key.mlkem ? crypto::kMlKemCiphertextSize : kX25519Size);
    if (link_stream) link_stream->Apply(part.first(32));
    if (chain_.xor_mode != kXorNative) NewCtr(chain_.public_keys[j], iv).Apply(part);
    if (key.mlkem) {
      nfs_key = TRY(key.mlkem->Decapsulate(part));
    } else {
      if ((part[31] & 0x80) != 0) {
        return Fail("the highest bit of the last byte of the peer-sent X25519 public key is not 0");
      }
      nfs_key = TRY(crypto::X25519(key.x25519, part));
    }
    at += part.size();
    if (j + 1 < chain_.public_keys.size()) {
      link_stream = NewCtr(nfs_key, iv);
      const MutableBytes link = relays.subspan(at, 32);
      link_stream->Apply(link);
      if (!crypto::ConstantTimeEqual(link, chain_.hashes[j + 1])) {
        return Fail("unexpected hash32: [{}]",
                    std::string(fmt::format("{}", fmt::join(link, " "))));
      }
      at += link.size();
    }
  }

  // The server starts with AES-GCM, and takes the client's cipher from its first seal.
  bool use_aes = true;
  const auto sealed_length = TRY(ReadArray<kSealedLength>(*conn));
  std::optional<CountingAead> nfs(std::in_place, iv, nfs_key, use_aes);
  std::array<uint8_t, 2> length_bytes;
  if (!nfs->Open(length_bytes, sealed_length)) {
    use_aes = false;
    nfs.emplace(iv, nfs_key, use_aes);
    TRY(nfs->Open(length_bytes, sealed_length));
  }
  const size_t length = LoadBigEndian<uint16_t>(length_bytes);
  if (length == kZeroRttLength) return ZeroRtt(std::move(conn), *nfs, nfs_key, iv, use_aes);
  if (length < kFullLength) return Fail("too short length");
  return FullHandshake(std::move(conn), *nfs, length, nfs_key, iv, use_aes);
}

Result<StreamPtr> ServerInstance::ZeroRtt(StreamPtr conn, CountingAead& nfs_aead,
                                          const crypto::Secret& nfs_key, ByteView iv,
                                          bool use_aes) {
  if (seconds_from_ == 0 && seconds_to_ == 0) return Fail("0-RTT is not allowed");
  const auto sealed_ticket = TRY(ReadArray<kTicketSealed>(*conn));
  Ticket ticket;
  TRY(nfs_aead.Open(ticket, sealed_ticket));
  CommonConnSetup setup;
  setup.use_aes = use_aes;
  {
    const std::lock_guard hold(lock_);
    const auto found = sessions_.find(ticket);
    if (found != sessions_.end()) {
      Hash32 seen;
      CopyBytes(seen, nfs_key);
      if (!found->second.nfs_keys.insert(seen).second) return Fail("replay detected");
      setup.united_key = Concat(found->second.pfs_key, nfs_key);
    }
  }
  if (setup.united_key.empty()) {
    // Noise that does not begin with a record, as a server that never knew the ticket sends.
    Bytes noise(1279 + platform::RandomBelow(1000));
    do {
      platform::FillRandom(noise);
    } while (DecodeHeader(ByteView(noise).first(kRecordHeaderSize)));
    (void)conn->Write(noise);
    return Fail("expired ticket");
  }
  setup.pre_write = platform::RandomBytes(16);
  setup.aead.emplace(setup.pre_write, setup.united_key, use_aes);
  setup.peer_aead.emplace(sealed_ticket, setup.united_key, use_aes);
  if (chain_.xor_mode == kXorRandom) {
    conn = std::make_shared<XorConn>(conn, NewCtr(setup.united_key, setup.pre_write),
                                     NewCtr(setup.united_key, iv), setup.pre_write.size(), 0);
  }
  return std::make_shared<CommonConn>(std::move(conn), std::move(setup));
}

Result<StreamPtr> ServerInstance::FullHandshake(StreamPtr conn, CountingAead& nfs_aead,
                                                size_t hello_size, const crypto::Secret& nfs_key,
                                                ByteView iv, bool use_aes) {
  Bytes client_public = TRY(ReadBytes(*conn, hello_size));
  TRY(nfs_aead.Open(client_public, client_public));
  client_public.resize(kClientPfsPublic);
  crypto::Encapsulation sent = TRY(
      crypto::MlKemEncapsulate(ByteView(client_public).first(crypto::kMlKemEncapsulationKeySize)));
  const crypto::Secret x25519 = crypto::RandomSecret(kX25519Size);
  const crypto::Secret x25519_secret =
      TRY(crypto::X25519(x25519, ByteView(client_public).last(kX25519Size)));
  Bytes server_public = std::move(sent.ciphertext);
  const crypto::Curve25519PublicKey x25519_public = crypto::X25519PublicKey(x25519);
  server_public.insert(server_public.end(), x25519_public.begin(), x25519_public.end());
  const crypto::Secret pfs_key = Concat(sent.secret, x25519_secret);

  CommonConnSetup setup;
  setup.use_aes = use_aes;
  setup.united_key = Concat(pfs_key, nfs_key);
  setup.aead.emplace(server_public, setup.united_key, use_aes);
  setup.peer_aead.emplace(client_public, setup.united_key, use_aes);
  const Ticket ticket = IssueTicket(pfs_key);

  const PaddingPlan padding = CreatPadding(chain_.padding_lengths, chain_.padding_gaps);
  ByteWriter hello;
  Bytes sealed_public(server_public.size() + kTagSize);
  nfs_aead.SealWith(kLastNonce, sealed_public, server_public);
  hello.Put(sealed_public).Put(setup.aead->SealCopy(ticket));
  const size_t fixed = hello.size();
  SealPadding(*setup.aead, hello, padding.total);
  TRY(WriteInPieces(*conn, hello.view(), fixed, padding));

  const size_t client_padding = TRY(OpenLength(nfs_aead, *conn));
  Bytes sealed_padding = TRY(ReadBytes(*conn, client_padding));
  TRY(nfs_aead.Open(sealed_padding, sealed_padding));
  if (chain_.xor_mode == kXorRandom) {
    conn = std::make_shared<XorConn>(conn, NewCtr(setup.united_key, ticket),
                                     NewCtr(setup.united_key, iv), 0, 0);
  }
  return std::make_shared<CommonConn>(std::move(conn), std::move(setup));
}

Ticket ServerInstance::IssueTicket(const crypto::Secret& pfs_key) {
  Ticket ticket = platform::RandomArray<sizeof(Ticket)>();
  int64_t lifetime;
  if (seconds_to_ != 0) {
    lifetime = RandBetween(seconds_from_, seconds_to_);
  } else {
    // From half to nearly all of the given lifetime, without a product that could overflow.
    const int64_t share = 50 + int64_t(platform::RandomBelow(50));
    lifetime = seconds_from_ / 100 * share + seconds_from_ % 100 * share / 100;
  }
  StoreBigEndian<uint16_t>(MutableBytes(ticket).first(2), uint16_t(lifetime));
  if (lifetime > 0) {
    const std::lock_guard hold(lock_);
    const int64_t longest = std::min<int64_t>(std::max(seconds_from_, seconds_to_), INT32_MAX);
    lasts_[(UnixSeconds() + longest) / 60 + 2] = ticket;
    tickets_.push_back(ticket);
    sessions_[ticket].pfs_key = pfs_key;
  }
  return ticket;
}

bool ServerInstance::SweepTickets() {
  const std::lock_guard hold(lock_);
  if (closed_) return false;
  const int64_t minute = UnixSeconds() / 60;
  std::optional<Ticket> last;
  if (const auto found = lasts_.find(minute); found != lasts_.end()) last = found->second;
  lasts_.erase(minute);
  lasts_.erase(minute - 1);
  if (!last) return true;
  size_t swept = 0;
  while (swept < tickets_.size()) {
    sessions_.erase(tickets_[swept]);
    if (tickets_[swept++] == *last) break;
  }
  tickets_.erase(tickets_.begin(), tickets_.begin() + ptrdiff_t(swept));
  return true;
}

}  // namespace kestrune::vless::encryption
