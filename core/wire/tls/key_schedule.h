// How secrets derive from a key exchange and the transcript: RFC 8446, 7.1 and RFC 5246, 6.3.
#pragma once

#include "core/wire/tls/cipher_suite.h"

namespace kestrune::tls {

enum class Side { kClient, kServer };

// What protects one direction: a traffic secret in TLS 1.3; the key and then the IV in TLS 1.2.
struct TrafficSecret {
  const CipherSuite* suite = nullptr;
  crypto::Secret secret;
};

struct TrafficSecrets {
  TrafficSecret client;
  TrafficSecret server;
};

// The handshake messages so far. They are kept whole, since the hash is not known at first and a
// TLS 1.2 client signs them with a hash of the server's choice.
class Transcript {
 public:
  void Add(ByteView message) { Append(messages_, message); }
  ByteView messages() const { return messages_; }
  Bytes Hash(const CipherSuite& suite) const { return crypto::Digest(suite.hash, {messages_}); }
  // Replaces the first hello by its hash, as a request to retry has both sides do.
  void Restart(const CipherSuite& suite);

 private:
  Bytes messages_;
};

// Derives keying material for the layers above.
struct Exporter {
  Result<crypto::Secret> Export(std::string_view label, ByteView context, size_t size) const;

  const CipherSuite* suite = nullptr;
  // Empty after a TLS 1.2 handshake without the extended master secret, whose keys two different
  // connections can be made to share.
  crypto::Secret secret;
  Bytes randoms;  // TLS 1.2 only
};

crypto::Secret ExpandLabel(crypto::Hash hash, ByteView secret, std::string_view label,
                           ByteView context, size_t size);

// The first stage of the TLS 1.3 schedule: from a key that the two ends share from before, or from
// none.
class EarlySecret {
 public:
  EarlySecret(const CipherSuite& suite, ByteView psk);

  const crypto::Secret& secret() const { return secret_; }
  // What a resumption's binders are made with.
  crypto::Secret BinderKey() const;
  // What protects the client's early data; the transcript ends with its ClientHello.
  TrafficSecret ClientEarlyTraffic(const Transcript& transcript) const;

 private:
  const CipherSuite& suite_;
  crypto::Secret secret_;
};

class KeySchedule13 {
 public:
  // The transcript ends with the ServerHello. `psk` is the key of a resumption, if any.
  KeySchedule13(const CipherSuite& suite, ByteView shared_secret, const Transcript& transcript,
                ByteView psk = {});

  const TrafficSecrets& handshake() const { return handshake_; }
  Bytes Finished(Side side, const Transcript& transcript) const;
  // For these the transcript ends with the server's Finished.
  TrafficSecrets Application(const Transcript& transcript) const;
  Exporter MakeExporter(const Transcript& transcript) const;
  // Where the keys of later resumptions come from; the transcript ends with the client's Finished.
  crypto::Secret ResumptionMaster(const Transcript& transcript) const;

 private:
  const CipherSuite& suite_;
  TrafficSecrets handshake_;
  crypto::Secret master_;
};

// The key of one ticket, from the connection's resumption master secret and the ticket's nonce.
crypto::Secret TicketPsk(const CipherSuite& suite, ByteView resumption_master, ByteView nonce);

class KeySchedule12 {
 public:
  KeySchedule12(const CipherSuite& suite, const Random& client, const Random& server)
      : suite_(suite), client_random_(client), server_random_(server) {}

  // The transcript ends with the ClientKeyExchange.
  void DeriveMaster(ByteView shared_secret, const Transcript& transcript, bool extended);
  void SetMaster(crypto::Secret master, bool extended);

  Bytes Finished(Side side, const Transcript& transcript) const;
  TrafficSecrets Application() const;
  Exporter MakeExporter() const;

 private:
  const CipherSuite& suite_;
  Random client_random_;
  Random server_random_;
  crypto::Secret master_;
  bool extended_ = false;
};

}  // namespace kestrune::tls
