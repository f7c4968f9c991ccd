#include "platform/trust_roots.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <wincrypt.h>

namespace kestrune::platform {

// The user's store of roots, which holds the machine's too, as the service's account has its own.
std::vector<Bytes> SystemRootCertificates() {
  std::vector<Bytes> roots;
  const HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return roots;
  // Each call lets go of the certificate before.
  for (PCCERT_CONTEXT each = CertEnumCertificatesInStore(store, nullptr); each != nullptr;
       each = CertEnumCertificatesInStore(store, each)) {
    if ((each->dwCertEncodingType & X509_ASN_ENCODING) != 0) {
      roots.emplace_back(each->pbCertEncoded, each->pbCertEncoded + each->cbCertEncoded);
    }
  }
  CertCloseStore(store, 0);
  return roots;
}

}  // namespace kestrune::platform
