/*
 * Checks a minisign signature over a file or a block of memory and reports the first step that
 * fails. Both public functions wrap their input in one small struct and hand it to the same
 * routine, so the rules are the same for either source. That routine goes from cheap to costly:
 * key line, layout of the signature text, key ids, the content's signature, then the trusted
 * comment's. The content is not read until the earlier steps have passed.
 */
#include "core/signature.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/file.h"

namespace brimvale {
namespace {

constexpr size_t kKeyIdSize = 8;
constexpr size_t kPublicKeyBlob = 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr size_t kSignatureBlob = 2 + kKeyIdSize + crypto_sign_BYTES;           // 74
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A signature file is four short lines; anything much longer is not one.
constexpr size_t kMaxSignatureText = 8192;
constexpr size_t kChunk = 64 * 1024;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
  return text;
}

// Decodes standard base64 of exactly `size` bytes.
bool DecodeBase64(std::string_view text, unsigned char* out, size_t size) {
  size_t decoded = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &decoded, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Given an end pointer, libsodium does not fail on leftover characters, so both tests are
  // needed: one rejects a blob that is too short, the other trailing text. A 42-byte key takes
  // exactly 56 characters.
  return decoded == size && end == text.data() + text.size();
}

// Splits off the next line (without its "\n" or "\r\n"); false when there is none.
bool NextLine(std::string_view* text, std::string_view* line) {
  // A last line without a newline still counts, and a blank line in the middle comes back as an
  // empty one.
  if (text->empty()) return false;
  size_t newline = text->find('\n');
  *line = text->substr(0, newline);
  *text = newline == std::string_view::npos ? std::string_view() : text->substr(newline + 1);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* data) {
  platform::File file =
      platform::File::Open(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  if (!file.valid() || !file.Size(&size) || size > SIZE_MAX / 2) return false;
  data->resize(static_cast<size_t>(size));
  // A short read is a failure, so a file that shrank after Size is not checked in part.
  return file.Read(data->data(), data->size()) == static_cast<long long>(data->size());
}

bool HashFile(const std::string& path, unsigned char hash[crypto_generichash_BYTES_MAX]) {
  platform::File file =
      platform::File::Open(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!file.valid()) return false;
  crypto_generichash_state state;
  // No key and a 64-byte output, as in the one-shot hash in Verify, so a file and the same bytes
  // in memory give the same digest.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    long long got = file.Read(buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
  }
  crypto_generichash_final(&state, hash, crypto_generichash_BYTES_MAX);
  return true;
}

}  // namespace

const char* SignatureCheckText(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kValid: return "valid";
    case SignatureCheck::kBadKey: return "bad public key";
    case SignatureCheck::kMalformed: return "malformed signature";
    case SignatureCheck::kOtherKey: return "signed with another key";
    case SignatureCheck::kBadSignature: return "bad signature";
    case SignatureCheck::kBadComment: return "bad trusted comment signature";
    case SignatureCheck::kUnreadableFile: return "file unreadable";
  }
  return "unknown";
}

namespace {

// What was signed: a file by its path, or bytes in memory (path null).
struct Signed {
  // Borrowed pointers: what they point to must live until Verify returns. When path is set, the
  // other two fields are ignored.
  const std::string* path = nullptr;
  const unsigned char* data = nullptr;
  size_t size = 0;
};

SignatureCheck Verify(std::string_view public_key_line, std::string_view signature_text,
                      const Signed& message, std::string* trusted_comment) {
  // sodium_init returns 1 when an earlier call has done the work, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return SignatureCheck::kBadKey;

  unsigned char key[kPublicKeyBlob];
  if (!DecodeBase64(Trim(public_key_line), key, sizeof key) || std::memcmp(key, "Ed", 2) != 0) {
    return SignatureCheck::kBadKey;
  }
  const unsigned char* key_id = key + 2;
  const unsigned char* public_key = key + 2 + kKeyIdSize;

  if (signature_text.size() > kMaxSignatureText) return SignatureCheck::kMalformed;
  std::string_view rest = signature_text;
  std::string_view untrusted, signature_line, trusted, global_line;
  // Each NextLine moves rest on, so the order of these conditions is the line order of the format.
  // The untrusted line is checked for its prefix alone, as no signature covers it.
  if (!NextLine(&rest, &untrusted) || untrusted.substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix ||
      !NextLine(&rest, &signature_line) || !NextLine(&rest, &trusted) ||
      trusted.substr(0, kTrustedPrefix.size()) != kTrustedPrefix || !NextLine(&rest, &global_line) ||
      !Trim(rest).empty()) {
    return SignatureCheck::kMalformed;
  }
  unsigned char signature[kSignatureBlob];
  unsigned char global[crypto_sign_BYTES];
  if (!DecodeBase64(Trim(signature_line), signature, sizeof signature) ||
      !DecodeBase64(Trim(global_line), global, sizeof global)) {
    return SignatureCheck::kMalformed;
  }
  // The second letter's case selects the mode: "ED" signs the 64-byte hash, "Ed" the content
  // itself. The key blob says "Ed" for both.
  bool prehashed = std::memcmp(signature, "ED", 2) == 0;
  if (!prehashed && std::memcmp(signature, "Ed", 2) != 0) return SignatureCheck::kMalformed;
  // A matching id proves nothing by itself; it only separates a wrong key from a bad signature,
  // which the checks below decide.
  if (std::memcmp(signature + 2, key_id, kKeyIdSize) != 0) return SignatureCheck::kOtherKey;
  const unsigned char* file_signature = signature + 2 + kKeyIdSize;

  int verified = -1;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    if (message.path) {
      if (!HashFile(*message.path, hash)) return SignatureCheck::kUnreadableFile;
    } else {
      crypto_generichash(hash, sizeof hash, message.data, message.size, nullptr, 0);
    }
    verified = crypto_sign_verify_detached(file_signature, hash, sizeof hash, public_key);
  } else if (message.path) {
    // This mode needs the message in one piece, so memory use grows with the file; the hashed mode
    // reads 64 KiB at a time.
    std::vector<unsigned char> data;
    if (!ReadWholeFile(*message.path, &data)) return SignatureCheck::kUnreadableFile;
    verified = crypto_sign_verify_detached(file_signature, data.data(), data.size(), public_key);
  } else {
    verified = crypto_sign_verify_detached(file_signature, message.data, message.size, public_key);
  }
  if (verified != 0) return SignatureCheck::kBadSignature;

  // The trusted comment is bound to this signature by the global signature.
  std::string_view comment = trusted.substr(kTrustedPrefix.size());
  // The comment is signed without its prefix: "trusted comment: v2" gives 64 + 2 = 66 bytes.
  std::vector<unsigned char> signed_comment(file_signature, file_signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global, signed_comment.data(), signed_comment.size(), public_key) != 0) {
    return SignatureCheck::kBadComment;
  }
  // Written only once both signatures hold; on other results the caller's string stays as it was.
  if (trusted_comment) trusted_comment->assign(comment);
  return SignatureCheck::kValid;
}

}  // namespace

SignatureCheck VerifyFileSignature(std::string_view public_key_line, std::string_view signature_text,
                                   const std::string& path, std::string* trusted_comment) {
  Signed message;
  message.path = &path;
  return Verify(public_key_line, signature_text, message, trusted_comment);
}

SignatureCheck VerifySignature(std::string_view public_key_line, std::string_view signature_text,
                               const unsigned char* data, size_t size, std::string* trusted_comment) {
  Signed message;
  message.data = data;
  message.size = size;
  return Verify(public_key_line, signature_text, message, trusted_comment);
}

}  // namespace brimvale
