/*
 * Makes the client's key record, reads the server's, and turns the random parts of both into the
 * four data channel keys. NewClientKeyMethod2Record fills a record that MarshalClient writes out,
 * and ParseServerKeyMethod2Record fills the server half from the reply. DeriveClientKeyMaterial
 * needs both halves and both session ids: it runs OpenVPNPRF for a 48-byte master secret, then
 * again over that for a 256-byte block, which it cuts up.
 */
#include "core/Corvane/transport/openvpn/key_method.h"

#include <openssl/rand.h>

#include "base/text.h"
#include "core/Corvane/transport/openvpn/config.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::openvpn {
namespace {

Result<crypto::Secret> RandomBytes(size_t size) {
  crypto::Secret bytes(size);
  if (RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) return Fail("random source failed");
  return bytes;
}

}  // namespace

KeyMethod2Record::~KeyMethod2Record() {
  // The key sources are crypto::Secret and wipe themselves; the password is an ordinary string and
  // would stay in memory.
  crypto::Wipe({reinterpret_cast<uint8_t*>(password.data()), password.size()});
}

crypto::Secret KeyMethod2Record::MarshalClient() const {
  Bytes out;
  // All at once, so that no copy of the secrets is left behind where the buffer grew.
  size_t size = 5 + client.pre_master.size() + client.random1.size() + client.random2.size();
  // 3 is two length bytes and a closing zero. An empty text takes only 2, so the sum may be a
  // little high but not too low.
  for (const std::string* text : {&options, &username, &password, &peer_info}) {
    size += 3 + text->size();
  }
  out.reserve(size);
  out.insert(out.end(), {0, 0, 0, 0, 2});
  Append(out, client.pre_master);
  Append(out, client.random1);
  Append(out, client.random2);
  AppendOpenVPNString(out, options);
  AppendOpenVPNString(out, username);
  AppendOpenVPNString(out, password);
  AppendOpenVPNString(out, peer_info);
  return crypto::TakeSecret(std::move(out));
}

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peer_info,
                                                   std::string username, std::string password) {
  KeyMethod2Record record;
  // A failing random source returns here, so a record with missing key material never gets out.
  record.client.pre_master = TRY(RandomBytes(48));
  record.client.random1 = TRY(RandomBytes(32));
  record.client.random2 = TRY(RandomBytes(32));
  record.options = std::move(options);
  record.peer_info = std::move(peer_info);
  record.username = std::move(username);
  record.password = std::move(password);
  return record;
}

Result<KeyMethod2Record> ParseServerKeyMethod2Record(ByteView bytes) {
  // 69 is 4 zero bytes, the method byte and two randoms of 32; the server's record has no
  // pre-master secret.
  if (bytes.size() < 69) return Fail("key method 2 packet too short");
  if (LoadBigEndian<uint32_t>(bytes) != 0) return Fail("invalid key method 2 prefix");
  // Just the low four bits name the method: 0x12 passes as 2.
  if ((bytes[4] & 0x0f) != 2) return Fail("unsupported key method {}", bytes[4]);
  KeyMethod2Record record;
  record.server.random1 = crypto::ToSecret(bytes.subspan(5, 32));
  record.server.random2 = crypto::ToSecret(bytes.subspan(37, 32));
  const StringRead options = TRY(ReadOpenVPNString(bytes, 69), "read options");
  record.options = options.text;
  size_t offset = options.next;
  // These fields may be absent: the first that can't be read ends the loop, leaves itself and the
  // later ones empty, and is no error. Only the options must be there.
  for (std::string* field : {&record.username, &record.password, &record.peer_info}) {
    Result<StringRead> read = ReadOpenVPNString(bytes, offset);
    if (!read) break;
    *field = std::move(read->text);
    offset = read->next;
  }
  return record;
}

void AppendOpenVPNString(Bytes& out, std::string_view text) {
  if (text.empty()) {
    out.insert(out.end(), {0, 0});
    return;
  }
  // The length field has 16 bits and counts the closing zero, so 65534 characters give 65535;
  // longer text is cut off.
  text = text.substr(0, 65534);
  const size_t length = text.size() + 1;
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  Append(out, AsBytes(text));
  out.push_back(0);
}

Result<StringRead> ReadOpenVPNString(ByteView bytes, size_t offset) {
  // The offset is tested first, as the subtraction would wrap if it lay past the end.
  if (offset > bytes.size() || bytes.size() - offset < 2) return Fail(kErrStringTruncated);
  const size_t length = LoadBigEndian<uint16_t>(bytes.subspan(offset));
  if (length == 0) return StringRead{.text = "", .next = offset + 2};
  if (bytes.size() - offset - 2 < length) return Fail(kErrStringTruncated);
  ByteView text = bytes.subspan(offset + 2, length);
  // A missing closing zero is tolerated: length 3 with ab and a zero reads as ab, length 5 with
  // abcde as abcde.
  if (text.back() == 0) text = text.first(text.size() - 1);
  return StringRead{.text = std::string(AsText(text)), .next = offset + 2 + length};
}

crypto::Secret OpenVPNPRF(ByteView secret, std::string_view label, ByteView seed1, ByteView seed2,
                          const SessionId* client_id, const SessionId* server_id, size_t size) {
  Bytes seed = ToBytes(label);
  Append(seed, seed1);
  Append(seed, seed2);
  if (client_id != nullptr) Append(seed, *client_id);
  if (server_id != nullptr) Append(seed, *server_id);
  // An odd secret gives its middle byte to both halves: of 5 bytes, MD5 gets the first 3 and SHA-1
  // the last 3.
  const size_t half = (secret.size() + 1) / 2;
  const crypto::Secret md5 = crypto::PHash(crypto::Hash::kMd5, secret.first(half), seed, size);
  const crypto::Secret sha1 = crypto::PHash(crypto::Hash::kSha1, secret.last(half), seed, size);
  crypto::Secret out(size);
  for (size_t i = 0; i < size; ++i) out[i] = md5[i] ^ sha1[i];
  return out;
}

Result<KeyMaterial> DeriveClientKeyMaterial(size_t key_length, const KeySource& client,
                                            const KeySource& server, const SessionId& client_id,
                                            const SessionId& server_id) {
  if (key_length != 16 && key_length != 24 && key_length != 32) {
    return Fail("unsupported data cipher key length {}", key_length);
  }
  const crypto::Secret master = OpenVPNPRF(client.pre_master, "OpenVPN master secret",
                                           client.random1, server.random1, nullptr, nullptr, 48);
  // The session ids go in at this step alone, client first. Swapping them gives other keys.
  const crypto::Secret block = OpenVPNPRF(master, "OpenVPN key expansion", client.random2,
                                          server.random2, &client_id, &server_id, 256);
  const ByteView view = block;
  // Each key has a 64-byte slot of the block, cipher before HMAC and send before receive. A
  // shorter cipher key is the start of its slot, so the slots do not move with the key length.
  return KeyMaterial{.send_cipher_key = crypto::ToSecret(view.subspan(0, key_length)),
                     .send_hmac_key = crypto::ToSecret(view.subspan(64, 64)),
                     .recv_cipher_key = crypto::ToSecret(view.subspan(128, key_length)),
                     .recv_hmac_key = crypto::ToSecret(view.subspan(192, 64))};
}

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher,
                                       std::string_view auth, std::string_view comp_lzo) {
  const bool lzo = comp_lzo == "yes";
  const bool wide =
      cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305";
  return fmt::format(
      "V4,dev-type tun,link-mtu {},tun-mtu 1500,proto {},{}cipher {},auth {},keysize {},"
      "key-method 2,tls-client",
      lzo ? "1544" : "1550", proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4", lzo ? "comp-lzo," : "",
      cipher, auth, wide ? "256" : "128");
}

std::string InstallScriptPeerInfo(std::string_view cipher,
                                  const std::vector<std::string>& data_ciphers,
                                  std::string_view comp_lzo,
                                  const std::map<std::string, std::string>& peer_info) {
  std::string ciphers(cipher);
  if (!data_ciphers.empty()) {
    std::vector<std::string> normalized;
    for (const std::string& entry : data_ciphers) normalized.push_back(NormalizeCipher(entry));
    ciphers = Join(normalized, ":");
  }
  std::string text = fmt::format("IV_VER=corvane-openvpn\nIV_PROTO=6\n{}IV_CIPHERS={}\n",
                                 comp_lzo == "yes" ? "IV_LZO=1\n" : "", ciphers);
  // The map yields its entries sorted by key, so they come out in the same order whatever order
  // they were added in.
  for (const auto& [key, value] : peer_info) text += fmt::format("{}={}\n", key, value);
  return text;
}

}  // namespace kestrune::openvpn
