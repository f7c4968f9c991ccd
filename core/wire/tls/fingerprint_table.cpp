#include <random>

#include "base/text.h"
#include "core/wire/tls/cipher_suite.h"
#include "core/wire/tls/fingerprint.h"
#include "core/wire/tls/signature.h"

namespace kestrune::tls {
namespace {

using namespace compression;
using namespace extension;
using namespace group;

constexpr uint16_t G = Fingerprint::kGrease;

CodeList operator+(CodeList first, const CodeList& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A browser's other releases are told by how they differ from one.
template <typename Change>
Fingerprint Variant(Fingerprint row, std::string_view name, Change change) {
  row.name = name;
  change(row);
  return row;
}

void RemoveHybridGroup(Fingerprint& row) {
  std::erase(row.groups, kX25519MlKem768);
  std::erase(row.shares, kX25519MlKem768);
}

// clang-format off
std::vector<Fingerprint> ChromeFamily() {
  const CodeList opening = {G, kServerName, kExtendedMasterSecret, kRenegotiationInfo, kGroups,
                            kPointFormats, kSessionTicket, kAlpn, kStatusRequest, kSignatureSchemes,
                            kCertificateTimestamps};
  const CodeList middle = {kKeyShare, kPskModes, kVersions, kCompressCertificate};
  // Chrome 142. Later releases also offer ML-DSA and trust anchor ids, which invite certificates
  // that we could not verify.
  const Fingerprint chrome{
      .name = "chrome",
      .suites = {G, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
      .extensions = opening + middle + CodeList{kAlps, kEch, G},
      .groups = {G, kX25519MlKem768, kX25519, kP256, kP384},
      .shares = {G, kX25519MlKem768, kX25519},
      .versions = {G, 0x0304, 0x0303},
      .signature_schemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601},
      .certificate_compression = {kBrotli},
      .shuffled = true};
  const Fingerprint chrome120 = Variant(chrome, "chrome120", [&](Fingerprint& row) {
    RemoveHybridGroup(row);
    row.extensions = opening + middle + CodeList{kAlpsOld, kEch, G};
  });
  const Fingerprint edge85 = Variant(chrome120, "edge", [&](Fingerprint& row) {
    row.extensions = opening + middle + CodeList{G, kPadding};
    row.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
    row.shuffled = false;
  });
  const Fingerprint qq11 = Variant(edge85, "qq", [&](Fingerprint& row) {
    row.extensions = opening + middle + CodeList{kAlpsOld, G, kPadding};
  });
  const Fingerprint browser360 = Variant(edge85, "360", [&](Fingerprint& row) {
    row.suites.push_back(0x000a);
    row.extensions = opening + CodeList{kChannelId} + middle + CodeList{G, kPadding};
    row.signature_schemes.push_back(0x0201);
  });
  return {chrome, chrome120, edge85, qq11, browser360};
}

std::vector<Fingerprint> FirefoxFamily() {
  const Fingerprint firefox153{
      .name = "firefox",
      .suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
      .extensions = {kServerName, kExtendedMasterSecret, kRenegotiationInfo, kGroups, kPointFormats,
                     kSessionTicket, kAlpn, kStatusRequest, kDelegatedCredential,
                     kCertificateTimestamps, kKeyShare, kVersions, kSignatureSchemes, kPskModes,
                     kRecordSizeLimit, kCompressCertificate, kEch},
      .groups = {kX25519MlKem768, kX25519, kP256, kP384, kP521, kFfdhe2048, kFfdhe3072},
      .shares = {kX25519MlKem768, kX25519, kP256},
      .versions = {0x0304, 0x0303},
      .signature_schemes = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601,
                            0x0203, 0x0201},
      .certificate_compression = {kZlib, kBrotli, kZstd},
      .decoy_ech = Fingerprint::DecoyEch::kFirefox,
      .shares_x25519_key = true};
  const Fingerprint firefox120 = Variant(firefox153, "firefox120", [](Fingerprint& row) {
    RemoveHybridGroup(row);
    row.suites.insert(std::find(row.suites.begin(), row.suites.end(), 0xc013), 0xc009);
    std::erase(row.extensions, kCertificateTimestamps);
    std::erase(row.extensions, kCompressCertificate);
  });
  return {firefox153, firefox120};
}

std::vector<Fingerprint> SafariFamily() {
  const CodeList aead = {0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8};
  const CodeList cbc = {0xc00a, 0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f};
  const CodeList triple_des = {0xc008, 0xc012, 0x000a};
  const Fingerprint safari26{
      .name = "safari",
      .suites = CodeList{G, 0x1302, 0x1303, 0x1301} + aead + cbc + triple_des,
      .extensions = {G, kServerName, kExtendedMasterSecret, kRenegotiationInfo, kGroups,
                     kPointFormats, kAlpn, kStatusRequest, kSignatureSchemes,
                     kCertificateTimestamps, kKeyShare, kPskModes, kVersions, kCompressCertificate,
                     G, kPadding},
      .groups = {G, kX25519MlKem768, kX25519, kP256, kP384, kP521},
      .shares = {G, kX25519MlKem768, kX25519},
      .versions = {G, 0x0304, 0x0303},
      // The browser does list 0x0805 twice.
      .signature_schemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601,
                            0x0201},
      .certificate_compression = {kZlib}};
  const CodeList older_opening = CodeList{G, 0x1301, 0x1302, 0x1303} + aead;
  const Fingerprint safari16 = Variant(safari26, "safari16", [&](Fingerprint& row) {
    RemoveHybridGroup(row);
    row.suites = older_opening + cbc + triple_des;
    row.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
    row.signature_schemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806,
                             0x0601, 0x0201};
  });
  const Fingerprint ios14 = Variant(safari16, "ios", [&](Fingerprint& row) {
    row.suites = older_opening +
                 CodeList{0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013, 0x009d,
                          0x009c, 0x003d, 0x003c, 0x0035, 0x002f} +
                 triple_des;
    std::erase(row.extensions, kCompressCertificate);
  });
  return {safari26, safari16, ios14};
}

std::vector<Fingerprint> AndroidFamily() {
  return {{.name = "android",
           .suites = {0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d,
                      0x002f, 0x0035},
           .extensions = {kServerName, kExtendedMasterSecret, kRenegotiationInfo, kGroups,
                          kPointFormats, kStatusRequest, kSignatureSchemes},
           .groups = {kX25519, kP256, kP384},
           .signature_schemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601,
                                 0x0201}}};
}

// The names in the app's picker that have no row of their own, each with the nearest row.
constexpr std::pair<std::string_view, std::string_view> kNearestRows[] = {
    {"default", "chrome"},
    {"chrome100", "qq"},  // which is built on a Chromium of that age
    {"chrome110", "chrome120"},
    {"chrome140", "chrome"},
    {"firefox109", "firefox120"},
    {"firefox117", "firefox120"},
    {"firefox148", "firefox"},
    {"safari15_3", "safari16"},
    {"safari15_5", "safari16"},
    {"safari16_0", "safari16"},
    {"safari26_3", "safari"},
};
// clang-format on

CodeList SuitesOf(uint16_t version) {
  CodeList ids;
  for (const CipherSuite& suite : kCipherSuites) {
    if (suite.version == version) ids.push_back(suite.id);
  }
  return ids;
}

}  // namespace

const std::vector<Fingerprint>& BrowserFingerprints() {
  static const auto& rows = *[] {
    auto* all = new std::vector<Fingerprint>;
    for (const auto& family : {ChromeFamily(), FirefoxFamily(), SafariFamily(), AndroidFamily()}) {
      all->insert(all->end(), family.begin(), family.end());
    }
    return all;
  }();
  return rows;
}

const Fingerprint* FindFingerprint(std::string_view name) {
  for (const auto& [release, row] : kNearestRows) {
    if (EqualsIgnoreCase(name, release)) name = row;
  }
  for (const Fingerprint& row : BrowserFingerprints()) {
    if (EqualsIgnoreCase(name, row.name)) return &row;
  }
  return nullptr;
}

const Fingerprint& PlainFingerprint() {
  static const auto& row = *new Fingerprint{
      .name = "plain",
      .suites = SuitesOf(kVersionTls13) + SuitesOf(kVersionTls12),
      .extensions = {kServerName, kPointFormats, kRenegotiationInfo, kExtendedMasterSecret, kGroups,
                     kSignatureSchemes, kVersions, kKeyShare},
      .groups = {kX25519MlKem768, kX25519, kP256, kP384, kP521},
      .shares = {kX25519MlKem768, kX25519},
      .versions = {kVersionTls13, kVersionTls12},
      .signature_schemes = SupportedSignatureSchemes()};
  return row;
}

// Always with TLS 1.3 and an X25519 share, so that it can carry REALITY.
Fingerprint RandomizedFingerprint(uint64_t seed) {
  std::mt19937_64 random(seed);
  const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  const auto sometimes = [&](double p, CodeList codes) { return chance(p) ? codes : CodeList(); };
  const auto shuffled = [&](CodeList codes) {
    std::shuffle(codes.begin(), codes.end(), random);
    return codes;
  };

  Fingerprint row{.name = "randomized", .shares = {kX25519}};
  const CodeList suites = shuffled(SuitesOf(kVersionTls13)) + shuffled(SuitesOf(kVersionTls12)) +
                          shuffled({0xc009, 0xc013, 0xc00a, 0xc014});
  for (size_t i = 0; i < suites.size(); ++i) {
    if (!chance(0.4 * i / suites.size())) row.suites.push_back(suites[i]);
  }
  row.versions = {kVersionTls13, kVersionTls12};
  row.groups = CodeList{kX25519, kP256, kP384} + sometimes(0.46, {kP521});
  row.signature_schemes = shuffled(
      CodeList{0x0403, 0x0401, 0x0503, 0x0501, 0x0201, 0x0601, 0x0804} + sometimes(0.63, {0x0203}) +
      sometimes(0.59, {0x0603}) + sometimes(0.9, {0x0805, 0x0806}));
  row.extensions =
      shuffled(CodeList{kServerName, kSessionTicket, kSignatureSchemes, kPointFormats, kGroups,
                        kPadding, kKeyShare, kPskModes, kVersions} +
               sometimes(0.7, CodeList{kAlpn} + sometimes(0.33, {kAlpsOld})) +
               sometimes(0.74, {kStatusRequest}) + sometimes(0.46, {kCertificateTimestamps}) +
               sometimes(0.75, {kRenegotiationInfo}) + sometimes(0.77, {kExtendedMasterSecret}));
  return row;
}

}  // namespace kestrune::tls
