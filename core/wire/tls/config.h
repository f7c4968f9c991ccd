// The settings of a TLS client and of a TLS server. Both are plain values, cheap enough to copy for
// each connection. Their functions are called in the handshaking task, from any loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/crypto/secret.h"
#include "core/wire/tls/certificate.h"
#include "core/wire/tls/protocol.h"
#include "core/wire/tls/ticket.h"

namespace kestrune::tls {

struct KeyAgreement {
  Bytes public_key;
  crypto::Secret secret;
};

struct ClientHello;
struct ServerHello;
struct Fingerprint;
class KeyShare;
class TicketKeys;

using Clock = std::function<WallTime()>;
// Gives the key pair for one handshake. It may wait.
using KeyPairLoader = std::function<Result<KeyPair>()>;
// Decides on a server's chain. It must not wait.
using ChainCheck = std::function<Status(const Chain& chain, std::string_view server_name)>;

struct ClientConfig {
  // Sent, unless it is an IP address, and what the certificate must be for.
  std::string server_name;
  // With a fingerprint the browser's own list is sent instead.
  std::vector<std::string> alpn;
  uint16_t min_version = kVersionTls12;
  uint16_t max_version = kVersionTls13;

  CertPool roots;
  Clock now = &std::chrono::system_clock::now;
  bool insecure_skip_verify = false;
  // Takes the place of the check against `roots`, and holds whatever `insecure_skip_verify` says.
  ChainCheck verify;
  // The client certificate, for a server that asks.
  KeyPairLoader certificate;

  // libssl can do none of what follows: setting any of it selects our own handshake.

  // The browser whose hello to send.
  const Fingerprint* fingerprint = nullptr;
  // Hides the hello in Encrypted Client Hello. A server that doesn't accept it fails the handshake.
  Bytes ech_config_list;
  // Change the hello's shape, in order, before keys and padding go in.
  std::vector<std::function<void(ClientHello&)>> hello_edits;
  // Sees the hello exactly as it will be sent, and may change its random and session id. Not for
  // use with ECH, which signs those.
  std::function<Status(ClientHello&, const std::vector<KeyShare>&)> seal_hello;
  // Sees the ServerHello message, or a request to retry, before any certificate is checked.
  std::function<void(ByteView message)> observe_server_hello;
  // TLS 1.2: our half of the key exchange on the server's group and key, in place of a fresh key
  // pair: the public key to send and the shared secret.
  std::function<Result<KeyAgreement>(uint16_t group, ByteView server_key)> answer_key_exchange;
  // Accepts an Ed25519 signature from the server although the hello does not offer it.
  bool accept_ed25519 = false;

  // For a handshake that QUIC carries: our transport parameters, sent in the hello. Setting them
  // asks for TLS 1.3 alone, with no session id, and a server that sends none of its own fails the
  // handshake. The server's are in ConnectionState.
  Bytes quic_transport_parameters;

  // A ticket from an earlier connection to the same server, offered for resuming. A server that
  // declines it gets a full handshake. Not offered with ECH.
  std::optional<ClientTicket> ticket;
  // Offers early data under `ticket`, where the ticket allows it. Only QUIC can send it, in packets
  // of its own: the handshake then gives the channel early keys at once, and never ends the early
  // data with a message.
  bool early_data = false;
};

enum class ClientAuthType { kNone, kRequest, kRequireAny, kVerifyIfGiven, kRequireAndVerify };

// A key with which a server opens Encrypted Client Hellos.
struct EchKey {
  Bytes config;  // the ECHConfig that clients know it by
  crypto::Secret private_key;
};

struct ServerConfig {
  KeyPairLoader certificate;
  // When set, chooses by the name that the client asks for, in place of `certificate`.
  std::function<Result<KeyPair>(std::string_view server_name)> certificate_for_name;
  // In our order of preference.
  std::vector<std::string> alpn;
  uint16_t min_version = kVersionTls12;
  uint16_t max_version = kVersionTls13;

  ClientAuthType client_auth = ClientAuthType::kNone;
  CertPool client_roots = CertPool::Of({});
  Clock now = &std::chrono::system_clock::now;

  // Gives the keys for one handshake. It may wait.
  std::function<std::vector<EchKey>()> ech_keys;

  // For a handshake that QUIC carries: sees the client's transport parameters and gives ours for
  // EncryptedExtensions. A client that sends none fails the handshake.
  std::function<Result<Bytes>(ByteView client_parameters)> quic_transport_parameters;

  // Opens the tickets of clients that resume; null resumes none. Not with client certificates,
  // which a resumption would not check again.
  std::shared_ptr<TicketKeys> tickets;
  // Decides on early data from a client that resumes, once the ticket has been found fresh and
  // unused: it sees what the ticket was issued with. Null takes none.
  std::function<bool(ByteView application_data)> accept_early_data;

  // Sees the first ClientHello message as it came, before anything is answered, for a server that
  // knows its clients by their hello. Its failure ends the handshake. It may have the last word on
  // the ServerHello (keeping the suite and the key share) and name the client, which the
  // connection's state then holds.
  struct HelloVerdict {
    std::function<void(ServerHello&)> edit_hello;
    std::string user;
  };
  std::function<Result<HelloVerdict>(ByteView client_hello)> inspect_hello;
};

// What a handshake settled on.
struct ConnectionState {
  // 0 where there has been no handshake.
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;  // known after our own handshake only
  std::string alpn;
  std::string server_name;
  // DER. Kept by a server only, which may want to know who its client is.
  std::vector<Bytes> client_certificates;
  bool ech_accepted = false;
  // The client, as the server's inspect_hello named it.
  std::string user;
  // The peer's, where QUIC carried the handshake.
  Bytes quic_transport_parameters;
  // Whether the handshake resumed with a ticket, and whether the server took the early data.
  bool resumed = false;
  bool early_data_accepted = false;
};

}  // namespace kestrune::tls
