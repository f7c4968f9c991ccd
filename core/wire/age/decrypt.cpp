/*
 * Turns an age file into its plaintext. Decrypt parses the text header into stanzas, finds one
 * that an identity can unwrap to get the file key, checks the header's MAC with a key derived from
 * it, and then opens the payload chunk by chunk. That order is forced, since both the MAC key and
 * the payload key come from the file key. A parsed header holds views into the file's bytes, so
 * those bytes must outlive it. Armoured input has to go through Unarmor first, as Decrypt expects
 * the binary form.
 */
#include "core/wire/age/decrypt.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/crypto/hpke.h"
#include "core/wire/crypto/mlkem.h"
#include "core/wire/crypto/shake.h"

namespace kestrune::age {
namespace {

using crypto::Aead;
using crypto::Hash;
using crypto::kCurve25519KeySize;
using crypto::Secret;

constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";
constexpr size_t kLineLength = 64;
// The 16-byte file key and its tag; a body of another size is refused before an unwrap is tried.
constexpr size_t kWrappedKeySize = 16 + Aead::kTagSize;
constexpr size_t kChunkSize = 64 * 1024 + Aead::kTagSize;
// Each costs a key exchange for each identity.
constexpr size_t kMaxStanzas = 1024;

struct Stanza {
  std::vector<std::string_view> arguments;  // the type first
  Bytes body;
};

struct Header {
  std::vector<Stanza> stanzas;
  // Runs from the file's first byte through the three dashes of the closing line, which is what
  // the MAC covers; the space and the MAC itself are left out.
  ByteView authenticated;
  Bytes mac;
  ByteView payload;
};

Result<std::string_view> TakeLine(std::string_view& text) {
  const CutText cut = Cut(text, "\n");
  if (!cut.found) return Fail(kErrUnexpectedEof);
  text = cut.after;
  return cut.before;
}

// The format allows one spelling of each value.
Result<Bytes> DecodeCanonical(std::string_view text, Base64 form = Base64::kRawStandard) {
  Result<Bytes> bytes = Base64Decode(text, form);
  // Encoding the bytes again catches spellings that decode to the same value, such as stray bits
  // set in the last character.
  if (!bytes || Base64Encode(*bytes, form) != text) return Fail("malformed base64");
  return bytes;
}

Result<Stanza> TakeStanza(std::string_view line, std::string_view& text) {
  if (!line.starts_with("-> ")) return Fail("malformed stanza");
  Stanza stanza{Split(line.substr(3), " "), {}};
  for (const std::string_view argument : stanza.arguments) {
    const auto visible = [](char c) { return c >= '!' && c <= '~'; };
    if (argument.empty() || !std::all_of(argument.begin(), argument.end(), visible)) {
      return Fail("malformed stanza");
    }
  }
  // A line of exactly 64 characters means that another follows, so a body of 48 bytes is one full
  // line and then an empty one. A 32-byte wrapped key takes 43 characters and ends with its first
  // line.
  do {
    line = TRY(TakeLine(text));
    if (line.size() > kLineLength) return Fail("malformed stanza body");
    Append(stanza.body, TRY(DecodeCanonical(line)));
  } while (line.size() == kLineLength);
  return stanza;
}

Result<Header> ParseHeader(ByteView file) {
  std::string_view text = AsText(file);
  if (TRY(TakeLine(text)) != "age-encryption.org/v1") return Fail("unexpected intro");
  Header header;
  std::string_view line;
  while (!(line = TRY(TakeLine(text))).starts_with("--- ")) {
    if (header.stanzas.size() == kMaxStanzas) return Fail("too many recipients");
    header.stanzas.push_back(TRY(TakeStanza(line, text)));
  }
  header.authenticated = file.first(line.data() + 3 - AsText(file).data());
  header.mac = TRY(DecodeCanonical(line.substr(4)));
  header.payload = AsBytes(text);

  const auto is_passphrase = [](const Stanza& stanza) { return stanza.arguments[0] == "scrypt"; };
  if (header.stanzas.size() > 1 &&
      std::any_of(header.stanzas.begin(), header.stanzas.end(), is_passphrase)) {
    return Fail("an scrypt recipient must be the only one");
  }
  return header;
}

Aead DerivedCipher(ByteView secret, ByteView salt, std::string_view info) {
  const Secret key = crypto::Hkdf(Hash::kSha256, secret, salt, AsBytes(info), 32);
  return Aead::New(crypto::AeadKind::kChaCha20Poly1305, key).value();
}

Result<Bytes> UnwrapX25519(ByteView key, ByteView share, ByteView wrapped) {
  const Secret shared = TRY(crypto::X25519(key, share));
  // Both public values go into the salt, which ties the derived key to this share and this
  // recipient.
  const Bytes salt = ByteWriter().Put(share).Put(crypto::X25519PublicKey(key)).Take();
  return DerivedCipher(shared, salt, "age-encryption.org/v1/X25519").OpenCopy(Bytes(12), wrapped);
}

// HPKE, with X-Wing as its KEM.
Result<Bytes> UnwrapHybrid(ByteView seed, ByteView encapsulated, ByteView wrapped) {
  constexpr crypto::HpkeSuite kSuite{0x647a, crypto::kHpkeKdfSha256,
                                     crypto::kHpkeAeadChaCha20Poly1305};
  constexpr std::string_view kLabel = R"(\.//^\)";
  // The seed expands to the ML-KEM seed followed by the X25519 key, so the two must be cut off in
  // this order.
  Secret keys(crypto::kMlKemSeedSize + kCurve25519KeySize);
  crypto::Shake::Shake256({seed}).Read(keys);
  const auto lattice_key =
      TRY(crypto::MlKemKey::FromSeed(ByteView(keys).first(crypto::kMlKemSeedSize)));
  const ByteView curve_key = ByteView(keys).last(kCurve25519KeySize);

  const ByteView share = encapsulated.last(kCurve25519KeySize);
  // By ML-KEM's design the wrong key still yields a secret here, so a stanza for someone else
  // shows up as an authentication error in Open.
  const Secret lattice =
      TRY(lattice_key.Decapsulate(encapsulated.first(crypto::kMlKemCiphertextSize)));
  const Secret classical = TRY(crypto::X25519(curve_key, share));
  const Secret shared = crypto::TakeSecret(crypto::Digest(
      Hash::kSha3_256,
      {lattice, classical, share, crypto::X25519PublicKey(curve_key), AsBytes(kLabel)}));
  auto context = TRY(crypto::HpkeContext::FromSharedSecret(
      kSuite, shared, AsBytes("age-encryption.org/mlkem768x25519")));
  return context.Open(wrapped, {});
}

struct Recipient {
  std::string_view type;
  size_t share_size;
  Result<Bytes> (*unwrap)(ByteView key, ByteView share, ByteView wrapped);
};

// By Identity::Kind.
constexpr Recipient kRecipients[] = {
    {"X25519", kCurve25519KeySize, UnwrapX25519},
    {"mlkem768x25519", crypto::kMlKemCiphertextSize + kCurve25519KeySize, UnwrapHybrid},
};

Result<Secret> FindFileKey(const std::vector<Stanza>& stanzas,
                           const std::vector<Identity>& identities) {
  for (const Identity& identity : identities) {
    // The kind is the index, so the table's rows must keep the order of the enum's values.
    const Recipient& recipient = kRecipients[static_cast<size_t>(identity.kind)];
    for (const auto& [arguments, body] : stanzas) {
      if (arguments[0] != recipient.type) continue;
      const Result<Bytes> share = DecodeCanonical(arguments.back());
      // A stanza of the right type but the wrong shape ends the search, even if a later one could
      // have been opened.
      if (arguments.size() != 2 || !share || share->size() != recipient.share_size ||
          body.size() != kWrappedKeySize) {
        return Fail("invalid {} recipient block", recipient.type);
      }
      Result<Bytes> key = recipient.unwrap(identity.key, *share, body);
      if (key) return crypto::TakeSecret(std::move(*key));
      // A failed tag means that the stanza is for another key, so the search goes on; other errors
      // end it.
      if (!key.error().Is(crypto::kErrAuthentication)) return Fail(key.error());
    }
  }
  return Fail("no identity matched any of the recipients");
}

Result<std::string> OpenPayload(ByteView payload, ByteView file_key) {
  ByteReader reader(payload);
  Aead cipher = DerivedCipher(file_key, TRY(reader.Take(16), "failed to read nonce"), "payload");
  std::string plain;
  uint64_t number = 0;
  // Runs at least once, so a payload that stops after its nonce is an error and not an empty text.
  do {
    const ByteView chunk = TRY(reader.Take(std::min(kChunkSize, reader.remaining())));
    // Three zeros, the chunk number and a flag for the last chunk. A plaintext of 65537 bytes
    // makes chunk 0 of 65552 bytes with flag 0, and chunk 1 of 17 bytes with flag 1. If the file
    // is cut between them, chunk 0 is taken for the last and its tag fails.
    const Bytes nonce = ByteWriter().Zeros(3).U64(number).U8(reader.empty()).Take();
    const Result<Bytes> opened = cipher.OpenCopy(nonce, chunk);
    if (!opened) return Fail("failed to decrypt and authenticate payload chunk");
    if (opened->empty() && number > 0) return Fail("last chunk is empty");
    plain += AsText(*opened);
    ++number;
  } while (!reader.empty());
  return plain;
}

}  // namespace

bool IsArmored(std::string_view text) { return text.starts_with(kArmorBegin); }

Result<Bytes> Unarmor(std::string_view text) {
  std::vector<std::string_view> lines = Split(TrimRight(text), "\n");
  for (std::string_view& line : lines) line = TrimSuffix(line, "\r");
  if (lines.front() != kArmorBegin) return Fail("invalid armor: bad first line");
  if (lines.back() != kArmorEnd) return Fail("invalid armor: bad closing line");

  std::string encoded;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    // Body lines before the last must be full; the last may hold 1 to 64 characters.
    const size_t shortest = i + 2 == lines.size() ? 1 : kLineLength;
    if (lines[i].size() < shortest || lines[i].size() > kLineLength) {
      return Fail("invalid armor: bad line length");
    }
    encoded += lines[i];
  }
  return TRY(DecodeCanonical(encoded, Base64::kStandard), "invalid armor");
}

Result<std::string> Decrypt(ByteView file, const std::vector<Identity>& identities) {
  if (identities.empty()) return Fail("no identities specified");
  const Header header = TRY(ParseHeader(file), "failed to read header");
  const Secret file_key = TRY(FindFileKey(header.stanzas, identities));
  const Secret mac_key = crypto::Hkdf(Hash::kSha256, file_key, {}, AsBytes("header"), 32);
  if (!crypto::ConstantTimeEqual(header.mac,
                                 crypto::Hmac(Hash::kSha256, mac_key, {header.authenticated}))) {
    return Fail("bad header MAC");
  }
  return OpenPayload(header.payload, file_key);
}

}  // namespace kestrune::age
