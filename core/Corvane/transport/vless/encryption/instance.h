// VLESS encryption: a post-quantum layer under VLESS, set by one value on each side, the client's
// `encryption` and the server's `decryption`:
//
//   mlkem768x25519plus.MODE.0rtt|1rtt|SECONDS[-SECONDS][s].KEY[.KEY...][.PADDING...]
//
// MODE is "native", "xorpub" or "random". A key is URL-safe Base64 without padding: the client
// names the server's X25519 public keys (32 bytes) and ML-KEM-768 encapsulation keys (1184), the
// server the matching X25519 private keys and ML-KEM-768 seeds (64), in the same order. The
// shorter items are padding items, p-min-max, for lengths and pauses in turn.
//
// An instance belongs to one proxy or listener and is shared by all its connections; any task may
// run a handshake.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/Corvane/transport/vless/encryption/record.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/mlkem.h"

namespace kestrune::vless::encryption {

inline constexpr std::string_view kMethod = "mlkem768x25519plus";
inline constexpr uint32_t kXorNative = 0;
inline constexpr uint32_t kXorPublicKeys = 1;
inline constexpr uint32_t kXorRandom = 2;

using Hash32 = std::array<uint8_t, 32>;
using Ticket = std::array<uint8_t, 16>;

Status ParsePadding(std::string_view text, std::vector<PaddingItem>& lengths,
                    std::vector<PaddingItem>& gaps);

// What both sides know of the server's keys.
struct KeyChain {
  std::vector<Bytes> public_keys;  // X25519 public keys and ML-KEM-768 encapsulation keys
  std::vector<Hash32> hashes;
  size_t relays_length = 0;  // what the chain takes in a client's hello
  uint32_t xor_mode = kXorNative;
  std::vector<PaddingItem> padding_lengths;
  std::vector<PaddingItem> padding_gaps;

  Status Add(Bytes public_key);
  Status Finish(uint32_t mode, std::string_view padding);
};

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  ClientInstance();

  // `seconds` above 0 reuses a ticket while it lasts.
  Status Init(const std::vector<Bytes>& keys, uint32_t xor_mode, uint32_t seconds,
              std::string_view padding);

  // Before the first request on a fresh stream. A 0-RTT hello goes out with the first write.
  Result<StreamPtr> Handshake(StreamPtr conn);

  // Whether records use AES-GCM: where the processor has AES instructions, unless set otherwise.
  void SetUseAes(bool use_aes) { use_aes_ = use_aes; }

 private:
  struct StoredTicket {
    TimePoint expire{};
    crypto::Secret pfs_key;
    Ticket ticket{};
  };

  Result<StreamPtr> FullHandshake(StreamPtr conn, ByteView iv, Bytes relays,
                                  crypto::Secret nfs_key);
  // A refused ticket, still the one stored, is used no more.
  void Expire(const crypto::Secret& pfs_key);

  KeyChain chain_;
  uint32_t seconds_ = 0;
  bool use_aes_;
  std::shared_mutex lock_;
  StoredTicket stored_;
};
using ClientInstancePtr = std::shared_ptr<ClientInstance>;

class ServerInstance {
 public:
  ServerInstance() = default;

  Status Init(const std::vector<Bytes>& keys, uint32_t xor_mode, int64_t seconds_from,
              int64_t seconds_to, std::string_view padding);

  // On an accepted stream. A failure has sent nothing but, to a ticket it doesn't know, noise.
  Result<StreamPtr> Handshake(StreamPtr conn);

  // Ends the clean-up of tickets; handshakes under way go on.
  Status Close();

 private:
  struct Session {
    crypto::Secret pfs_key;
    std::set<Hash32> nfs_keys;  // seen with this ticket
  };
  struct PrivateKey {
    crypto::Secret x25519;                  // or
    std::optional<crypto::MlKemKey> mlkem;  // one of these
  };

  Result<StreamPtr> ZeroRtt(StreamPtr conn, CountingAead& nfs_aead, const crypto::Secret& nfs_key,
                            ByteView iv, bool use_aes);
  Result<StreamPtr> FullHandshake(StreamPtr conn, CountingAead& nfs_aead, size_t hello_size,
                                  const crypto::Secret& nfs_key, ByteView iv, bool use_aes);
  Ticket IssueTicket(const crypto::Secret& pfs_key);
  // False once the instance is closed.
  bool SweepTickets();

  KeyChain chain_;
  std::vector<PrivateKey> private_keys_;
  int64_t seconds_from_ = 0;
  int64_t seconds_to_ = 0;

  std::mutex lock_;
  bool closed_ = false;
  bool tickets_on_ = false;
  std::map<int64_t, Ticket> lasts_;  // by the minute of their clean-up
  std::vector<Ticket> tickets_;      // in the order of issue
  std::map<Ticket, Session> sessions_;

  TaskGroup tasks_;
};
using ServerInstancePtr = std::shared_ptr<ServerInstance>;

// None for "" and "none".
Result<ClientInstancePtr> NewClient(std::string_view value);
Result<ServerInstancePtr> NewServer(std::string_view value);

}  // namespace kestrune::vless::encryption
