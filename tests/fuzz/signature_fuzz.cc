// A minisign public key line and signature file: the input is the key line, a newline, and
// the signature file's text; the signed bytes are fixed (kFuzzSignedText), in memory and in a file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/signature.h"
#include "fuzz/input_file.h"
#include "fuzz/seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* text = reinterpret_cast<const uint8_t*>(brimvale::fuzz::kFuzzSignedText);
  const size_t text_size = sizeof brimvale::fuzz::kFuzzSignedText - 1;
  static const std::string signed_file = brimvale::fuzz::WriteInput("signed", text, text_size);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view key = input.substr(0, newline);
  std::string_view signature =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  std::string comment, file_comment;
  brimvale::SignatureCheck check = brimvale::VerifySignature(key, signature, text, text_size, &comment);
  // The same bytes from a file give the same answer.
  if (brimvale::VerifyFileSignature(key, signature, signed_file, &file_comment) != check ||
      comment != file_comment) {
    __builtin_trap();
  }
  if (check != brimvale::SignatureCheck::kValid && !comment.empty()) __builtin_trap();
  return 0;
}
