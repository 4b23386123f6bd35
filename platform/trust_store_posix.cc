#include "platform/trust_store.h"

namespace brimvale::platform {

// OpenSSL reads the system's store (/etc/ssl/certs) on its own.
const std::string& SystemCaCertificates() {
  static const std::string none;
  return none;
}

}  // namespace brimvale::platform
