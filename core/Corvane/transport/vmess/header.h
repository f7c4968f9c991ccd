// The request and response headers of VMess, in the AEAD form and in the legacy one.
#pragma once

#include <optional>

#include "core/Corvane/transport/vmess/address.h"
#include "core/Corvane/transport/vmess/keys.h"
#include "core/runtime/buffered_conn.h"

namespace kestrune::vmess {

enum class Security : uint8_t { kAesCfb = 1, kAesGcm = 3, kChaCha20Poly1305 = 4, kNone = 5 };

enum Option : uint8_t {
  kChunked = 0x01,
  kMaskedLength = 0x04,
  kGlobalPadding = 0x08,
  kAuthenticatedLength = 0x10,
};

// What a request header says. It governs both directions of the connection.
struct Instruction {
  Key iv{};
  Key key{};
  uint8_t response_check = 0;
  uint8_t options = 0;
  Security security = Security::kNone;
  Command command = Command::kTcp;
  NetAddr destination;
  bool legacy = false;  // the form of the header around it

  bool Has(Option option) const { return options & option; }
  bool IsSealed() const {
    return security == Security::kAesGcm || security == Security::kChaCha20Poly1305;
  }
  Key ResponseKey() const;
  Key ResponseIv() const;
};

// The 16 bytes that open an AEAD request: a time, encrypted under a key of the user's.
class AuthIdCipher {
 public:
  explicit AuthIdCipher(const Key& command_key);

  Key Seal(int64_t time);
  // None when it is another user's.
  std::optional<int64_t> Open(Key auth_id);

 private:
  crypto::AesBlock aes_;
};

// The 16 bytes that open a legacy request.
Key LegacyAuth(const Key& id, int64_t time);

// With an `alter_id`, which a legacy instruction needs, in the legacy form.
Result<Bytes> SealRequest(const Instruction& instruction, const Key& command_key,
                          const std::optional<Key>& alter_id, int64_t time);
// What follows the opening 16 bytes.
Result<Instruction> ReadAeadRequest(Stream& in, const Key& command_key, const Key& auth_id);
Result<Instruction> ReadLegacyRequest(Stream& in, const Key& command_key, int64_t time);

// A legacy response leaves its key stream in `rest`, for a body that goes on with it.
Bytes SealResponse(const Instruction& instruction, std::optional<crypto::KeyStream>& rest);
// Checks the response without consuming it, and gives its size.
Result<size_t> PeekResponse(BufferedConn& in, const Instruction& instruction,
                            std::optional<crypto::KeyStream>& rest);

}  // namespace kestrune::vmess
