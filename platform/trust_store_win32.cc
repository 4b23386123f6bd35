// The user's ROOT store (which holds the machine's roots too), written out as PEM, so that the
// TLS library verifies every server against it itself: Schannel's own check under wine takes
// a certificate of no trusted authority.
#include "platform/win32.h"
// after windows.h
#include <wincrypt.h>

#include "platform/trust_store.h"

namespace brimvale::platform {
namespace {

std::string ReadRootStore() {
  std::string pem;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return pem;
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = ::CertEnumCertificatesInStore(store, certificate)) != nullptr) {
    DWORD size = 0;
    if (!::CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded,
                                CRYPT_STRING_BASE64HEADER, nullptr, &size))
      continue;
    std::string text(size, '\0');
    if (!::CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded,
                                CRYPT_STRING_BASE64HEADER, text.data(), &size))
      continue;
    text.resize(size);
    pem += text;
  }
  ::CertCloseStore(store, 0);
  return pem;
}

}  // namespace

const std::string& SystemCaCertificates() {
  static const std::string pem = ReadRootStore();
  return pem;
}

}  // namespace brimvale::platform
