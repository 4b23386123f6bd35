// A self-cleaning temporary directory for test fixtures.
#pragma once

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace brimvale::testing {

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp here: a random name, made only when nobody has it yet.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       ("brimvale-test-" + std::to_string(random()) + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
#endif
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path with a trailing "/", as the launcher keeps directories.
  std::string dir() const { return path_.string() + "/"; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  void Write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    // Lets name contain folders, such as "a/b.txt". An existing file is replaced.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path path_;
};

// Changes the current directory for the lifetime of the object.
class ScopedChdir {
 public:
  // The old directory is saved before the body changes it. The current directory belongs to the
  // whole process, so other threads see the change too.
  explicit ScopedChdir(const std::filesystem::path& to) : from_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ScopedChdir() {
    std::error_code ec;
    std::filesystem::current_path(from_, ec);
  }

 private:
  std::filesystem::path from_;
};

}  // namespace brimvale::testing
