// brimvale-publish build SOURCE OUT --version V [options]
// brimvale-publish update PREVIOUS SOURCE OUT --version V [options]
#include <glob.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/publish/publisher.h"

namespace {

constexpr const char* kUsage =
    "usage: brimvale-publish build SOURCE OUT --version V [options]\n"
    "       brimvale-publish update PREVIOUS SOURCE OUT --version V [options]\n"
    "options: --block-threshold BYTES  --block-size BYTES  --extract GLOB (repeatable)\n"
    "         --level N (0-9)  --jobs N  --repack (update only)\n"
    "V is decimal or hexadecimal with 0x; a change of its upper 16 bits is a big version change.\n";

bool ParseUnsigned(const char* text, unsigned long long max, unsigned long long* value) {
  if (!text || !*text || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (errno || *end || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brimvale::tools;
  std::vector<std::string> positional;
  PublishOptions options;
  bool have_version = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--repack") {
      options.repack = true;
      continue;
    }
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    unsigned long long number = 0;
    bool ok = value != nullptr;
    if (ok && arg == "--version") {
      ok = parse_version(value, &options.version);
      have_version = ok;
    } else if (ok && arg == "--block-threshold") {
      ok = ParseUnsigned(value, 0xFFFFFFFFull, &number);
      options.block_threshold = number;
    } else if (ok && arg == "--block-size") {
      ok = ParseUnsigned(value, 1ull << 30, &number) && number > 0;
      options.block_size = static_cast<uint32_t>(number);
    } else if (ok && arg == "--extract") {
      options.extract_patterns.push_back(value);
    } else if (ok && arg == "--level") {
      ok = ParseUnsigned(value, 9, &number);
      options.level = static_cast<int>(number);
    } else if (ok && arg == "--jobs") {
      ok = ParseUnsigned(value, 1024, &number) && number > 0;
      options.jobs = static_cast<unsigned>(number);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "brimvale-publish: bad option %s %s\n%s", arg.c_str(), value ? value : "", kUsage);
      return 2;
    }
  }
  bool build = !positional.empty() && positional[0] == "build" && positional.size() == 3;
  bool update = !positional.empty() && positional[0] == "update" && positional.size() == 4;
  if ((!build && !update) || !have_version) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (::isatty(STDERR_FILENO)) options.progress = stderr;

  // Interrupted: remove the half-written temporary folder, so nothing of this run is left,
  // unless OUT is already in place. The guard holds off a rename, or waits for one under way.
  static PublishGuard guard;
  options.guard = &guard;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::string temp_pattern = positional.back() + ".tmp-*";
  std::thread([signals, temp_pattern, out = positional.back()]() mutable {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) return;
    guard.mutex.lock();  // kept until the exit
    if (guard.published) {
      std::fprintf(stderr, "\nbrimvale-publish: interrupted; %s was already published\n", out.c_str());
      std::_Exit(128 + signal_number);
    }
    glob_t found{};
    if (::glob(temp_pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) {
        std::error_code ignored;
        std::filesystem::remove_all(found.gl_pathv[i], ignored);
      }
    }
    std::fprintf(stderr, "\nbrimvale-publish: interrupted; nothing was published\n");
    std::_Exit(128 + signal_number);
  }).detach();

  PublishSummary s;
  std::string error;
  bool ok = build ? publish_build(positional[1], positional[2], options, &s, &error)
                  : publish_update(positional[1], positional[2], positional[3], options, &s, &error);
  if (!ok) {
    std::fprintf(stderr, "brimvale-publish: %s\n", error.c_str());
    return 1;
  }
  const std::string& out = positional.back();
  std::printf("published version 0x%08x into %s (%s)\n", s.version, out.c_str(),
              build ? "first version" : s.big_change ? "big version change" : "small version change");
  std::printf("  source: %llu files in %llu directories, %llu bytes\n", (unsigned long long)s.files,
              (unsigned long long)s.directories, (unsigned long long)s.source_bytes);
  std::printf("  items: %llu new, %llu changed, %llu deleted; %llu groups, %llu block files "
              "(%llu blocks packed, %llu kept)\n",
              (unsigned long long)s.new_items, (unsigned long long)s.changed_items,
              (unsigned long long)s.deleted_items, (unsigned long long)s.groups,
              (unsigned long long)s.block_files, (unsigned long long)s.blocks_packed,
              (unsigned long long)s.blocks_kept);
  std::printf("  packed %llu bytes; pack %llu bytes, packblock %llu bytes, directory file %llu bytes, "
              "tree %u bytes\n",
              (unsigned long long)s.bytes_packed, (unsigned long long)s.pack_size,
              (unsigned long long)s.packblock_size, (unsigned long long)s.dir_size, s.tree_size);
  return 0;
}
