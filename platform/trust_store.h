// The certificate authorities the system trusts, for TLS libraries that are given a bundle.
// Thread-safe.
#pragma once

#include <string>

namespace brimvale::platform {

// The system's trusted root certificates as PEM text, read once. Empty where the TLS library
// finds the system's store by itself (POSIX: OpenSSL's default paths).
const std::string& SystemCaCertificates();

}  // namespace brimvale::platform
