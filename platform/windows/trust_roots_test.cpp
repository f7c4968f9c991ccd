/*
 * Builds certificates in memory, puts them in two temporary stores and checks which of them
 * ServerRoots returns. Encoded turns a filled structure into DER; MakeCertificate uses it in turn
 * for the extension, the body and the signed whole, and Add puts the result in a store. The test
 * maps the returned DER back to names, once with the store of distrusted certificates and once
 * with null in its place.
 */
#include "platform/windows/trust_roots.h"

#include <gtest/gtest.h>

#include <map>

#include "base/scope_exit.h"

namespace kestrune::platform {
namespace {

// Encoded by the system, which frees it with LocalFree.
Bytes Encoded(const char* type, const void* value) {
  BYTE* encoded = nullptr;
  DWORD size = 0;
  EXPECT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, type, value, CRYPT_ENCODE_ALLOC_FLAG, nullptr,
                                  &encoded, &size));
  Bytes bytes(encoded, encoded + size);
  LocalFree(encoded);
  return bytes;
}

// The blob points into `bytes` without copying, so `bytes` must outlive the encoding that reads it
// and must not be resized before then.
CRYPT_DATA_BLOB Blob(Bytes& bytes) { return {static_cast<DWORD>(bytes.size()), bytes.data()}; }

// A self-made certificate, in DER, with the uses that its extension names where `uses` is given.
// The store reads no signature, so it has none that holds.
Bytes MakeCertificate(const wchar_t* name, std::optional<std::vector<LPSTR>> uses = {}) {
  BYTE subject[256];
  DWORD subject_size = sizeof(subject);
  EXPECT_TRUE(CertStrToNameW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, nullptr, subject,
                             &subject_size, nullptr));
  // Names of equal length share a serial, as the two of 19 characters below do, but their subjects
  // still make the DER differ.
  BYTE serial = static_cast<BYTE>(std::wstring_view(name).size());
  BYTE key[65] = {4};
  CERT_INFO info{.dwVersion = CERT_V3, .SerialNumber = {1, &serial}};
  info.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(szOID_ECDSA_SHA256);
  info.Issuer = info.Subject = {subject_size, subject};
  GetSystemTimeAsFileTime(&info.NotBefore);
  // A step of the high half is 2^32 ticks of 100 ns, about 429.5 seconds, so 100000 steps end the
  // validity some 497 days after its start.
  info.NotAfter = {info.NotBefore.dwLowDateTime, info.NotBefore.dwHighDateTime + 100000};
  info.SubjectPublicKeyInfo.Algorithm.pszObjId = const_cast<LPSTR>(szOID_ECC_PUBLIC_KEY);
  info.SubjectPublicKeyInfo.PublicKey = {sizeof(key), key, 0};
  CERT_ENHKEY_USAGE usage{};
  // Declared outside the branch because `info` reaches it by pointer until the body is encoded.
  Bytes extension_value;
  CERT_EXTENSION extension{.pszObjId = const_cast<LPSTR>(szOID_ENHANCED_KEY_USAGE)};
  if (uses) {
    usage = {static_cast<DWORD>(uses->size()), uses->data()};
    extension_value = Encoded(X509_ENHANCED_KEY_USAGE, &usage);
    extension.Value = Blob(extension_value);
    info.cExtension = 1;
    info.rgExtension = &extension;
  }
  Bytes to_be_signed = Encoded(X509_CERT_TO_BE_SIGNED, &info);
  BYTE signature[8] = {};
  CERT_SIGNED_CONTENT_INFO certificate{.ToBeSigned = Blob(to_be_signed),
                                       .SignatureAlgorithm = info.SignatureAlgorithm,
                                       .Signature = {sizeof(signature), signature, 0}};
  return Encoded(X509_CERT, &certificate);
}

// Adds the certificate to the store, with the uses that the store's setting of it names where
// `uses` is given.
void Add(HCERTSTORE store, const Bytes& der, std::optional<std::vector<LPSTR>> uses = {}) {
  PCCERT_CONTEXT added = nullptr;
  // Hands back the store's own context in `added`, which the setting below has to be attached to;
  // the DER can't carry it.
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_ALWAYS, &added));
  if (uses) {
    CERT_ENHKEY_USAGE usage{static_cast<DWORD>(uses->size()), uses->data()};
    EXPECT_TRUE(CertSetEnhancedKeyUsage(added, &usage));
  }
  CertFreeCertificateContext(added);
}

HCERTSTORE MemoryStore() {
  return CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
}

// A root that an administrator kept for other purposes, turned off, or distrusted would otherwise
// stand for any server that it signed for.
TEST(ServerRoots, LeavesOutThoseThatTheSystemKeepsFromServers) {
  const HCERTSTORE roots = MemoryStore();
  const HCERTSTORE distrusted = MemoryStore();
  const ScopeExit close([&] {
    CertCloseStore(roots, 0);
    CertCloseStore(distrusted, 0);
  });
  LPSTR server = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  LPSTR mail = const_cast<LPSTR>(szOID_PKIX_KP_EMAIL_PROTECTION);
  LPSTR code = const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING);
  std::map<Bytes, std::wstring> names;

  const auto add = [&](const wchar_t* name, std::optional<std::vector<LPSTR>> extension,
                       std::optional<std::vector<LPSTR>> setting) {
    const Bytes der = MakeCertificate(name, std::move(extension));
    names[der] = name;
    Add(roots, der, std::move(setting));
    return der;
  };
  add(L"CN=Plain", {}, {});
  add(L"CN=Kept for servers", {}, {{mail, server}});
  add(L"CN=Made for servers", {{code, server}}, {});
  // The inner braces make a setting that is present but lists no use, where a bare {} means no
  // setting; ServerRoots refuses the first and accepts the second.
  add(L"CN=Turned off", {}, {{}});
  add(L"CN=Kept for mail", {}, {{mail}});
  add(L"CN=Made for code", {{code}}, {});
  // The same DER goes into both stores, so the second store alone decides whether this root is
  // returned.
  Add(distrusted, add(L"CN=Distrusted", {}, {}));

  const auto named = [&](const std::vector<Bytes>& found) {
    std::vector<std::wstring> each;
    // DER that was never added would get an empty name here and so fail the comparison.
    for (const Bytes& der : found) each.push_back(names[der]);
    // Sorted so that the expectations don't depend on the order in which the store lists its
    // certificates.
    std::sort(each.begin(), each.end());
    return each;
  };
  EXPECT_EQ(
      named(ServerRoots(roots, distrusted)),
      (std::vector<std::wstring>{L"CN=Kept for servers", L"CN=Made for servers", L"CN=Plain"}));
  EXPECT_EQ(named(ServerRoots(roots, nullptr)),
            (std::vector<std::wstring>{L"CN=Distrusted", L"CN=Kept for servers",
                                       L"CN=Made for servers", L"CN=Plain"}))
      << "none distrusted";
}

}  // namespace
}  // namespace kestrune::platform
