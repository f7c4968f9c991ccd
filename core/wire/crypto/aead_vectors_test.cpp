// The AEADs that we write ourselves or take from a less common library, against the test vectors
// that their designers published, and against a flipped bit.
#include <openssl/evp.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "base/encoding.h"
#include "core/wire/crypto/aead.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"

namespace kestrune::crypto {
namespace {

using test::Hex;
using test::Must;

Bytes Counting(size_t size) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

struct Vector {
  AeadKind kind;
  std::string_view key, nonce, aad, plain, sealed;  // the sealed text is ciphertext and tag
};

// Ascon: the known-answer files of "Ascon v1.2: Submission to NIST" (Count 1, 2 and 34 of the
// 128-bit key files), with key and nonce 00 01 .. 0f.
constexpr std::string_view kCounting16 = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kAegisKey256 =
    "1001000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kAegisNonce256 =
    "1000020000000000000000000000000000000000000000000000000000000000";
constexpr Vector kVectors[] = {
    {AeadKind::kAscon128, kCounting16, kCounting16, "", "", "e355159f292911f794cb1432a0103a8a"},
    {AeadKind::kAscon128a, kCounting16, kCounting16, "", "", "7a834e6f09210957067b10fd831f0078"},
    {AeadKind::kAscon128, kCounting16, kCounting16, "00", "", "944df887cd4901614c5dedbc42fc0da0"},
    {AeadKind::kAscon128, kCounting16, kCounting16, "", "00", "bc18c3f4e39eca7222490d967c79bffc92"},
    // AEGIS: test vectors 1 to 3 of each in "The AEGIS Family of Authenticated Encryption
    // Algorithms".
    {AeadKind::kAegis128L, "10010000000000000000000000000000", "10000200000000000000000000000000",
     "", "00000000000000000000000000000000",
     "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
    {AeadKind::kAegis128L, "10010000000000000000000000000000", "10000200000000000000000000000000",
     "", "", "c2b879a67def9d74e6c14f708bbcc9b4"},
    {AeadKind::kAegis128L, "10010000000000000000000000000000", "10000200000000000000000000000000",
     "0001020304050607", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe84"
     "cc6f3372f6aa1bb82388d695c3962d9a"},
    {AeadKind::kAegis256, kAegisKey256, kAegisNonce256, "", "00000000000000000000000000000000",
     "754fc3d8c973246dcc6d741412a4b2363fe91994768b332ed7f570a19ec5896e"},
    {AeadKind::kAegis256, kAegisKey256, kAegisNonce256, "", "", "e3def978a0f054afd1e761d7553afba3"},
    {AeadKind::kAegis256, kAegisKey256, kAegisNonce256, "0001020304050607",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "f373079ed84b2709faee373584585d60accd191db310ef5d8b11833df9dec711"
     "8d86f91ee606e9ff26a01b64ccbdd91d"},
    // AES-GCM-SIV: from the appendix of "AES-GCM-SIV: Nonce Misuse-Resistant Authenticated
    // Encryption".
    {AeadKind::kAesGcmSiv, "01000000000000000000000000000000", "030000000000000000000000", "", "",
     "dc20e2d83f25705bb49e439eca56de25"},
    {AeadKind::kAesGcmSiv, "01000000000000000000000000000000", "030000000000000000000000", "01",
     "0200000000000000000000000000000003000000000000000000000000000000",
     "620048ef3c1e73e57e02bb8562c416a319e73e4caac8e96a1ecb2933145a1d71"
     "e6af6a7f87287da059a71684ed3498e1"},
    {AeadKind::kAesGcmSiv, "01000000000000000000000000000000", "030000000000000000000000",
     "0100000000000000000000000000000002000000", "030000000000000000000000000000000400",
     "44d0aaf6fb2f1f34add5e8064e83e12a2adabff9b2ef00fb47920cc72a0c0f13b9fd"},
    {AeadKind::kAesGcmSiv, "0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
    {AeadKind::kAesGcmSiv, "0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "01",
     "020000000000000000000000000000000300000000000000000000000000000004000000000000000000000000000"
     "000",
     "c67a1f0f567a5198aa1fcc8e3f21314336f7f51ca8b1af61feac35a86416fa47"
     "fbca3b5f749cdf564527f2314f42fe2503332742b228c647173616cfd44c54eb"},
    {AeadKind::kAesGcmSiv, "3c535de192eaed3822a2fbbe2ca9dfc88255e14a661b8aa82cc54236093bbc23",
     "688089e55540db1872504e1c",
     "734320ccc9d9bbbb19cb81b2af4ecbc3e72834321f7aa0f70b7282b4f33df23f167541",
     "ced532ce4159b035277d4dfbb7db62968b13cd4eec",
     "626660c26ea6612fb17ad91e8e767639edd6c9faee9d6c7029675b89eaf4ba1ded1a286594"},
};

// Seals `plain` and opens it again, each both in place and from text apart from its result, and
// gives the sealed bytes, which must be the same both ways. A flipped bit of the tag fails either
// way, with the output wiped or, where the tag is checked first, left as it was; text that is read
// apart from its result is left as it was.
Bytes SealAndOpenBothWays(Aead& aead, ByteView nonce, ByteView aad, ByteView plain) {
  const size_t size = plain.size();
  Bytes sealed(size + Aead::kTagSize);
  aead.Seal(sealed, nonce, plain, aad);
  Bytes in_place(plain.begin(), plain.end());
  in_place.resize(sealed.size());
  aead.Seal(in_place, nonce, ByteView(in_place).first(size), aad);
  EXPECT_EQ(HexEncode(in_place), HexEncode(sealed)) << "in place";

  for (const bool apart : {true, false}) {
    SCOPED_TRACE(apart ? "apart" : "in place");
    Bytes text = sealed, result(size, 0xee);
    const MutableBytes out = apart ? MutableBytes(result) : MutableBytes(text);
    const MutableBytes opened = Must(aead.Open(out, nonce, text, aad));
    EXPECT_EQ(opened.data(), out.data());
    EXPECT_EQ(ToBytes(opened), ToBytes(plain));
    if (apart) {
      EXPECT_EQ(text, sealed);
    }

    text = sealed;
    text.back() ^= 0x01;
    std::fill(result.begin(), result.end(), 0xee);
    const Bytes before = ToBytes(out.first(size));
    EXPECT_TRUE(test::FailedWith(aead.Open(out, nonce, text, aad), kErrAuthentication));
    const Bytes after = ToBytes(out.first(size));
    EXPECT_TRUE(after == Bytes(size, 0) || after == before) << "wiped, or left as it was";
  }
  return sealed;
}

TEST(AeadVectors, SealToThePublishedBytesAndOpenThemAgain) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.sealed);
    Aead aead = Must(Aead::New(v.kind, Hex(v.key)));
    EXPECT_EQ(HexEncode(SealAndOpenBothWays(aead, Hex(v.nonce), Hex(v.aad), Hex(v.plain))),
              v.sealed);
  }
}

// Every kind seals a message in pieces as it seals the whole: pieces that lie where their
// ciphertext goes and pieces apart, empty ones, and blocks that span pieces at every rate. A piece
// or a sealed text that overlaps the output anywhere else is refused.
TEST(AeadVectors, PiecesSealAsTheWholeDoes) {
  const std::pair<AeadKind, size_t> kinds[] = {
      {AeadKind::kAesGcm, 16},           {AeadKind::kAesCcm, 16},
      {AeadKind::kChaCha20Poly1305, 32}, {AeadKind::kXChaCha20Poly1305, 32},
      {AeadKind::kChaCha8Poly1305, 32},  {AeadKind::kXChaCha8Poly1305, 32},
      {AeadKind::kAscon128, 16},         {AeadKind::kAscon128a, 16},
      {AeadKind::kAegis128L, 16},        {AeadKind::kAegis256, 32},
      {AeadKind::kAesGcmSiv, 16},        {AeadKind::kLeaGcm, 16},
      {AeadKind::kRabbitPoly1305, 16},
  };
  // Where each piece starts and ends in a plaintext of 160 bytes, and whether it lies in place.
  constexpr std::tuple<size_t, size_t, bool> kPieces[] = {
      {0, 5, true},   {5, 25, false}, {25, 25, false},  {25, 26, false},
      {26, 70, true}, {70, 71, true}, {71, 103, false}, {103, 160, false},
  };
  for (const auto& [kind, key_size] : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    Aead aead = Must(Aead::New(kind, Counting(key_size)));
    const Bytes nonce = Counting(aead.nonce_size()), aad = Counting(7), plain = Counting(160);
    const Bytes whole = SealAndOpenBothWays(aead, nonce, aad, plain);

    Bytes sealed(plain.size() + Aead::kTagSize, 0xee);
    std::vector<ByteView> pieces;
    for (const auto& [begin, end, in_place] : kPieces) {
      if (in_place) std::copy(&plain[begin], &plain[end], &sealed[begin]);
      pieces.push_back(ByteView(in_place ? sealed : plain).subspan(begin, end - begin));
    }
    EXPECT_EQ(aead.SealPieces(sealed, nonce, pieces, aad), whole.size());
    EXPECT_EQ(HexEncode(sealed), HexEncode(whole));

    Bytes buffer(plain.size() + Aead::kTagSize + 1);
    const MutableBytes shifted = MutableBytes(buffer).subspan(1);
    EXPECT_THROW(
        aead.SealPieces(buffer, nonce, {shifted.first(10), ByteView(plain).first(100)}, aad),
        std::runtime_error);
    CopyBytes(buffer, whole);
    EXPECT_THROW((void)aead.Open(shifted, nonce, ByteView(buffer).first(whole.size()), aad),
                 std::runtime_error);
  }
}

// Every block size and tail that the rates give, in place, with a flipped bit anywhere refused.
TEST(AeadVectors, LongerMessagesRoundTripAndRefuseAFlippedBit) {
  for (const AeadKind kind :
       {AeadKind::kAscon128, AeadKind::kAscon128a, AeadKind::kAegis128L, AeadKind::kAegis256}) {
    Aead aead = Must(Aead::New(kind, Counting(kind == AeadKind::kAegis256 ? 32 : 16)));
    const Bytes nonce = Counting(aead.nonce_size());
    for (const size_t size : {1, 7, 8, 15, 16, 17, 31, 32, 33, 100}) {
      const Bytes plain = Counting(size), aad = Counting(size % 37);
      Bytes sealed = aead.SealCopy(nonce, plain, aad);
      Bytes copy = sealed;
      const MutableBytes opened = Must(aead.Open(copy, nonce, copy, aad));
      EXPECT_EQ(Bytes(opened.begin(), opened.end()), plain) << size;
      for (const size_t at : {size_t{0}, size - 1, size, sealed.size() - 1}) {
        sealed[at] ^= 0x10;
        EXPECT_TRUE(test::FailedWith(aead.OpenCopy(nonce, sealed, aad), kErrAuthentication));
        sealed[at] ^= 0x10;
      }
      EXPECT_FALSE(aead.OpenCopy(nonce, sealed, Counting(size % 37 + 1)));
    }
  }
}

// Processors without AES instructions take our own round, which must give the same bytes.
TEST(AeadVectors, AegisGivesTheSameBytesWithAndWithoutAesInstructions) {
  ASSERT_TRUE(HasAesInstructions()) << "the test machine has no AES instructions to compare with";
  for (const bool wide : {true, false}) {
    const Bytes key = Counting(wide ? 16 : 32), nonce = Counting(wide ? 16 : 32);
    for (const size_t size : {0, 5, 16, 32, 33, 200}) {
      Bytes hardware = Counting(size), software = Counting(size);
      std::array<uint8_t, 16> hardware_tag, software_tag;
      NewAegis(wide, key, true)
          ->Encrypt(nonce, Counting(size / 3), {{hardware}}, hardware, hardware_tag);
      NewAegis(wide, key, false)
          ->Encrypt(nonce, Counting(size / 3), {{software}}, software, software_tag);
      EXPECT_EQ(hardware, software);
      EXPECT_EQ(hardware_tag, software_tag);
      EXPECT_TRUE(NewAegis(wide, key, false)
                      ->Decrypt(nonce, Counting(size / 3), software, hardware_tag, software));
      EXPECT_EQ(software, Counting(size));
    }
  }
}

// LEA: the test vectors of "The LEA Block Cipher" (Korea Internet & Security Agency).
TEST(AeadVectors, LeaEncryptsThePublishedBlocks) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f",
       "9fc84e3528c6c6185532c7a704648bfd"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
       "6fb95e325aad1b878cdcf5357674c6f2"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f",
       "303132333435363738393a3b3c3d3e3f", "d651aff647b189c13a8900ca27f9e197"},
  };
  for (const auto& [key, plain, cipher] : cases) {
    Bytes block = Hex(plain);
    NewLea(Hex(key))->Encrypt(block);
    EXPECT_EQ(HexEncode(block), cipher);
  }
}

// Rabbit: the test vectors of "A Description of the Rabbit Stream Cipher Algorithm", without and
// with an IV. The document writes keys, IVs and each 16-byte block of stream as numbers, their most
// significant byte first; on the wire the least significant byte comes first.
TEST(AeadVectors, RabbitGivesThePublishedKeyStream) {
  const auto from_number = [](std::string_view hex) {
    Bytes bytes = Hex(hex);
    for (auto block = bytes.begin(); block < bytes.end();
         block += std::min<size_t>(16, bytes.size())) {
      std::reverse(block, block + std::min<size_t>(16, bytes.size()));
    }
    return bytes;
  };
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"00000000000000000000000000000000", "",
       "b15754f036a5d6ecf56b45261c4af70288e8d815c59c0c397b696c4789c68aa7"
       "f416a1c3700cd451da68d1881673d696"},
      {"912813292e3d36fe3bfc62f1dc51c3ac", "", "3d2df3c83ef627a1e97fc38487e2519c"},
      {"00000000000000000000000000000000", "0000000000000000",
       "c6a7275ef85495d87ccd5d376705b7ed5f29a6ac04f5efd47b8f293270dc4a8d"
       "2ade822b29de6c1ee52bdb8a47bf8f66"},
      {"00000000000000000000000000000000", "c373f575c1267e59", "1fcd4eb9580012e2e0dccc9222017d6d"},
      {"00000000000000000000000000000000", "a6eb561ad2f41727", "445ad8c805858dbf70b6af23a151104d"},
  };
  for (const auto& [key, iv, expected] : cases) {
    Bytes stream(expected.size() / 2);
    RabbitKeyStream(from_number(key), from_number(iv), stream);
    EXPECT_EQ(stream, from_number(expected)) << key << " " << iv;
  }
}

// libcrypto's AES-GCM, sealed through its general interface.
Bytes LibcryptoAesGcm(ByteView key, ByteView nonce, ByteView plain, ByteView aad) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  Bytes sealed(plain.size() + Aead::kTagSize);
  int written = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(context, nullptr, &written, aad.data(), aad.size()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(context, sealed.data(), &written, plain.data(), plain.size()), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(context, sealed.data() + written, &written), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, Aead::kTagSize,
                                sealed.data() + plain.size()),
            1);
  EVP_CIPHER_CTX_free(context);
  return sealed;
}

// Our GCMs give libcrypto's AES-GCM bytes: the one that LEA runs in, over AES, and the ones on the
// processor's AES instructions, which Aead takes for AES-GCM where it can. The sizes end in each
// place of a run of eight blocks, and a packet's.
TEST(AeadVectors, OurGcmsOverAesAgreeWithLibcrypto) {
  class Aes final : public BlockCipher {
   public:
    explicit Aes(ByteView key) : aes_(Must(AesBlock::New(key))) {}
    void Encrypt(MutableBytes block) override { aes_.Encrypt(block); }

   private:
    AesBlock aes_;
  };
  const bool hardware = HasAesInstructions();
  for (const size_t key_size : {16, 24, 32}) {
    const Bytes key = Counting(key_size);
    std::vector<std::pair<std::string, AeadCorePtr>> ours;
    ours.emplace_back("ours over AES", NewGcm(std::make_unique<Aes>(key)));
    if (hardware && key_size != 24) {
      ours.emplace_back("on AES instructions", NewHardwareAesGcm(key, false));
      if (HasWideAesInstructions())
        ours.emplace_back("on wide AES instructions", NewHardwareAesGcm(key, true));
    }
    Aead aead = Must(Aead::New(AeadKind::kAesGcm, key));
    const Bytes nonce = Counting(12);
    for (const size_t size : {0, 1, 15, 16, 17, 64, 100, 127, 128, 129, 143, 255, 1200, 1350}) {
      const Bytes aad = Counting(size / 2 + 3);
      const Bytes expected = LibcryptoAesGcm(key, nonce, Counting(size), aad);
      for (const auto& [name, core] : ours) {
        ASSERT_NE(core, nullptr) << name;
        const Bytes plain = Counting(size);
        Bytes text(size);
        std::array<uint8_t, 16> tag;
        core->Encrypt(nonce, aad, {{plain}}, text, tag);
        Append(text, tag);
        EXPECT_EQ(HexEncode(text), HexEncode(expected)) << name << " " << key_size << " " << size;
      }
      EXPECT_EQ(HexEncode(SealAndOpenBothWays(aead, nonce, aad, Counting(size))),
                HexEncode(expected));
      Bytes flipped = expected;
      flipped[size / 2] ^= 0x20;
      EXPECT_FALSE(aead.OpenCopy(nonce, flipped, aad)) << key_size << " " << size;
    }
  }
}

// Each AES-GCM on the processor's instructions that this processor can run, a block an
// instruction and two, gives libcrypto's bytes over every length of its passes' tails, in pieces
// that end anywhere, to and from unaligned memory, and in place.
TEST(AeadVectors, AesGcmOnTheProcessorsInstructionsGivesLibcryptosBytesInAnyPieces) {
  ASSERT_TRUE(HasAesInstructions()) << "the machines that build and test have AES instructions";
  std::vector<std::pair<std::string, bool>> ways = {{"a block an instruction", false}};
  if (HasWideAesInstructions()) ways.emplace_back("two blocks an instruction", true);
  std::mt19937 random(7);
  const auto below = [&](size_t bound) { return size_t(random() % bound); };
  for (const auto& [name, wide] : ways) {
    SCOPED_TRACE(name);
    for (const size_t key_size : {16, 32}) {
      const Bytes key = Counting(key_size), nonce = Counting(12);
      const AeadCorePtr core = NewHardwareAesGcm(key, wide);
      for (int round = 0; round < 400; ++round) {
        const size_t size = round < 40 ? size_t(round) * 16 + below(16) : below(5000);
        const size_t at = below(32);
        const Bytes aad = Counting(below(40));
        Bytes plain(size);
        for (uint8_t& byte : plain) byte = uint8_t(random());
        const Bytes sealed = LibcryptoAesGcm(key, nonce, plain, aad);
        const Bytes expected(sealed.begin(), sealed.end() - Aead::kTagSize);
        std::array<uint8_t, 16> expected_tag, tag;
        std::copy(sealed.end() - Aead::kTagSize, sealed.end(), expected_tag.begin());

        // Up to three cuts, each anywhere, a piece possibly empty.
        std::vector<size_t> cuts = {0, size};
        for (size_t n = below(4); n > 0; --n) cuts.push_back(below(size + 1));
        std::sort(cuts.begin(), cuts.end());
        Bytes source(at + size), buffer(at + size);
        std::copy(plain.begin(), plain.end(), source.begin() + at);
        std::vector<ByteView> pieces;
        for (size_t i = 1; i < cuts.size(); ++i) {
          pieces.push_back(ByteView(source).subspan(at + cuts[i - 1], cuts[i] - cuts[i - 1]));
        }
        const bool in_place = round % 2 == 1;
        const MutableBytes text = MutableBytes(in_place ? source : buffer).subspan(at, size);
        core->Encrypt(nonce, aad, pieces, text, tag);
        ASSERT_EQ(ToBytes(text), expected) << key_size << " " << size << " at " << at;
        ASSERT_EQ(tag, expected_tag) << key_size << " " << size;

        Bytes opened(at + size);
        ASSERT_TRUE(core->Decrypt(nonce, aad, text, tag, MutableBytes(opened).subspan(at)));
        EXPECT_EQ(ToBytes(ByteView(opened).subspan(at)), plain) << key_size << " " << size;
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::crypto
