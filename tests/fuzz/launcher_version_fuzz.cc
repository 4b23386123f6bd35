// The version record of a launcher copied into place: the fuzzer's bytes are the file. A
// record found must be one that encodes to itself, and finding it twice gives the same answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/input_file.h"
#include "platform/version_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brimvale::platform::FileVersion;
  const std::string path = brimvale::fuzz::WriteInput("launcher", data, size);
  FileVersion found, again;
  const bool ok = brimvale::platform::FindVersionRecord(path, &found);
  if (ok != brimvale::platform::FindVersionRecord(path, &again)) __builtin_trap();
  if (!ok) return 0;
  if (found.major != again.major || found.minor != again.minor || found.build != again.build ||
      found.revision != again.revision)
    __builtin_trap();
  // The record found is in the file, byte for byte.
  const std::string record = brimvale::platform::EncodeVersionRecord(found);
  const std::string file(reinterpret_cast<const char*>(data), size);
  if (file.find(record) == std::string::npos) __builtin_trap();
  return 0;
}
