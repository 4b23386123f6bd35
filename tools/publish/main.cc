// brimvale-publish build SOURCE OUT --release V [options]
// brimvale-publish update PREVIOUS SOURCE OUT --release V [options]
#include <glob.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/common/command_line.h"
#include "tools/publish/publisher.h"

namespace {

// An interrupted run ends with none of these codes but with 128 plus the signal number, set by the
// signal thread in main.
constexpr const char* kEpilog =
    "V is decimal or hexadecimal with 0x, at least 1 and above the previous version; a change of\n"
    "its upper 16 bits is a big version change (only that may change a block file).\n"
    "Exit status: 0 published, 1 refused or failed, 2 bad command line.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace brimvale::tools;
  PublishOptions options;
  CommandLine cl("brimvale-publish",
                 "build SOURCE OUT --release V [options]\nupdate PREVIOUS SOURCE OUT --release V [options]",
                 "Publishes the game tree SOURCE into the new folder OUT, as a first version or as the one "
                 "after PREVIOUS.");
  // The error text is stored before the value is parsed, so a false return from parse_version
  // already has its message.
  cl.Custom("release", "V", "the version to publish",
            [&options](const std::string& value, std::string* error) {
              *error = "expected decimal or hexadecimal with 0x, up to 0xffffffff";
              return parse_version(value, &options.version);
            })
      .Required();
  cl.Number("block-threshold", "BYTES", &options.block_threshold, 0, 0xFFFFFFFFull,
            "files above it are published in blocks (default 64 MiB)");
  // The lower bound of 1 agrees with ParseManifest, which refuses a block_size of 0 when the next
  // update reads it back.
  cl.Number("block-size", "BYTES", &options.block_size, 1, 1ull << 30,
            "size of those blocks (default 64 KiB)");
  cl.List("extract", "GLOB", &options.extract_patterns, "install matching files as real files; repeatable");
  cl.Number("level", "N", &options.level, 0, 9, "LZMA level (default 5)");
  cl.Number("jobs", "N", &options.jobs, 1, 1024, "compression threads (default one per core)");
  cl.Flag("repack", &options.repack, "update only: write a pack holding only what this version serves");
  cl.Number("valid-days", "N", &options.valid_days, 1, 36500,
            "the release manifest expires N days from now (default never)");
  // The minimum of 1 makes positional[0] valid below. The exact count depends on the command and
  // is checked once that is known.
  cl.Arguments(1, 4).Epilog(kEpilog).VersionAlone("give the version to publish with --release");
  if (int status; !cl.Parse(argc, argv, &status)) return status;
  const std::vector<std::string>& positional = cl.arguments();
  const bool build = positional[0] == "build";
  if (!build && positional[0] != "update")
    return cl.Refuse("unknown command '" + positional[0] + "' (build or update)");
  // The counts include the command word: build SOURCE OUT makes 3, update PREVIOUS SOURCE OUT
  // makes 4.
  if (positional.size() != (build ? 3u : 4u))
    return cl.Refuse(build ? "build takes SOURCE OUT" : "update takes PREVIOUS SOURCE OUT");
  // Set only when stderr is a terminal, so output sent to a file or pipe is not filled with
  // progress lines.
  if (::isatty(STDERR_FILENO)) options.progress = stderr;

  // Interrupted: remove the half-written temporary folder, so nothing of this run is left,
  // unless OUT is already in place. The guard holds off a rename, or waits for one under way.
  static PublishGuard guard;
  // The guard is static because the detached thread below uses it without capturing it and is
  // never joined.
  options.guard = &guard;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Must come before any thread starts: new threads inherit this mask, so the signals stay pending
  // for sigwait. A thread with them unblocked could take one with its default action and end the
  // process before the cleanup.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::string temp_pattern = positional.back() + ".tmp-*";
  // The thread is never joined, so it holds its own copies of the signal set, the pattern and the
  // output path.
  std::thread([signals, temp_pattern, out = positional.back()]() mutable {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) return;
    // Holding the mutex up to the exit keeps OUT from being moved into place between the check of
    // published and the removal.
    guard.mutex.lock();  // kept until the exit
    if (guard.published) {
      std::fprintf(stderr, "\nbrimvale-publish: interrupted; %s was already published\n", out.c_str());
      // _Exit runs no destructors or exit handlers, which could otherwise clash with worker
      // threads still running. SIGINT (2) gives 130, SIGTERM (15) gives 143.
      std::_Exit(128 + signal_number);
    }
    glob_t found{};
    if (::glob(temp_pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) {
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing, so the loop goes on
        // to the next match.
        std::filesystem::remove_all(found.gl_pathv[i], ignored);
      }
    }
    std::fprintf(stderr, "\nbrimvale-publish: interrupted; nothing was published\n");
    std::_Exit(128 + signal_number);
  }).detach();

  PublishSummary s;
  std::string error;
  // positional[0] is the command, so the folders start at 1 and OUT is the last argument in both
  // forms.
  bool ok = build ? publish_build(positional[1], positional[2], options, &s, &error)
                  : publish_update(positional[1], positional[2], positional[3], options, &s, &error);
  if (!ok) {
    std::fprintf(stderr, "brimvale-publish: %s\n", error.c_str());
    return 1;
  }
  const std::string& out = positional.back();
  // build is tested first, so big_change matters only for an update.
  std::printf("published version 0x%08x into %s (%s)\n", s.version, out.c_str(),
              build          ? "first version"
              : s.big_change ? "big version change"
                             : "small version change");
  std::printf("  source: %llu files in %llu directories, %llu bytes\n", (unsigned long long)s.files,
              (unsigned long long)s.directories, (unsigned long long)s.source_bytes);
  std::printf(
      "  items: %llu new, %llu changed, %llu deleted; %llu groups, %llu block files "
      "(%llu blocks packed, %llu kept)\n",
      (unsigned long long)s.new_items, (unsigned long long)s.changed_items,
      (unsigned long long)s.deleted_items, (unsigned long long)s.groups, (unsigned long long)s.block_files,
      (unsigned long long)s.blocks_packed, (unsigned long long)s.blocks_kept);
  std::printf(
      "  packed %llu bytes; pack %llu bytes, packblock %llu bytes, directory file %llu bytes, "
      "tree %u bytes\n",
      (unsigned long long)s.bytes_packed, (unsigned long long)s.pack_size,
      (unsigned long long)s.packblock_size, (unsigned long long)s.dir_size, s.tree_size);
  return 0;
}
