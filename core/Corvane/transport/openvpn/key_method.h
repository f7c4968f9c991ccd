// Key method 2: the records that client and server exchange inside TLS, each with random key
// material and the client with its options, credentials and peer information, and the derivation
// of the data channel's keys from both with the TLS 1.0 pseudo-random function.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/Corvane/transport/openvpn/packet.h"
#include "core/wire/crypto/secret.h"

namespace kestrune::openvpn {

inline constexpr ErrorCode kErrStringTruncated{"openvpn string truncated"};

struct KeySource {
  crypto::Secret pre_master;  // 48 bytes, the client's only
  crypto::Secret random1;     // 32 bytes
  crypto::Secret random2;     // 32 bytes
};

struct KeyMethod2Record {
  KeySource client;
  KeySource server;
  std::string options;
  std::string username;
  std::string password;
  std::string peer_info;

  KeyMethod2Record() = default;
  KeyMethod2Record(const KeyMethod2Record&) = default;
  KeyMethod2Record(KeyMethod2Record&&) = default;
  KeyMethod2Record& operator=(const KeyMethod2Record&) = default;
  KeyMethod2Record& operator=(KeyMethod2Record&&) = default;
  ~KeyMethod2Record();  // wipes the password

  // Holds the pre-master secret and the password, so it is wiped when freed.
  crypto::Secret MarshalClient() const;
};

// Fresh key material from the system's random source.
Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peer_info,
                                                   std::string username, std::string password);
Result<KeyMethod2Record> ParseServerKeyMethod2Record(ByteView bytes);

// Empty as two zero bytes; else the length with the terminating zero, the text and the zero.
void AppendOpenVPNString(Bytes& out, std::string_view text);
struct StringRead {
  std::string text;
  size_t next = 0;
};
Result<StringRead> ReadOpenVPNString(ByteView bytes, size_t offset);

// Send is client to server, Recv the other way.
struct KeyMaterial {
  crypto::Secret send_cipher_key;
  crypto::Secret send_hmac_key;
  crypto::Secret recv_cipher_key;
  crypto::Secret recv_hmac_key;
};
Result<KeyMaterial> DeriveClientKeyMaterial(size_t key_length, const KeySource& client,
                                            const KeySource& server, const SessionId& client_id,
                                            const SessionId& server_id);

// RFC 2246, section 5, with the session ids after the seeds when they are given.
crypto::Secret OpenVPNPRF(ByteView secret, std::string_view label, ByteView seed1, ByteView seed2,
                          const SessionId* client_id, const SessionId* server_id, size_t size);

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher,
                                       std::string_view auth, std::string_view comp_lzo);
std::string InstallScriptPeerInfo(std::string_view cipher,
                                  const std::vector<std::string>& data_ciphers,
                                  std::string_view comp_lzo,
                                  const std::map<std::string, std::string>& peer_info);

}  // namespace kestrune::openvpn
