// Encrypted Client Hello (RFC 9849): the real hello travels sealed inside one for a public name.
#pragma once

#include <optional>

#include "core/wire/crypto/hpke.h"
#include "core/wire/tls/config.h"
#include "core/wire/tls/hello.h"
#include "core/wire/tls/key_schedule.h"

namespace kestrune::tls {

struct EchConfig {
  // The usable entries of an ECHConfigList: those of our version, KEM and ciphers that have no
  // mandatory extension.
  static Result<std::vector<EchConfig>> ParseList(ByteView list);
  // One usable ECHConfig.
  static Result<EchConfig> Parse(ByteView encoded);

  Bytes encoded;
  uint8_t id = 0;
  Bytes public_key;
  std::vector<crypto::HpkeSuite> suites;
  uint8_t max_name_length = 0;
  std::string public_name;
};

// The extension's body in an outer hello.
struct EchOuter {
  static Result<EchOuter> Decode(ByteView body);
  Bytes Encode() const;

  crypto::HpkeSuite suite;
  uint8_t config_id = 0;
  Bytes encapsulated_key;
  Bytes payload;
};

// The client's side of one handshake.
class EchClient {
 public:
  static Result<EchClient> New(ByteView config_list);

  struct Hellos {
    ClientHello inner;
    ClientHello outer;
  };
  // Splits the hello that would have been sent in the clear, which is not yet padded. Called again
  // for the second hello after a request to retry.
  Hellos Seal(const ClientHello& hello);

 private:
  EchClient(EchConfig config, crypto::HpkeContext context);

  EchConfig config_;
  crypto::HpkeContext context_;
  Random inner_random_;
  bool sealed_before_ = false;
};

// The server's side of one handshake.
class EchServer {
 public:
  explicit EchServer(std::vector<EchKey> keys) : keys_(std::move(keys)) {}

  // The hello to answer: the inner one, or the outer one where that holds none for our keys.
  // Called again for the second hello after a request to retry.
  Result<ClientHello> Open(ClientHello outer);

  bool accepted() const { return context_.has_value(); }
  // The ECHConfigList for a client that tried with a key that isn't ours; else none.
  std::optional<Bytes> RetryConfigs() const;

 private:
  Result<std::optional<Bytes>> Decrypt(const ClientHello& outer, const EchOuter& sealed);

  std::vector<EchKey> keys_;
  std::optional<crypto::HpkeContext> context_;
  EchOuter first_;
  bool rejected_ = false;
};

// Marks a ServerHello, or a request to retry, as the answer to an inner hello. The transcript ends
// just before it.
void ConfirmEch(ServerHello& hello, const CipherSuite& suite, const Random& inner_random,
                const Transcript& transcript);
bool IsEchConfirmed(const ServerHello& hello, const CipherSuite& suite, const Random& inner_random,
                    const Transcript& transcript);

}  // namespace kestrune::tls
