// What a client has offered, and the checks that a server selects nothing else. Every check reads
// the hello itself, so it holds whatever a fingerprint or an edit put there.
#pragma once

#include "core/wire/tls/ech.h"
#include "core/wire/tls/handshake.h"
#include "core/wire/tls/key_share.h"

namespace kestrune::tls {

class ClientOffer {
 public:
  // The configuration outlives the offer.
  static Result<ClientOffer> New(const ClientConfig& config);

  const ClientConfig& config() const { return *config_; }
  // The hello that the server is to answer, which under ECH is the inner one.
  const ClientHello& hello() const { return hello_; }
  // The message that goes on the wire.
  const Bytes& message() const { return message_; }
  bool uses_ech() const { return ech_.has_value(); }
  // The suite of the ticket that the hello offers to resume with; null when it offers none.
  const CipherSuite* psk_suite() const { return psk_suite_; }
  // The keys of early data, where the hello offers it.
  std::optional<TrafficSecret> EarlyTrafficSecret() const;

  // Turns the offer into the second one, as the server requested with the suite it chose. The
  // transcript ends with the request.
  Status Retry(const ServerHello& request, const CipherSuite& suite, ByteView transcript);

  // The suite, and with it the version, that the server selected.
  Result<const CipherSuite*> SelectedSuite(const ServerHello& answer) const;
  Result<crypto::Secret> Agree(const KeyShareEntry& answer) const;
  // Refuses an extension that was not offered, or that has no place in this message.
  Status CheckExtensions(const Extensions& answer, const CodeList& allowed) const;
  Result<std::string> SelectedAlpn(const Extensions& answer) const;
  // The most content that the server takes in a record.
  Result<size_t> RecordLimit(const Extensions& answer, uint16_t version) const;

 private:
  explicit ClientOffer(const ClientConfig& config) : config_(&config) {}
  Status GenerateShares(bool one_x25519_key);
  void ChooseTicket();
  // `transcript` holds what comes before the hello, for its binder.
  void Compose(ByteView transcript = {});
  void Bind(ByteView transcript);

  const ClientConfig* config_;
  ClientHello draft_;  // before padding and ECH
  ClientHello hello_;
  Bytes message_;
  std::vector<KeyShare> shares_;
  std::optional<EchClient> ech_;
  const CipherSuite* psk_suite_ = nullptr;
  bool early_data_ = false;
};

// The two continuations of RunClientHandshake, from the server's first answer on.
Result<Session> ContinueClient13(HandshakeChannel& channel, ClientOffer& offer, Bytes answer);
Result<Session> ContinueClient12(HandshakeChannel& channel, const ClientOffer& offer, Bytes answer);

}  // namespace kestrune::tls
