/*
 * Turns a directory on disk into the flat entry list the publisher works from. ScanSource walks
 * the tree on one thread, checking, naming and classifying each entry, and links entries by index
 * into tree->entries. HashSource then reads the files in parallel and fills in checksums and
 * hashes. It must run second, because the class chosen by the scan decides whether a file also
 * gets block hashes.
 */
#include "tools/publish/source_scan.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "core/utf8.h"
#include "platform/file.h"
#include "tools/publish/parallel.h"
#include "tools/publish/publisher.h"

namespace brimvale::tools::publish {
namespace {

namespace p = brimvale::patch;

class Scanner {
 public:
  Scanner(const std::vector<std::string>& extract, uint64_t threshold, SourceTree* tree)
      : extract_(extract), threshold_(threshold), tree_(tree) {}

  // Adds the whole listing of one directory first and descends afterwards, so siblings lie
  // together and a parent's index is always below those of its children. A parent of -1 marks the
  // top level.
  bool ScanDir(const std::string& path, const std::string& rel, int parent, std::string* error) {
    std::vector<std::string> names;
    if (!ReadNames(path, &names, error)) return false;
    std::vector<Entry>& entries = tree_->entries;
    std::map<std::string, std::string> seen;  // lower-case engine name -> source name
    std::vector<int> dirs;
    for (const auto& name : names) {
      Entry e;
      if (!MakeEntry(path + "/" + name, rel.empty() ? name : rel + "/" + name, name, &e, error)) return false;
      e.parent = parent;
      // Lookups in the repository ignore case; two names that differ only in case collide.
      auto [it, inserted] = seen.emplace(LowerAscii(e.engine_name()), name);
      if (!inserted) {
        *error = path + "/" + name + ": its name collides with \"" + it->second +
                 "\" in the repository (names are compared without case)";
        return false;
      }
      // Entries are referred to by index because push_back may move the vector and leave
      // references dangling.
      int index = static_cast<int>(entries.size());
      entries.push_back(std::move(e));
      if (parent >= 0) entries[parent].children.push_back(index);
      if (entries[index].is_dir) dirs.push_back(index);
    }
    for (int index : dirs) {
      // A copy, not a reference: the recursive call grows entries while it still uses this string.
      std::string child_rel = entries[index].rel;
      if (!ScanDir(tree_->root + "/" + child_rel, child_rel, index, error)) return false;
    }
    return true;
  }

 private:
  static bool ReadNames(const std::string& path, std::vector<std::string>* names, std::string* error) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
      *error = Errno(path);
      return false;
    }
    while (dirent* d = ::readdir(dir)) {
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      names->emplace_back(d->d_name);
    }
    ::closedir(dir);
    // readdir returns names in no fixed order; sorting makes the entry order repeatable.
    std::sort(names->begin(), names->end());
    return true;
  }

  // One source name: checked, classified, named as the repository will name it.
  bool MakeEntry(const std::string& path, const std::string& rel, const std::string& name, Entry* e,
                 std::string* error) const {
    if (!NameIsStorable(name)) {
      *error = path +
               ": the name cannot be stored in the repository (it must be UTF-8 "
               "without \"\\\" or control characters)";
      return false;
    }
    // Counts characters, not bytes, so a name in a non-Latin script is not penalised for its
    // longer encoding.
    if (Utf8Length(rel) > p::kMaxPath) {
      *error = path + ": the path is longer than 259 characters below the game directory";
      return false;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      *error = Errno(path);
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link to a file is published as the file itself: st now holds the target's size and time.
      // A dangling link fails here.
      if (::stat(path.c_str(), &st) != 0) {
        *error = Errno(path);
        return false;
      }
      if (S_ISDIR(st.st_mode)) {
        *error = path + ": a link to a directory cannot be published";
        return false;
      }
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      *error = path + ": not a regular file or directory";
      return false;
    }
    e->name = name;
    e->rel = rel;
    e->is_dir = S_ISDIR(st.st_mode);
    e->mtime = st.st_mtim.tv_sec;
    if (e->is_dir) return true;
    if (static_cast<uint64_t>(st.st_size) > kMaxItemSize) {
      *error = path + ": larger than 4 GiB, which the formats cannot describe";
      return false;
    }
    e->size = static_cast<uint64_t>(st.st_size);
    e->extract = MatchesExtract(extract_, e->name, e->rel);
    size_t stem_length = 0;
    e->code = static_cast<uint8_t>(p::code_for_file_name(name.data(), name.size(), &stem_length));
    e->stem = name.substr(0, stem_length);
    // The node holds the name without its extension; launchers refuse "." and "..".
    if (e->stem == "." || e->stem == "..") {
      *error = path +
               ": the name cannot be stored in the repository (nothing but dots "
               "before its extension)";
      return false;
    }
    // The engine names a real file stem + the table's extension; keep a real file's exact
    // name when its extension differs from the table's in case.
    if (e->code != p::kCodeNoExtension && e->extract &&
        name.substr(stem_length) != p::extension_for_code(e->code)) {
      e->code = p::kCodeNoExtension;
      e->stem = name;
    }
    // The first match wins, so size above the threshold outranks the rest, even for extracted
    // files. With the 64 MiB default, a plain file of 65536 bytes is kSmall and one of 65537 is
    // kSingle, while a 10 KB extracted file is kSingle because it may not join a group.
    e->cls = e->size == 0                                  ? Class::kEmpty
             : e->size > threshold_                        ? Class::kBlocks
             : (e->size <= kGroupItemLimit && !e->extract) ? Class::kSmall
                                                           : Class::kSingle;
    return true;
  }

  const std::vector<std::string>& extract_;
  uint64_t threshold_;
  SourceTree* tree_;
};

// One file's checksum, hash and block hashes.
bool HashFile(uint32_t block_size, const std::string& path, Entry* e, Progress* progress,
              std::string* error) {
  platform::File file =
      platform::File::Open(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!file.valid()) {
    *error = Errno(path);
    return false;
  }
  crypto_generichash_state whole;
  crypto_generichash_init(&whole, nullptr, 0, 32);
  uint32_t crc = p::kCrcStart;
  const bool blocks = e->cls == Class::kBlocks;
  e->block_size = blocks ? block_size : 0;
  // For a block file one buffer is one block, so each pass of the loop yields one block hash. At
  // 65536, a file of 150000 bytes is read as 65536, 65536 and 18928 bytes and gets three hashes.
  std::vector<uint8_t> buffer(blocks ? block_size : (1u << 20));
  uint64_t done = 0;
  while (done < e->size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), e->size - done));
    long long got = file.ReadAt(done, buffer.data(), want);
    // A short read means the file shrank since the scan; a read error ends here too.
    if (got != static_cast<long long>(want)) {
      *error = path + ": changed while it was being published";
      return false;
    }
    crc = p::dir_crc_update(crc, buffer.data(), want);
    crypto_generichash_update(&whole, buffer.data(), want);
    if (blocks) e->block_hashes.push_back(HashBytes(buffer.data(), want));
    done += want;
    progress->Add(0, want);
  }
  uint64_t size_now = 0;
  // The loop stops at the scanned size, so growth shows only in this second look at the size.
  if (!file.Size(&size_now) || size_now != e->size) {
    *error = path + ": changed while it was being published";
    return false;
  }
  crypto_generichash_final(&whole, e->hash.data(), e->hash.size());
  // 0xFFFFFFFF means "unknown" in a node; an empty file keeps it.
  e->crc = (crc == p::kNone && e->size > 0) ? p::kNone - 1 : crc;
  progress->Add(1, 0);
  return true;
}

}  // namespace

bool MatchesExtract(const std::vector<std::string>& patterns, const std::string& name,
                    const std::string& rel) {
  for (const auto& pattern : patterns) {
    bool with_path = pattern.find('/') != std::string::npos;
    const std::string& subject = with_path ? rel : name;
    if (::fnmatch(pattern.c_str(), subject.c_str(), FNM_CASEFOLD | (with_path ? FNM_PATHNAME : 0)) == 0) {
      return true;
    }
  }
  return false;
}

bool NameIsStorable(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || !IsValidUtf8(name)) return false;
  for (unsigned char c : name) {
    // Testing single bytes is enough, since the bytes of a multi-byte UTF-8 character are all 0x80
    // or above.
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  return true;
}

bool ScanSource(const std::vector<std::string>& extract, uint64_t block_threshold, SourceTree* tree,
                std::string* error) {
  Scanner scanner(extract, block_threshold, tree);
  if (!scanner.ScanDir(tree->root, "", -1, error)) return false;
  for (size_t i = 0; i < tree->entries.size(); ++i) {
    if (tree->entries[i].parent < 0) tree->top.push_back(static_cast<int>(i));
  }
  return true;
}

bool HashSource(uint32_t block_size, unsigned jobs, std::FILE* progress_stream, uint64_t total_bytes,
                SourceTree* tree, std::string* error) {
  std::vector<int> files;
  for (size_t i = 0; i < tree->entries.size(); ++i) {
    if (!tree->entries[i].is_dir) files.push_back(static_cast<int>(i));
  }
  Progress progress(progress_stream, "reading", files.size(), total_bytes);
  return RunParallel(
      files.size(), jobs,
      [&](size_t k, std::string* message) {
        // Each task writes only to its own entry and the vector no longer grows, so the workers
        // need no lock on the tree.
        Entry& e = tree->entries[files[k]];
        return HashFile(block_size, tree->SourcePath(e), &e, &progress, message);
      },
      error);
}

}  // namespace brimvale::tools::publish
