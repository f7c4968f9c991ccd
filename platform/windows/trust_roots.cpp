#include "platform/windows/trust_roots.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "platform/trust_roots.h"

namespace kestrune::platform {
namespace {

// Whether the uses that the certificate's extension, or the store's setting of it, names take in a
// server's authentication; true where it names none. An empty setting stands for no use at all.
bool MayStandForServers(PCCERT_CONTEXT certificate, DWORD where) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(certificate, where, nullptr, &size)) {
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  const auto room = std::make_unique<std::byte[]>(size);
  auto* const usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(room.get());
  SetLastError(ERROR_SUCCESS);
  if (!CertGetEnhancedKeyUsage(certificate, where, usage, &size)) return false;
  // The system tells none at all from no word of them by the last error.
  if (usage->cUsageIdentifier == 0) return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  return std::any_of(usage->rgpszUsageIdentifier,
                     usage->rgpszUsageIdentifier + usage->cUsageIdentifier, [](const char* use) {
                       return std::string_view(use) == szOID_PKIX_KP_SERVER_AUTH ||
                              std::string_view(use) == szOID_ANY_ENHANCED_KEY_USAGE;
                     });
}

bool Holds(HCERTSTORE store, PCCERT_CONTEXT certificate) {
  if (store == nullptr) return false;
  const PCCERT_CONTEXT found = CertFindCertificateInStore(
      store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, certificate, nullptr);
  if (found == nullptr) return false;
  CertFreeCertificateContext(found);
  return true;
}

}  // namespace

std::vector<Bytes> ServerRoots(HCERTSTORE roots, HCERTSTORE distrusted) {
  std::vector<Bytes> found;
  // Each call lets go of the certificate before.
  for (PCCERT_CONTEXT each = CertEnumCertificatesInStore(roots, nullptr); each != nullptr;
       each = CertEnumCertificatesInStore(roots, each)) {
    if ((each->dwCertEncodingType & X509_ASN_ENCODING) == 0 ||
        !MayStandForServers(each, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG) ||
        !MayStandForServers(each, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG) ||
        Holds(distrusted, each)) {
      continue;
    }
    found.emplace_back(each->pbCertEncoded, each->pbCertEncoded + each->cbCertEncoded);
  }
  return found;
}

// The user's stores, which hold the machine's too, as the service's account has its own.
std::vector<Bytes> SystemRootCertificates() {
  const HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return {};
  const HCERTSTORE distrusted = CertOpenSystemStoreW(0, L"Disallowed");
  std::vector<Bytes> found = ServerRoots(roots, distrusted);
  if (distrusted != nullptr) CertCloseStore(distrusted, 0);
  CertCloseStore(roots, 0);
  return found;
}

}  // namespace kestrune::platform
