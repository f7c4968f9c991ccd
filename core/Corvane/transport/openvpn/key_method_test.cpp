/*
 * Checks the record code against bytes written out by hand, the derived keys against each other
 * rather than against fixed values, and that secrets do not stay in memory. For the last, one test
 * looks through an object's own storage after its destruction and another watches freed memory for
 * blocks it computed beforehand. ServerRecord supplies the fixed 69 bytes, so the parsing tests
 * name just the strings behind them.
 */
#include "core/Corvane/transport/openvpn/key_method.h"

#include "core/wire/crypto/digest.h"
#include "tests/support/freed_memory/freed_memory.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"

namespace kestrune::openvpn {
namespace {

using test::ErrorText;
using test::Hex;
using test::Must;

Bytes ServerRecord(ByteView after) {
  // The upper four bits of 0x12 must be ignored, so each record that parses also tests the
  // method's mask.
  Bytes record = {0, 0, 0, 0, 0x12};
  record.resize(69, 0x44);
  Append(record, after);
  return record;
}

TEST(KeyMethod2, WritesTheClientRecord) {
  const KeyMethod2Record record = Must(NewClientKeyMethod2Record("0123456789", "", "", ""));
  const crypto::Secret bytes = record.MarshalClient();
  // 5 + 48 + 32 + 32 is 117, where the options start; they take 2 + 10 + 1, and the three empty
  // strings 2 each.
  EXPECT_EQ(bytes.size(), 136);
  EXPECT_EQ(ToBytes(ByteView(bytes).first(5)), Hex("00000000 02"));
  EXPECT_EQ(ToBytes(ByteView(bytes).subspan(117, 2)), Hex("000b"));
  EXPECT_EQ(ToBytes(ByteView(bytes).last(6)), Hex("00 000000 0000"));
}

// The record's password goes with it, and the bytes that carry it and the pre-master secret to the
// server are wiped when they are freed.
TEST(KeyMethod2, TheClientRecordLeavesNoSecretBehind) {
  // Seven characters usually fit inside the string object, so the password lies within the record
  // itself and not on the heap, where the search below would miss it.
  std::optional<KeyMethod2Record> record =
      Must(NewClientKeyMethod2Record("", "", "user", "hunter2"));
  const crypto::Secret wire = record->MarshalClient();
  EXPECT_EQ(ToBytes(ByteView(wire).last(12)), Hex("0008 68756e7465723200 0000"));
  record.reset();
  // Resetting destroys the record but the optional keeps its storage, so the bytes can still be
  // looked at.
  const ByteView storage(reinterpret_cast<const uint8_t*>(&record), sizeof(record));
  const std::string_view password = "hunter2";
  EXPECT_TRUE(std::ranges::search(storage, AsBytes(password)).empty())
      << "the password is still there";
}

TEST(KeyMethod2, ReadsTheServerRecord) {
  const KeyMethod2Record empty = Must(ParseServerKeyMethod2Record(ServerRecord(Hex("0000"))));
  EXPECT_EQ(empty.options, "");
  EXPECT_EQ(empty.server.random1, crypto::Secret(32, 0x44));
  // Length 5 without a closing zero is read in full.
  EXPECT_EQ(Must(ParseServerKeyMethod2Record(ServerRecord(Hex("0005 6162636465")))).options,
            "abcde");
  // The username follows the options; password and peer information are missing, which is no
  // error.
  EXPECT_EQ(Must(ParseServerKeyMethod2Record(ServerRecord(Hex("0003 616200 0002 7500")))).username,
            "u");
  const Result<KeyMethod2Record> cut = ParseServerKeyMethod2Record(ServerRecord({}));
  EXPECT_TRUE(test::FailedWith(cut, kErrStringTruncated));
  // The added context changes the text but not the error code matched above.
  EXPECT_EQ(ErrorText(cut), "read options: openvpn string truncated");
  EXPECT_EQ(ErrorText(ParseServerKeyMethod2Record(Bytes(68))), "key method 2 packet too short");
  Bytes prefix = ServerRecord(Hex("0000"));
  prefix[0] = 1;
  EXPECT_EQ(ErrorText(ParseServerKeyMethod2Record(prefix)), "invalid key method 2 prefix");
  Bytes method = ServerRecord(Hex("0000"));
  method[4] = 1;
  EXPECT_EQ(ErrorText(ParseServerKeyMethod2Record(method)), "unsupported key method 1");
}

TEST(KeyMethod2, DerivesKeysFromBothSources) {
  const KeySource client{.pre_master = crypto::Secret(48, 1),
                         .random1 = crypto::Secret(32, 2),
                         .random2 = crypto::Secret(32, 3)};
  const KeySource server{.random1 = crypto::Secret(32, 4), .random2 = crypto::Secret(32, 5)};
  const SessionId a = {1, 1, 1, 1, 1, 1, 1, 1};
  const SessionId b = {2, 2, 2, 2, 2, 2, 2, 2};
  const KeyMaterial keys = Must(DeriveClientKeyMaterial(32, client, server, a, b));
  EXPECT_EQ(keys.send_cipher_key.size(), 32);
  EXPECT_EQ(keys.recv_hmac_key.size(), 64);
  EXPECT_EQ(Must(DeriveClientKeyMaterial(32, client, server, a, b)).send_hmac_key,
            keys.send_hmac_key);
  EXPECT_NE(Must(DeriveClientKeyMaterial(32, client, server, b, a)).send_cipher_key,
            keys.send_cipher_key);
  // The shorter key is the beginning of the longer one, as both are cut from the same place.
  EXPECT_EQ(Must(DeriveClientKeyMaterial(16, client, server, a, b)).send_cipher_key,
            crypto::Secret(keys.send_cipher_key.begin(), keys.send_cipher_key.begin() + 16));
  EXPECT_EQ(ErrorText(DeriveClientKeyMaterial(20, client, server, a, b)),
            "unsupported data cipher key length 20");
}

// The blocks of P_hash are what the keys are made of, and are wiped as the keys are.
TEST(KeyMethod2, KeyDerivationLeavesNoSecretInFreedMemory) {
  crypto::Secret secret(48);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i);
  const Bytes seed1(32, 2), seed2(32, 3);
  Bytes seed = ToBytes(std::string_view("OpenVPN master secret"));
  Append(seed, seed1);
  Append(seed, seed2);
  std::vector<Bytes> blocks;
  for (const auto& [hash, half] : {std::pair(crypto::Hash::kMd5, ByteView(secret).first(24)),
                                   std::pair(crypto::Hash::kSha1, ByteView(secret).last(24))}) {
    // P_hash starts with A1, the HMAC of the seed, and its first output block is the HMAC of A1
    // and the seed. The seed is joined as the PRF joins it, or the blocks would not match.
    const Bytes a1 = crypto::Hmac(hash, half, {seed});
    blocks.push_back(crypto::Hmac(hash, half, {a1, seed}));
    blocks.push_back(a1);
  }
  // The loop's own a1 copies are freed before the watch exists, so they can't be mistaken for
  // something OpenVPNPRF left.
  const test::FreedMemoryWatch watch(std::move(blocks));
  const crypto::Secret master =
      OpenVPNPRF(secret, "OpenVPN master secret", seed1, seed2, nullptr, nullptr, 48);
  EXPECT_EQ(master.size(), 48);
  EXPECT_EQ(watch.Found(), 0) << "blocks of P_hash were freed unwiped";
}

TEST(KeyMethod2, WritesOptionsAndPeerInfo) {
  EXPECT_EQ(InstallScriptOptionsString("udp", "AES-192-GCM", "SHA1", "yes"),
            "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,comp-lzo,cipher "
            "AES-192-GCM,auth SHA1,keysize 128,key-method 2,tls-client");
  EXPECT_EQ(InstallScriptOptionsString("tcp", "AES-256-GCM", "SHA256", "no"),
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto TCPv4_CLIENT,cipher AES-256-GCM,"
            "auth SHA256,keysize 256,key-method 2,tls-client");
  // The list wins over the single cipher and is brought to upper case; the map puts a before b.
  EXPECT_EQ(InstallScriptPeerInfo("AES-128-GCM", {"aes-256-gcm", "AES-128-CBC"}, "no",
                                  {{"b", "2"}, {"a", "1"}}),
            "IV_VER=corvane-openvpn\nIV_PROTO=6\nIV_CIPHERS=AES-256-GCM:AES-128-CBC\na=1\nb=2\n");
  EXPECT_EQ(InstallScriptPeerInfo("AES-128-GCM", {}, "yes", {}),
            "IV_VER=corvane-openvpn\nIV_PROTO=6\nIV_LZO=1\nIV_CIPHERS=AES-128-GCM\n");
}

}  // namespace
}  // namespace kestrune::openvpn
