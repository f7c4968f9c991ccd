// What both ends of ShadowTLS share: reading whole TLS records, the version-2 data records, and the
// version-3 data records whose chained HMAC tags tell them from the camouflage site's. Every HMAC
// is HMAC-SHA1 under the password, and cumulative: taking its value does not reset it.
#pragma once

#include "core/runtime/buffered_conn.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::shadowtls {

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;
inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kTagSize = 4;
inline constexpr size_t kMaxBody = 16384;

using Hmac = crypto::HmacHasher;

Hmac NewHmac(std::string_view password);
// The first `n` bytes of its value so far.
Bytes HmacPrefix(const Hmac& hmac, size_t n);

Status CheckVersion(int version);

// One whole record, header included. A stream that ends before it is kErrEof, inside it
// kErrUnexpectedEof.
Result<Bytes> ReadFrame(Stream& stream);

// SHA-256 of the password and the server random: the mask of the site's records.
std::array<uint8_t, 32> Kdf(std::string_view password, ByteView server_random);
// A record that looks like an encrypted alert, written best effort.
void SendAlert(Stream& stream);
// Whether the record is a ServerHello that selects TLS 1.3.
bool IsServerHelloSupportTLS13(ByteView record);
// Checks a version-3 record's tag; the state takes in the body, and with `chain` the tag, either
// way.
bool VerifyApplicationData(ByteView record, Hmac& hmac, bool chain);

// Version-2 data: each write goes in application-data records, each read takes their bodies.
StreamPtr NewShadowConn(StreamPtr conn);

// Version-3 data. Records that `ignore` recognises are the site's, still relayed by the server, and
// are dropped until the first that it does not. The records are made and checked on another loop
// than the caller's, and the connection's system calls made on a third.
struct VerifiedKeys {
  Hmac add;
  Hmac verify;
  std::optional<Hmac> ignore;
};
StreamPtr NewVerifiedConn(BufferedConnPtr conn, VerifiedKeys keys);

}  // namespace kestrune::shadowtls
