// The publisher's run, step by step: check the request, scan and hash the source, match it
// against the previous version, plan groups, nodes and blocks, pack, write the folder.
#include "tools/publish/publisher.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "patch/maintenance.h"
#include "tools/publish/block_plan.h"
#include "tools/publish/compress.h"
#include "tools/publish/folder.h"
#include "tools/publish/group_plan.h"
#include "tools/publish/match.h"
#include "tools/publish/previous.h"
#include "tools/publish/release.h"
#include "tools/publish/source_scan.h"
#include "tools/publish/tree_plan.h"

namespace brimvale::tools {
namespace {

namespace p = brimvale::patch;
using namespace brimvale::tools::publish;

constexpr uint16_t kFirstLayoutStamp = 1;

// One instance serves one run. Prepare settles the paths and settings, Scan fills tree_, Plan
// turns it into groups and a new tree image, and WriteAll packs and writes from those members. The
// steps share state only through the members, so none can move ahead of the one that fills what it
// reads.
class Publisher {
 public:
  Publisher(const PublishOptions& options, PublishSummary* summary) : options_(options), summary_(summary) {}

  bool Run(const std::string* previous_dir, const std::string& source, const std::string& out,
           std::string* error) {
    if (!Prepare(previous_dir, source, out, error)) return false;
    if (!Scan(error)) return false;
    // Comes after Prepare, which fixes block_size_ and jobs_, and after Scan, which decides the
    // files that are hashed block by block and sums source_bytes for the progress display.
    if (!HashSource(block_size_, jobs_, options_.progress, summary_->source_bytes, &tree_, error))
      return false;
    if (!Plan(error)) return false;
    // Everything that can be refused has been checked: now write the new folder.
    OutputFolder folder;
    // The short circuit matters: Publish is reached only when WriteAll succeeded, so a failed run
    // never puts a folder at OUT.
    return folder.Create(out_, error) && WriteAll(&folder, error) && folder.Publish(options_.guard, error);
  }

 private:
  bool Prepare(const std::string* previous_dir, const std::string& source, const std::string& out,
               std::string* error) {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure. It comes before the worker threads start hashing.
    if (sodium_init() < 0) {
      *error = "libsodium could not be initialised";
      return false;
    }
    // Trailing slashes go, but a lone "/" stays. CheckPaths relies on this: it cuts OUT at its
    // last "/", and "a/b/" would otherwise give "a/b" as the parent instead of "a".
    tree_.root = source;
    while (tree_.root.size() > 1 && tree_.root.back() == '/') tree_.root.pop_back();
    out_ = out;
    while (out_.size() > 1 && out_.back() == '/') out_.pop_back();
    // Launchers compare versions as numbers and take 0 for "nothing installed".
    if (options_.version == 0) {
      *error = "version 0 cannot be published: launchers read it as no version at all; start at 1";
      return false;
    }
    if (options_.level < 0 || options_.level > 9) {
      *error = "--level must be between 0 and 9";
      return false;
    }
    // hardware_concurrency may return 0 when the count is unknown; max turns that into one thread.
    jobs_ = options_.jobs ? options_.jobs : std::max(1u, std::thread::hardware_concurrency());
    extract_ = options_.extract_patterns.empty() ? default_extract_patterns() : options_.extract_patterns;
    for (const auto& pattern : extract_) {
      if (pattern.find('\n') != std::string::npos) {
        *error = "--extract: a pattern cannot hold a line break";
        return false;
      }
    }
    if (!CheckPaths(error)) return false;
    if (previous_dir) {
      if (!PreparePrevious(*previous_dir, error)) return false;
    } else {
      // A first version counts as a big change, so WriteAll plans blocks and starts from a fresh
      // block table.
      big_ = true;
      threshold_ = options_.block_threshold.value_or(kDefaultBlockThreshold);
      block_size_ = options_.block_size.value_or(kDefaultBlockSize);
    }
    // Checked after both branches, so it also covers a size taken from the previous manifest. With
    // 0, HashFile would have an empty buffer for a block file and its loop would never advance.
    if (block_size_ == 0) {
      *error = "--block-size must be above 0";
      return false;
    }
    summary_->version = options_.version;
    summary_->big_change = big_;
    return true;
  }

  // SOURCE must be a directory; OUT must not exist and must not lie inside SOURCE.
  bool CheckPaths(std::string* error) const {
    const std::string& source = tree_.root;
    if (!platform::DirectoryExists(source)) {
      *error = source + ": not a directory";
      return false;
    }
    struct stat st;
    // lstat does not follow links, so a dangling link at OUT counts as existing. Only ENOENT lets
    // the run go on; other errors are refused too.
    if (::lstat(out_.c_str(), &st) == 0 || errno != ENOENT) {
      *error = out_ + ": already exists; publish into a new folder";
      return false;
    }
    char real_source[PATH_MAX];
    // OUT does not exist yet, so realpath can resolve only its parent. "new" gives ".", "dir/new"
    // gives "dir", and "/new" gives an empty string that becomes "/".
    std::string out_parent = out_.find('/') == std::string::npos ? "." : out_.substr(0, out_.rfind('/'));
    if (out_parent.empty()) out_parent = "/";
    char real_parent[PATH_MAX];
    if (!::realpath(source.c_str(), real_source) || !::realpath(out_parent.c_str(), real_parent)) {
      *error = Errno(out_parent);
      return false;
    }
    // The added slashes make the prefix test stop at a whole path component: a parent
    // "/games/src2/" does not start with "/games/src/", while "/games/src/" itself does and is
    // refused.
    std::string parent_text = std::string(real_parent) + "/", source_text = std::string(real_source) + "/";
    if (parent_text.compare(0, source_text.size(), source_text) == 0) {
      *error = out_ + ": lies inside the source tree " + source;
      return false;
    }
    return true;
  }

  bool PreparePrevious(const std::string& previous_dir, std::string* error) {
    has_previous_ = true;
    if (!LoadPrevious(previous_dir, &prev_, error) || !IndexPrevious(prev_, &index_, error)) return false;
    const uint32_t prev_version = prev_.image.header.version;
    if (options_.version <= prev_version) {
      *error =
          "version " + Hex32(options_.version) + " is not above the previous version " + Hex32(prev_version);
      return false;
    }
    // This one flag decides later whether the block table is rebuilt (big) or kept as installed
    // (small), and whether CheckSmallChange runs.
    big_ = patch::is_big_version_change(prev_version, options_.version);
    threshold_ = options_.block_threshold.value_or(prev_.manifest.block_threshold);
    block_size_ = options_.block_size.value_or(prev_.manifest.block_size);
    // Other patterns would turn real files into data-file items and back; given ones are
    // taken, and every item whose flag changes gets a new revision.
    if (options_.extract_patterns.empty() && !prev_.manifest.extract_patterns.empty()) {
      // Replaces the defaults that Prepare put in extract_. A previous manifest without patterns
      // leaves those defaults in force.
      extract_ = prev_.manifest.extract_patterns;
    }
    // The kept table describes blocks of the old size. With 65536 in the manifest, --block-size
    // 131072 is refused here unless the version step is a big one.
    if (!big_ && block_size_ != prev_.manifest.block_size) {
      *error = "--block-size can change only with a big version change (the installed block table stays)";
      return false;
    }
    return true;
  }

  bool Scan(std::string* error) {
    if (!ScanSource(extract_, threshold_, &tree_, error)) return false;
    for (const Entry& e : tree_.entries) {
      if (e.is_dir) {
        ++summary_->directories;
      } else {
        ++summary_->files;
        summary_->source_bytes += e.size;
      }
    }
    // Only a first version needs content; an update whose source is empty passes.
    if (tree_.entries.empty() && !has_previous_) {
      *error = tree_.root + ": nothing to publish (the folder is empty)";
      return false;
    }
    return true;
  }

  bool Plan(std::string* error) {
    const Previous* prev = has_previous_ ? &prev_ : nullptr;
    const PrevIndex* index = has_previous_ ? &index_ : nullptr;
    // An update edits the image made from the previous tree, while a build starts from an empty
    // one. The layout calls, MarkDeletions, WritePlaceholders and RetireAnchors below all work on
    // this one image.
    image_ = has_previous_ ? TreeImage::Of(prev_) : TreeImage::Empty();
    PrevGroups prev_groups{prev, &index_, {}, {}};
    if (has_previous_) {
      // Must precede PlanGroups and MarkDeletions: it sets the matched flags in index_ and gets
      // tree_ for writing.
      MatchPrevious(prev_, &index_, &tree_);
      if (!ReadPrevGroups(prev_, index_, &prev_groups.groups, error)) return false;
    }
    std::vector<Placeholder> placeholders;
    // On a build the previous groups go in as null. PlanGroups is the only call handed the whole
    // prev_groups struct, so RetireAnchors has to come after it to see what was retired.
    groups_ = PlanGroups(has_previous_ ? &prev_groups : nullptr, &tree_, &placeholders);
    summary_->groups = groups_.size();
    // Refuses before the first node is laid out, and so before the output folder is created.
    if (!big_ && !CheckSmallChange(tree_, index_, error)) return false;
    if (!LayoutNewNodes(index, &tree_, &image_, error) || !LayoutAnchors(tree_, &groups_, &image_, error))
      return false;
    MarkDeletions(index_, &image_, summary_);
    WritePlaceholders(placeholders, &image_, summary_);
    RetireAnchors(prev_groups.retired, &image_);
    return true;
  }

  bool WriteAll(OutputFolder* folder, std::string* error) {
    platform::File pack_file, packblock_file;
    if (!folder->Open(kPublishedPackFile, &pack_file, error) ||
        !folder->Open(kPublishedPackblockFile, &packblock_file, error)) {
      return false;
    }
    uint64_t pack_size = 0, packblock_size = 0;
    // Old content stays where it was: unchanged items and blocks keep their locations. A
    // repack instead starts an empty pack with only what is still served.
    const std::string prev_pack = prev_.dir + "/" + kPublishedPackFile;
    // On an update the packblock is copied in either case; --repack skips only the copy of the
    // pack, leaving pack_size at 0.
    if (has_previous_ && ((!options_.repack && !CopyFileContent(prev_pack, &pack_file, &pack_size, error)) ||
                          !CopyFileContent(prev_.dir + "/" + kPublishedPackblockFile, &packblock_file,
                                           &packblock_size, error))) {
      return false;
    }
    // Appending starts behind the copied bytes, so offsets stored for old content stay valid.
    Appender pack(&pack_file, pack_size, "pack");
    Appender packblock(&packblock_file, packblock_size, "packblock");
    const bool repacked = has_previous_ && options_.repack;
    // Reads the pack in the previous folder, since the new one starts empty, and gets image_ for
    // writing because the items it keeps move. It runs before CompressAll appends new data.
    if (repacked && !Repack(prev_pack, tree_, index_, &image_, &pack, error)) return false;
    if (big_) PlanBlocks(has_previous_ ? &prev_ : nullptr, &tree_, summary_);
    CompressOptions compress{options_.level, jobs_, options_.progress};
    if (!CompressAll(compress, &tree_, &groups_, &pack, &packblock, error)) return false;
    summary_->bytes_packed = pack.appended() + packblock.appended();
    // Block table: kept as installed on a small change, rebuilt on a big one.
    BlockTable table = big_ ? BlockTable::Fresh() : prev_.image.table;
    // Follows CompressAll, which gets tree_ and groups_ for writing, and precedes WriteDirectory,
    // which encodes the finished image_ and table.
    WriteItemNodes(&tree_, groups_, big_, &table, &image_, summary_);
    if (!WriteDirectory(folder, table, repacked, error) || !WriteManifest(folder, error)) return false;
    summary_->pack_size = pack.end();
    summary_->packblock_size = packblock.end();
    summary_->tree_size = image_.size;
    // Flushed before Run publishes the folder, so OUT does not appear while pack data is still
    // waiting to reach the disk.
    if (!pack_file.Sync() || !packblock_file.Sync()) {
      *error = Errno("flushing the pack");
      return false;
    }
    return true;
  }

  bool WriteDirectory(OutputFolder* folder, const BlockTable& table, bool repacked, std::string* error) {
    p::DirHeader h;
    if (has_previous_) h = prev_.image.header;  // keeps the reserved bytes and the layout stamp
    h.version = options_.version;
    if (!has_previous_) h.pack_layout_stamp = kFirstLayoutStamp;
    // A repack moves items, so the stamp goes up, for example from 3 to 4. An update that appends
    // keeps the old stamp.
    if (repacked) h.pack_layout_stamp = static_cast<uint16_t>(h.pack_layout_stamp + 1);
    std::vector<uint8_t> image;
    if (!EncodeDirImage(h, image_.bytes, image_.size, table, options_.level, &image)) {
      *error = "compressing the directory file failed";
      return false;
    }
    if (!folder->WriteFile(kPublishedDirFile, image.data(), image.size(), error)) return false;
    summary_->dir_size = image.size();
    // Gets the same bytes that were just written, so the hash in the release manifest is that of
    // the directory file on disk.
    return WriteRelease(folder, image, error);
  }

  // The release manifest, for the maker to sign; a folder without its signature serves no
  // signed release until the signature is put beside it.
  bool WriteRelease(OutputFolder* folder, const std::vector<uint8_t>& image, std::string* error) {
    std::optional<uint64_t> expires;
    if (options_.valid_days) {
      // Computed in 64 bits: 50000 days are 4,320,000,000 seconds, more than 32 bits hold. 0 days
      // gives the time of the run itself.
      expires = static_cast<uint64_t>(std::time(nullptr)) + uint64_t{*options_.valid_days} * kSecondsPerDay;
    }
    std::string text = FormatRelease(image, tree_, expires);
    return folder->WriteFile(kPublishedReleaseFile, text.data(), text.size(), error);
  }

  bool WriteManifest(OutputFolder* folder, std::string* error) {
    // Records the values in effect, not the raw options; PreparePrevious takes them as the
    // defaults of the next update.
    std::string text = FormatManifest(options_.version, threshold_, block_size_, extract_, tree_.entries);
    return folder->WriteFile(kPublishedManifestFile, text.data(), text.size(), error);
  }

  // Held by reference, so the caller's options must outlive the run.
  const PublishOptions& options_;
  PublishSummary* summary_;
  std::string out_;
  unsigned jobs_ = 1;
  std::vector<std::string> extract_;
  bool has_previous_ = false, big_ = true;
  uint64_t threshold_ = kDefaultBlockThreshold;
  uint32_t block_size_ = kDefaultBlockSize;
  // prev_ and index_ stay empty on a build; has_previous_ tells whether they were loaded.
  Previous prev_;
  PrevIndex index_;
  SourceTree tree_;
  std::vector<Group> groups_;
  TreeImage image_;
};

}  // namespace

std::vector<std::string> default_extract_patterns() {
  // None holds a "/", so each is matched against the file name alone, in any directory and without
  // regard to case.
  return {"*.exe", "*.dll", "*.so", "GameClient.config"};
}

bool publish_build(const std::string& source, const std::string& out, const PublishOptions& options,
                   PublishSummary* summary, std::string* error) {
  *summary = PublishSummary{};
  // The null previous directory is what makes this run a build.
  return Publisher(options, summary).Run(nullptr, source, out, error);
}

bool publish_update(const std::string& previous, const std::string& source, const std::string& out,
                    const PublishOptions& options, PublishSummary* summary, std::string* error) {
  *summary = PublishSummary{};
  return Publisher(options, summary).Run(&previous, source, out, error);
}

bool parse_version(const std::string& text, uint32_t* version) {
  // strtoull accepts a leading sign and would turn "-1" into a huge unsigned value.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  // "0x06020005" is read from its third character in base 16 and gives 100794373. The base is
  // never guessed, so "010" is ten, not octal. A bare "0x" is taken as decimal and fails at the
  // "x".
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  unsigned long long v = std::strtoull(hex ? text.c_str() + 2 : text.c_str(), &end, hex ? 16 : 10);
  // errno was cleared above because strtoull sets it only on failure. "12a" leaves text at end,
  // and 4294967296 is one too large; both leave *version untouched. 0 parses, but Prepare refuses
  // it.
  if (errno || *end || v > 0xFFFFFFFFull || (hex && text.size() == 2)) return false;
  *version = static_cast<uint32_t>(v);
  return true;
}

}  // namespace brimvale::tools
