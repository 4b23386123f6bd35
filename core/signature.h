// Detached signatures of the launcher's updates, in the minisign format: a public key line
// (base64 of "Ed", an 8-byte key id and a 32-byte Ed25519 key) and a four-line signature file
// (untrusted comment; base64 of "Ed" or "ED", the key id and the 64-byte signature of the file,
// or of its BLAKE2b-512 hash for "ED"; trusted comment; base64 of the 64-byte signature of the
// file's signature followed by the trusted comment).
// Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brimvale {

enum class SignatureCheck {
  kValid,
  kBadKey,          // the public key line is not a minisign Ed25519 key
  kMalformed,       // the signature file is not in the format
  kOtherKey,        // signed with another key (key ids differ)
  kBadSignature,    // the file's signature does not verify
  kBadComment,      // the trusted comment's signature does not verify
  kUnreadableFile,  // the signed file cannot be read
};

const char* SignatureCheckText(SignatureCheck check);

// Verifies the file at `path` against the signature file's text with the public key line
// (surrounding whitespace ignored). When valid and `trusted_comment` is given, it receives the
// signed comment (the text after "trusted comment: "), the only signed words besides the file.
[[nodiscard]] SignatureCheck VerifyFileSignature(std::string_view public_key_line,
                                                 std::string_view signature_text, const std::string& path,
                                                 std::string* trusted_comment = nullptr);

// The same for bytes held in memory.
[[nodiscard]] SignatureCheck VerifySignature(std::string_view public_key_line,
                                             std::string_view signature_text, const unsigned char* data,
                                             size_t size, std::string* trusted_comment = nullptr);

}  // namespace brimvale
