// The parsers that read a file by name get the fuzzer's bytes through a file in a private
// temporary folder of this process, removed at exit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace brimvale::fuzz {

inline const std::string& ScratchDir() {
  // Never destroyed, so the removal at exit still has it.
  static const std::string& dir = *[] {
    auto* pattern = new std::string((std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") +
                                    std::string("/brimvale-fuzz-XXXXXX"));
    if (!::mkdtemp(pattern->data())) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDir(), ignored);
    });
    return pattern;
  }();
  return dir;
}

// Writes the bytes to NAME in the scratch folder (replacing it) and returns its path.
inline std::string WriteInput(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = ScratchDir() + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace brimvale::fuzz
