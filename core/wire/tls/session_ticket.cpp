/*
 * Carries resumption state from a TLS 1.3 server to its client and back inside the ticket itself.
 * IssueTicket derives a PSK from the resumption master and a random nonce, has TicketKeys::Seal
 * encrypt it with the connection's details, and returns the message that carries nonce and ticket.
 * ReceiveTicket derives the same PSK from that nonce and keeps the ticket as opaque bytes. When a
 * ticket is presented again, Open recovers its contents and ClaimEarlyData decides whether its
 * early data may be taken, using a mutex-guarded record of recent claims.
 */
#include "core/wire/tls/session_ticket.h"

#include "core/wire/tls/key_schedule.h"
#include "core/wire/tls/messages.h"
#include "platform/random.h"

namespace kestrune::tls {
namespace {

constexpr size_t kTicketKeySize = 32;
constexpr size_t kNonceSize = 12;
// RFC 8446, 4.6.1: no ticket lives longer than a week.
constexpr uint32_t kMaxLifetime = 7 * 24 * 3600;
constexpr uint32_t kIssuedLifetime = 24 * 3600;
// How far the age that a client gives may be from the ticket's true age, and how long a ticket's
// use is remembered: longer than any hello with that ticket passes the age check.
constexpr auto kAgeTolerance = std::chrono::seconds(10);
// A hello giving age 110 s at a true age of 100 s still passes at 120 s, 20 s after its first
// claim; the 30 s here outlast that.
constexpr auto kClaimMemory = 3 * kAgeTolerance;
// With claims kept for 30 s, a steady rate above about 2184 a second (65536 / 30) reaches this
// limit.
constexpr size_t kMaxClaims = 1 << 16;

int64_t Milliseconds(WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

WallTime FromMilliseconds(uint64_t ms) {
  return WallTime(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

Result<std::string> ReadText(ByteReader& reader, size_t width) {
  return std::string(AsText(TRY(reader.Prefixed(width))));
}

}  // namespace

// Reads the fields in the order and with the length widths that Encode writes. The encoding
// carries no version, so changing the layout misreads tickets already stored.
Result<ClientTicket> ClientTicket::Decode(ByteView encoded) {
  return tls::Decode(encoded, "ticket", [](ByteReader& reader) -> Result<ClientTicket> {
    ClientTicket ticket;
    ticket.suite = TRY(reader.U16());
    ticket.psk = crypto::ToSecret(TRY(reader.Prefixed(1)));
    ticket.ticket = ToBytes(TRY(reader.Prefixed(2)));
    ticket.age_add = TRY(reader.U32());
    ticket.lifetime_seconds = TRY(reader.U32());
    ticket.max_early_data = TRY(reader.U32());
    ticket.received = FromMilliseconds(TRY(reader.U64()));
    ticket.server_name = TRY(ReadText(reader, 2));
    ticket.alpn = TRY(ReadText(reader, 1));
    ticket.application_data = ToBytes(TRY(reader.Prefixed(2)));
    return ticket;
  });
}

Bytes ClientTicket::Encode() const {
  ByteWriter writer;
  writer.U16(suite).Prefixed(1, psk).Prefixed(2, ticket);
  writer.U32(age_add).U32(lifetime_seconds).U32(max_early_data);
  writer.U64(static_cast<uint64_t>(Milliseconds(received)));
  writer.Prefixed(2, AsBytes(server_name)).Prefixed(1, AsBytes(alpn));
  writer.Prefixed(2, application_data);
  return writer.Take();
}

bool ClientTicket::Expired(WallTime now) const {
  // A clock set back to before the ticket came counts as expired, and so does the exact moment at
  // which the lifetime ends.
  return now < received || now >= received + std::chrono::seconds(lifetime_seconds);
}

uint32_t ClientTicket::ObfuscatedAge(WallTime now) const {
  const int64_t age = std::max<int64_t>(Milliseconds(now) - Milliseconds(received), 0);
  // The sum wraps modulo 2^32, as RFC 8446 defines it: an age of 5000 ms with an addition of
  // 0xffffffff gives 4999.
  return static_cast<uint32_t>(static_cast<uint64_t>(age) + age_add);
}

Result<NewSessionTicket> NewSessionTicket::Parse(ByteView message) {
  const ByteView body = TRY(BodyOf(message, MessageType::kNewSessionTicket));
  return Decode(body, "NewSessionTicket", [](ByteReader& reader) -> Result<NewSessionTicket> {
    NewSessionTicket ticket;
    ticket.lifetime_seconds = TRY(reader.U32());
    ticket.age_add = TRY(reader.U32());
    ticket.nonce = ToBytes(TRY(reader.Prefixed(1)));
    ticket.ticket = ToBytes(TRY(reader.Prefixed(2)));
    if (ticket.ticket.empty()) return Refuse(Alert::kDecodeError, "empty ticket");
    ticket.extensions = TRY(Extensions::Read(reader));
    return ticket;
  });
}

Bytes NewSessionTicket::Marshal() const {
  ByteWriter body;
  body.U32(lifetime_seconds).U32(age_add).Prefixed(1, nonce).Prefixed(2, ticket);
  extensions.Write(body);
  return MakeMessage(MessageType::kNewSessionTicket, body.view());
}

Result<uint32_t> NewSessionTicket::MaxEarlyData() const {
  const Bytes* body = extensions.Find(extension::kEarlyData);
  if (body == nullptr) return 0u;
  return Decode(*body, "early_data", [](ByteReader& reader) { return reader.U32(); });
}

// A setting of exactly 32 bytes is the key itself; one of any other length but zero is hashed with
// SHA-256, which also gives 32 bytes.
TicketKeys::TicketKeys(ByteView key)
    : key_(key.empty() ? crypto::RandomSecret(kTicketKeySize)
           : key.size() == kTicketKeySize
               ? crypto::ToSecret(key)
               : crypto::TakeSecret(crypto::Digest(crypto::Hash::kSha256, {key}))),
      created_(std::chrono::system_clock::now()) {}

// The result is the nonce followed by the ciphertext with its tag, which is how Open splits it.
// The order of the plaintext's fields must match Open's reader.
Bytes TicketKeys::Seal(const TicketContents& contents) const {
  ByteWriter plain;
  plain.Put(contents.id).U16(contents.suite).Prefixed(1, contents.psk);
  plain.U64(static_cast<uint64_t>(Milliseconds(contents.issued)));
  plain.U32(contents.age_add).U32(contents.lifetime_seconds).U32(contents.max_early_data);
  plain.Prefixed(2, AsBytes(contents.server_name)).Prefixed(1, AsBytes(contents.alpn));
  plain.Prefixed(2, contents.application_data);
  const crypto::Secret secret = crypto::TakeSecret(plain.Take());
  // AES-GCM loses its protection when a nonce repeats under one key, so each ticket draws a new
  // one.
  const auto nonce = platform::RandomArray<kNonceSize>();
  crypto::Aead aead = *crypto::Aead::New(crypto::AeadKind::kAesGcm, key_);
  Bytes ticket(nonce.begin(), nonce.end());
  Append(ticket, aead.SealCopy(nonce, secret));
  return ticket;
}

std::optional<TicketContents> TicketKeys::Open(ByteView ticket) const {
  // The ticket comes from the peer and may be of any length; the split below needs at least the
  // nonce.
  if (ticket.size() < kNonceSize + crypto::Aead::kTagSize) return std::nullopt;
  crypto::Aead aead = *crypto::Aead::New(crypto::AeadKind::kAesGcm, key_);
  auto plain = aead.OpenCopy(ticket.first(kNonceSize), ticket.subspan(kNonceSize));
  if (!plain) return std::nullopt;
  const crypto::Secret secret = crypto::TakeSecret(std::move(*plain));
  auto contents = Decode(secret, "ticket", [](ByteReader& reader) -> Result<TicketContents> {
    TicketContents contents;
    contents.id = TRY(reader.Array<16>());
    contents.suite = TRY(reader.U16());
    contents.psk = crypto::ToSecret(TRY(reader.Prefixed(1)));
    contents.issued = FromMilliseconds(TRY(reader.U64()));
    contents.age_add = TRY(reader.U32());
    contents.lifetime_seconds = TRY(reader.U32());
    contents.max_early_data = TRY(reader.U32());
    contents.server_name = TRY(ReadText(reader, 2));
    contents.alpn = TRY(ReadText(reader, 1));
    contents.application_data = ToBytes(TRY(reader.Prefixed(2)));
    return contents;
  });
  if (!contents) return std::nullopt;
  return std::move(*contents);
}

bool TicketKeys::ClaimEarlyData(const TicketContents& contents, uint32_t client_age_ms,
                                WallTime now) {
  if (contents.issued < created_) return false;
  const auto age = std::chrono::milliseconds(client_age_ms);
  const auto true_age = now - contents.issued;
  // At a true age of 60 s, given ages from 50 s to 70 s pass.
  if (age > true_age + kAgeTolerance || age + kAgeTolerance < true_age) return false;
  const std::string id(AsText(contents.id));
  const std::lock_guard lock(mutex_);
  // claims_ holds the order of expiry and claimed_ serves the lookup, so an id enters and leaves
  // both together. Expired claims go first, which frees room before the limit is checked.
  while (!claims_.empty() && claims_.front().first <= now) {
    claimed_.erase(std::string(AsText(claims_.front().second)));
    claims_.pop_front();
  }
  // A server that is asked more often than it can remember takes no early data for a while.
  if (claims_.size() >= kMaxClaims) return false;
  // Test and claim are one step under the lock, so of two tasks with the same ticket only one gets
  // true.
  if (!claimed_.insert(id).second) return false;
  claims_.emplace_back(now + kClaimMemory, contents.id);
  return true;
}

Bytes IssueTicket(const Session& session, const TicketKeys& keys, WallTime now,
                  uint32_t max_early_data, ByteView application_data) {
  // The session must have a TLS 1.3 suite, since the result of the lookup is dereferenced
  // directly.
  const CipherSuite& suite = *FindCipherSuite(kVersionTls13, session.state.cipher_suite);
  NewSessionTicket message;
  message.lifetime_seconds = kIssuedLifetime;
  message.age_add = LoadBigEndian<uint32_t>(platform::RandomArray<4>());
  message.nonce = platform::RandomBytes(8);
  TicketContents contents;
  contents.id = platform::RandomArray<16>();
  contents.suite = suite.id;
  // The nonce gives each ticket a PSK of its own, even when one session is issued several.
  contents.psk = TicketPsk(suite, session.resumption_master, message.nonce);
  contents.issued = now;
  // Sealed as well as sent, so that the server can later take it off the age in a hello.
  contents.age_add = message.age_add;
  contents.lifetime_seconds = message.lifetime_seconds;
  contents.max_early_data = max_early_data;
  contents.server_name = session.state.server_name;
  contents.alpn = session.state.alpn;
  contents.application_data = ToBytes(application_data);
  message.ticket = keys.Seal(contents);
  // Left out for 0, since MaxEarlyData reads a missing extension as 0.
  if (max_early_data != 0) {
    message.extensions.Set(extension::kEarlyData, ByteWriter().U32(max_early_data).Take());
  }
  return message.Marshal();
}

Result<ClientTicket> ReceiveTicket(const Session& session, ByteView message, WallTime now) {
  const NewSessionTicket received = TRY(NewSessionTicket::Parse(message));
  if (received.lifetime_seconds > kMaxLifetime) {
    return Refuse(Alert::kIllegalParameter, "ticket lifetime over a week");
  }
  const CipherSuite* suite = FindCipherSuite(kVersionTls13, session.state.cipher_suite);
  // The PSK is derived from the resumption master, so without one the ticket could not be used.
  if (suite == nullptr || session.resumption_master.empty()) {
    return Refuse(Alert::kUnexpectedMessage, "ticket without a TLS 1.3 handshake");
  }
  // application_data stays empty here; the caller may fill it before encoding the ticket.
  ClientTicket ticket;
  ticket.suite = suite->id;
  ticket.psk = TicketPsk(*suite, session.resumption_master, received.nonce);
  ticket.ticket = received.ticket;
  ticket.age_add = received.age_add;
  ticket.lifetime_seconds = received.lifetime_seconds;
  ticket.max_early_data = TRY(received.MaxEarlyData());
  ticket.received = now;
  ticket.server_name = session.state.server_name;
  ticket.alpn = session.state.alpn;
  return ticket;
}

}  // namespace kestrune::tls
