// Resumption from the server's side and the message between the two: the NewSessionTicket that a
// TLS 1.3 server sends after the handshake, the keys that seal what the server must know again
// into the ticket itself, and the check that keeps early data from being replayed.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "core/wire/crypto/aead.h"
#include "core/wire/tls/extensions.h"
#include "core/wire/tls/handshake.h"
#include "core/wire/tls/ticket.h"

namespace kestrune::tls {

// The early_data extension of a ticket that QUIC's early data may use; QUIC allows no other size.
inline constexpr uint32_t kQuicMaxEarlyData = 0xffffffff;

struct NewSessionTicket {
  static Result<NewSessionTicket> Parse(ByteView message);
  Bytes Marshal() const;
  // 0 when the ticket allows no early data.
  Result<uint32_t> MaxEarlyData() const;

  uint32_t lifetime_seconds = 0;
  uint32_t age_add = 0;
  Bytes nonce;
  Bytes ticket;
  Extensions extensions;
};

// What a server seals into a ticket.
struct TicketContents {
  std::array<uint8_t, 16> id{};
  uint16_t suite = 0;
  crypto::Secret psk;
  WallTime issued{};
  uint32_t age_add = 0;
  uint32_t lifetime_seconds = 0;
  uint32_t max_early_data = 0;
  std::string server_name;
  std::string alpn;
  Bytes application_data;
};

// The key of one server's tickets, and the memory of the early data that it has taken. Any task
// may use it; it locks for itself and never waits.
class TicketKeys {
 public:
  // `key` comes from a setting; empty draws a random one, so that tickets last as long as this
  // object does.
  explicit TicketKeys(ByteView key = {});

  Bytes Seal(const TicketContents& contents) const;
  // None for a ticket that another key sealed, or that was changed.
  std::optional<TicketContents> Open(ByteView ticket) const;

  // Whether the early data of a hello that offers this ticket, with this age, may be taken. Each
  // ticket's early data is taken once, while the age that the client gives is within a few seconds
  // of the ticket's true age, so a hello that is sent again later is refused for its age and one
  // sent again at once for its ticket. Tickets from before this object was made are refused, since
  // it has no memory of their use.
  bool ClaimEarlyData(const TicketContents& contents, uint32_t client_age_ms, WallTime now);

 private:
  crypto::Secret key_;
  const WallTime created_;
  std::mutex mutex_;
  std::deque<std::pair<WallTime, std::array<uint8_t, 16>>> claims_;  // oldest first
  std::unordered_set<std::string> claimed_;
};

// The ticket for the client of a handshake that our server ran.
Bytes IssueTicket(const Session& session, const TicketKeys& keys, WallTime now,
                  uint32_t max_early_data, ByteView application_data);

// What a client keeps of a ticket that came after its handshake.
Result<ClientTicket> ReceiveTicket(const Session& session, ByteView message, WallTime now);

}  // namespace kestrune::tls
