#include "tools/publish/publisher.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/utf8.h"
#include "patch/format.h"
#include "platform/file.h"
#include "tools/common/lzma_decoder.h"
#include "tools/common/lzma_encoder.h"

namespace brimvale::tools {
namespace {

namespace p = brimvale::patch;
using Hash = std::array<uint8_t, 32>;

constexpr uint32_t kMaxItemSize = 0xFFFFFFFFu;  // sizes and offsets are 32-bit
constexpr uint16_t kFirstLayoutStamp = 1;
constexpr const char* kManifestMagic = "brimvale-publish manifest 1";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string HashHex(const Hash& hash) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : hash) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

bool ParseHash(const std::string& text, Hash* hash) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[i * 2 + k];
      unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10) : 99;
      if (d > 15) return false;
      value = value * 16 + d;
    }
    (*hash)[i] = static_cast<uint8_t>(value);
  }
  return true;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerAscii(std::string text) {
  for (char& c : text) c = LowerAscii(c);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The source tree.

enum class Class { kEmpty, kSmall, kSingle, kBlocks };

struct BlockOut {
  uint32_t file_offset = 0, size = 0, pack_offset = 0, packed = 0;
  bool changed = true;
};

struct Entry {
  std::string name;  // as in the source
  std::string rel;   // path below the source, "/"-separated
  bool is_dir = false;
  int parent = -1;
  std::vector<int> children;
  uint64_t size = 0;
  int64_t mtime = 0;

  // items
  uint8_t code = 37;
  std::string stem;  // name stored in the node
  bool extract = false;
  Class cls = Class::kSingle;
  uint32_t crc = p::kNone;
  Hash hash{};
  std::vector<Hash> block_hashes;

  // plan
  uint32_t offset = p::kNone;  // node offset
  bool is_new = true;
  uint8_t prev_state = 0;     // the previous node's state, when there is one
  bool rewrite = true;        // node written with new content and revision
  bool content_changed = true;
  uint32_t location = 0, packed = 0;
  std::vector<BlockOut> blocks;
  uint32_t block_size = 0;
  int group = -1;
  uint32_t group_index = 0;  // place in its group, 0 = head
  std::string engine_name() const { return is_dir ? name : stem + p::extension_for_code(code); }
};

struct Group {
  std::vector<int> members;  // head first
  bool raw = false;
  uint32_t blob_offset = 0, blob_size = 0;
};

bool MatchesExtract(const std::vector<std::string>& patterns, const Entry& e) {
  for (const auto& pattern : patterns) {
    bool with_path = pattern.find('/') != std::string::npos;
    const std::string& subject = with_path ? e.rel : e.name;
    if (::fnmatch(pattern.c_str(), subject.c_str(), FNM_CASEFOLD | (with_path ? FNM_PATHNAME : 0)) == 0) {
      return true;
    }
  }
  return false;
}

// A name the formats and the engine's paths can carry: valid UTF-8, no "\" (the separator of
// repository paths) and no control characters.
bool NameIsStorable(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || !IsValidUtf8(name)) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  return true;
}

struct Scanner {
  std::string root;
  const PublishOptions* options;
  std::vector<std::string> extract;
  uint64_t threshold;
  std::vector<Entry>* entries;
  std::string error;

  bool ScanDir(const std::string& path, const std::string& rel, int parent) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
      error = Errno(path);
      return false;
    }
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir)) {
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      names.emplace_back(d->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());

    std::map<std::string, std::string> seen;  // lower-case engine name -> source name
    std::vector<int> dirs;
    for (const auto& name : names) {
      std::string child_path = path + "/" + name;
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      if (!NameIsStorable(name)) {
        error = child_path + ": the name cannot be stored in the repository (it must be UTF-8 "
                             "without \"\\\" or control characters)";
        return false;
      }
      if (Utf8Length(child_rel) > p::kMaxPath) {
        error = child_path + ": the path is longer than 259 characters below the game directory";
        return false;
      }
      struct stat st;
      if (::lstat(child_path.c_str(), &st) != 0) {
        error = Errno(child_path);
        return false;
      }
      if (S_ISLNK(st.st_mode)) {
        if (::stat(child_path.c_str(), &st) != 0) {
          error = Errno(child_path);
          return false;
        }
        if (S_ISDIR(st.st_mode)) {
          error = child_path + ": a link to a directory cannot be published";
          return false;
        }
      }
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        error = child_path + ": not a regular file or directory";
        return false;
      }
      Entry e;
      e.name = name;
      e.rel = child_rel;
      e.is_dir = S_ISDIR(st.st_mode);
      e.parent = parent;
      e.mtime = st.st_mtim.tv_sec;
      if (!e.is_dir) {
        if (static_cast<uint64_t>(st.st_size) > kMaxItemSize) {
          error = child_path + ": larger than 4 GiB, which the formats cannot describe";
          return false;
        }
        e.size = static_cast<uint64_t>(st.st_size);
        e.extract = MatchesExtract(extract, e);
        size_t stem_length = 0;
        e.code = static_cast<uint8_t>(p::code_for_file_name(name.data(), name.size(), &stem_length));
        e.stem = name.substr(0, stem_length);
        // The node holds the name without its extension; launchers refuse "." and "..".
        if (e.stem == "." || e.stem == "..") {
          error = child_path + ": the name cannot be stored in the repository (nothing but dots "
                               "before its extension)";
          return false;
        }
        // The engine names a real file stem + the table's extension; keep a real file's exact
        // name when its extension differs from the table's in case.
        if (e.code != 37 && e.extract && name.substr(stem_length) != p::extension_for_code(e.code)) {
          e.code = 37;
          e.stem = name;
        }
        e.cls = e.size == 0 ? Class::kEmpty
                : e.size > threshold ? Class::kBlocks
                : (e.size <= kGroupItemLimit && !e.extract) ? Class::kSmall
                                                            : Class::kSingle;
      }
      // Lookups in the repository ignore case; two names that differ only in case collide.
      std::string key = LowerAscii(e.engine_name());
      auto [it, inserted] = seen.emplace(key, name);
      if (!inserted) {
        error = child_path + ": its name collides with \"" + it->second +
                "\" in the repository (names are compared without case)";
        return false;
      }
      int index = static_cast<int>(entries->size());
      entries->push_back(std::move(e));
      if (parent >= 0) {
        (*entries)[parent].children.push_back(index);
      }
      if ((*entries)[index].is_dir) dirs.push_back(index);
    }
    for (int index : dirs) {
      std::string child_rel = (*entries)[index].rel;
      if (!ScanDir(root + "/" + child_rel, child_rel, index)) return false;
    }
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Helpers: parallel work, progress, reading files.

class Progress {
 public:
  Progress(std::FILE* stream, const char* phase, uint64_t total_items, uint64_t total_bytes)
      : stream_(stream), phase_(phase), total_items_(total_items), total_bytes_(total_bytes) {
    if (stream_) thread_ = std::thread([this] { Loop(); });
  }
  ~Progress() {
    if (!stream_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    Print();
    std::fputc('\n', stream_);
    std::fflush(stream_);
  }
  void Add(uint64_t items, uint64_t bytes) {
    items_ += items;
    bytes_ += bytes;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      Print();
      wake_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }
  void Print() {
    std::fprintf(stream_, "\r%s: %llu/%llu files, %.1f/%.1f MiB   ", phase_,
                 static_cast<unsigned long long>(items_.load()),
                 static_cast<unsigned long long>(total_items_), bytes_.load() / 1048576.0,
                 total_bytes_ / 1048576.0);
    std::fflush(stream_);
  }

  std::FILE* stream_;
  const char* phase_;
  uint64_t total_items_, total_bytes_;
  std::atomic<uint64_t> items_{0}, bytes_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// Runs fn(0..count-1) on `jobs` threads; the first failure stops the rest.
bool RunParallel(size_t count, unsigned jobs, const std::function<bool(size_t, std::string*)>& fn,
                 std::string* error) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  auto worker = [&] {
    std::string message;
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= count || failed.load()) return;
      if (!fn(i, &message)) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!failed.exchange(true)) *error = message;
        return;
      }
    }
  };
  unsigned n = static_cast<unsigned>(std::min<size_t>(jobs, count));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
  return !failed.load();
}

Hash HashBytes(const uint8_t* data, size_t size) {
  Hash hash;
  crypto_generichash(hash.data(), hash.size(), data, size, nullptr, 0);
  return hash;
}

bool ReadRange(const std::string& path, uint64_t offset, size_t size, std::vector<uint8_t>* out,
               std::string* error) {
  platform::File file = platform::File::Open(path, platform::Access::kRead,
                                             platform::Disposition::kOpenExisting);
  if (!file.valid()) {
    *error = Errno(path);
    return false;
  }
  out->resize(size);
  long long got = file.ReadAt(offset, out->data(), size);
  if (got != static_cast<long long>(size)) {
    *error = path + ": changed while it was being published";
    return false;
  }
  return true;
}

// Appends packed data to one output file; thread-safe.
class Appender {
 public:
  Appender(platform::File* file, uint64_t end, const char* name) : file_(file), end_(end), name_(name) {}
  bool Append(const std::vector<uint8_t>& data, uint32_t* offset, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (end_ + data.size() > kMaxItemSize) {
      *error = std::string("the ") + name_ + " would grow beyond 4 GiB, which the formats cannot address";
      return false;
    }
    if (!data.empty() && !file_->WriteAt(end_, data.data(), data.size())) {
      *error = Errno(std::string("writing the ") + name_);
      return false;
    }
    *offset = static_cast<uint32_t>(end_);
    end_ += data.size();
    appended_ += data.size();
    return true;
  }
  uint64_t end() const { return end_; }
  uint64_t appended() const { return appended_; }

 private:
  platform::File* file_;
  uint64_t end_;
  uint64_t appended_ = 0;
  const char* name_;
  std::mutex mutex_;
};

bool CopyFileContent(const std::string& from, platform::File* to, uint64_t* size, std::string* error) {
  platform::File in = platform::File::Open(from, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!in.valid() || !in.Size(size)) {
    *error = Errno(from);
    return false;
  }
  // The kernel copies (or shares extents, where the file system can) without a trip through
  // our memory; a plain copy is the fallback.
  uint64_t done = 0;
  while (done < *size) {
    loff_t from_offset = static_cast<loff_t>(done), to_offset = static_cast<loff_t>(done);
    ssize_t copied = ::copy_file_range(in.fd(), &from_offset, to->fd(), &to_offset,
                                       static_cast<size_t>(std::min<uint64_t>(*size - done, 1u << 30)), 0);
    if (copied <= 0) break;
    done += static_cast<uint64_t>(copied);
  }
  std::vector<uint8_t> buffer(1 << 20);
  while (done < *size) {
    long long got = in.ReadAt(done, buffer.data(), buffer.size());
    if (got <= 0 || !to->WriteAt(done, buffer.data(), static_cast<size_t>(got))) {
      *error = Errno("copying " + from);
      return false;
    }
    done += static_cast<uint64_t>(got);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The previous version.

struct BlockManifest {
  uint32_t block_size = 0;
  std::vector<Hash> hashes;
};

struct Previous {
  std::string dir;
  p::DirHeader header;
  std::vector<uint8_t> tree, blocks, levels;
  uint64_t block_threshold = kDefaultBlockThreshold;
  uint32_t block_size = kDefaultBlockSize;
  std::vector<std::string> extract_patterns;  // empty: a manifest from before they were stored
  std::unordered_map<uint32_t, Hash> hashes;
  std::unordered_map<uint32_t, BlockManifest> block_hashes;
};

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  uint64_t size = 0;
  if (!platform::FileSize(path, &size)) {
    *error = Errno(path);
    return false;
  }
  return ReadRange(path, 0, static_cast<size_t>(size), out, error);
}

bool LoadPrevious(const std::string& dir, Previous* prev, std::string* error) {
  prev->dir = dir;
  std::vector<uint8_t> image;
  std::string dir_path = dir + "/" + kPublishedDirFile;
  if (!ReadWholeFile(dir_path, &image, error)) return false;
  if (image.size() < p::kDirHeaderSize) {
    *error = dir_path + ": not a directory file";
    return false;
  }
  prev->header = p::DirHeader::Parse(image.data());
  const p::DirHeader& h = prev->header;
  if (p::dir_image_checksum(image.data(), image.size()) != h.checksum) {
    *error = dir_path + ": checksum mismatch";
    return false;
  }
  uint64_t at = p::kDirHeaderSize;
  auto decode = [&](uint32_t stream_size, uint64_t expected, std::vector<uint8_t>* out) {
    if (at + stream_size > image.size() || expected > (1ull << 31)) return false;
    bool ok = lzma_decode_raw(image.data() + at, stream_size, static_cast<size_t>(expected), out);
    at += stream_size;
    return ok;
  };
  std::vector<uint8_t> tree;
  if (h.tree_size > p::kTreeAreaSize || !decode(h.tree_stream_size, h.tree_size, &tree) ||
      (h.block_stream_size && !decode(h.block_stream_size, uint64_t{h.block_count} * p::kBlockEntrySize, &prev->blocks)) ||
      (h.level_stream_size && !decode(h.level_stream_size, uint64_t{h.level_entry_count} * p::kLevelEntrySize, &prev->levels))) {
    *error = dir_path + ": a stream does not decode";
    return false;
  }
  prev->tree.assign(p::kTreeAreaSize, 0);
  std::copy(tree.begin(), tree.end(), prev->tree.begin());

  // The manifest: what this publisher stored about each item's content.
  std::string manifest_path = dir + "/" + kPublishedManifestFile;
  std::vector<uint8_t> manifest;
  if (!ReadWholeFile(manifest_path, &manifest, error)) {
    *error = manifest_path + ": missing; PREVIOUS must be a folder made by brimvale-publish";
    return false;
  }
  std::string text(manifest.begin(), manifest.end());
  size_t pos = 0;
  bool first = true;
  BlockManifest* blocks = nullptr;
  size_t blocks_left = 0;
  uint32_t blocks_offset = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (line != kManifestMagic) break;
      first = false;
      continue;
    }
    char word[32] = "", hash_text[80] = "";
    unsigned long long a = 0, b = 0, c = 0;
    bool ok = true;
    if (std::sscanf(line.c_str(), "%31s", word) != 1) continue;
    std::string key = word;
    Hash hash;
    if (blocks_left > 0) {
      ok = key == "block" && std::sscanf(line.c_str(), "block %79s", hash_text) == 1 &&
           ParseHash(hash_text, &hash);
      if (ok) blocks->hashes.push_back(hash);
      if (ok && --blocks_left == 0) blocks = nullptr;
    } else if (key == "block_threshold") {
      ok = std::sscanf(line.c_str(), "block_threshold %llu", &a) == 1;
      prev->block_threshold = a;
    } else if (key == "block_size") {
      ok = std::sscanf(line.c_str(), "block_size %llu", &a) == 1 && a > 0 && a <= UINT32_MAX;
      prev->block_size = static_cast<uint32_t>(a);
    } else if (key == "extract") {
      ok = line.size() >= 8 && line.compare(0, 8, "extract ") == 0;
      if (ok) prev->extract_patterns.push_back(line.substr(8));
    } else if (key == "item") {
      ok = std::sscanf(line.c_str(), "item %llu %79s", &a, hash_text) == 2 && a < p::kTreeAreaSize &&
           ParseHash(hash_text, &hash);
      if (ok) prev->hashes[static_cast<uint32_t>(a)] = hash;
    } else if (key == "blocks") {
      ok = std::sscanf(line.c_str(), "blocks %llu %llu %llu", &a, &b, &c) == 3 && a < p::kTreeAreaSize &&
           b > 0 && b <= UINT32_MAX && c < (1ull << 32);
      if (ok) {
        blocks_offset = static_cast<uint32_t>(a);
        blocks = &prev->block_hashes[blocks_offset];
        blocks->block_size = static_cast<uint32_t>(b);
        blocks->hashes.clear();
        blocks_left = static_cast<size_t>(c);
        if (blocks_left == 0) blocks = nullptr;
      }
    }
    if (!ok) {
      *error = manifest_path + ": damaged line \"" + line + "\"";
      return false;
    }
  }
  if (first || blocks_left > 0) {
    *error = manifest_path + ": not a manifest of this publisher";
    return false;
  }
  return true;
}

// One node of the previous tree, found by walking it.
struct PrevNode {
  uint32_t offset = 0;
  uint32_t parent = p::kNone;
  bool is_dir = false;
  bool deleted = false;
  uint8_t code = 0;
  uint8_t state = 0;
  std::string name;  // engine name (with extension)
  bool matched = false;
};

struct PrevIndex {
  std::vector<PrevNode> nodes;
  std::unordered_map<uint32_t, size_t> by_offset;
  // (parent, lower-case name) -> nodes; a name can repeat once a node was deleted
  std::map<std::pair<uint32_t, std::string>, std::vector<size_t>> by_name;
  std::unordered_map<uint32_t, uint32_t> chain_tail;           // parent -> last child
};

bool NodeLength(const std::vector<uint8_t>& tree, uint32_t tree_size, uint32_t offset, uint32_t* length,
                std::string* name) {
  bool dir = tree[offset] == p::kKindDirectory;
  size_t name_at = offset + (dir ? p::dir_node::kName : p::item_node::kName);
  if (name_at >= tree_size) return false;
  const void* nul = std::memchr(&tree[name_at], 0, tree_size - name_at);
  if (!nul) return false;
  size_t name_length = static_cast<const uint8_t*>(nul) - &tree[name_at];
  name->assign(reinterpret_cast<const char*>(&tree[name_at]), name_length);
  *length = static_cast<uint32_t>(name_at + name_length + 1 - offset);
  return true;
}

bool IndexPrevious(const Previous& prev, PrevIndex* index, std::string* error) {
  const auto& tree = prev.tree;
  const uint32_t tree_size = prev.header.tree_size;
  std::set<uint32_t> seen;
  // (first node of a chain, its parent)
  std::vector<std::pair<uint32_t, uint32_t>> chains;
  if (tree_size > 0) chains.emplace_back(0, p::kNone);
  while (!chains.empty()) {
    auto [offset, parent] = chains.back();
    chains.pop_back();
    while (offset != p::kNone) {
      uint32_t length = 0;
      std::string name;
      if (offset >= tree_size || !seen.insert(offset).second ||
          !NodeLength(tree, tree_size, offset, &length, &name)) {
        *error = prev.dir + ": the previous item tree is damaged near offset " + std::to_string(offset);
        return false;
      }
      PrevNode node;
      node.offset = offset;
      node.parent = parent;
      uint8_t kind = tree[offset];
      node.is_dir = kind == p::kKindDirectory;
      node.deleted = tree[offset + p::item_node::kFlags] & p::MY_FLAG_DELETED;
      if (node.is_dir) {
        node.name = name;
        uint32_t first_child = p::Load32(&tree[offset + p::dir_node::kFirstChild]);
        if (first_child != p::kNone) chains.emplace_back(first_child, offset);
      } else {
        node.code = kind;
        node.state = tree[offset + p::item_node::kState] & p::MY_STATE_MASK;
        node.name = name + p::extension_for_code(kind);
      }
      index->chain_tail[parent] = offset;
      if (kind != p::kKindVacant && kind != p::kKindReserved) {
        index->by_name[std::make_pair(parent, LowerAscii(node.name))].push_back(index->nodes.size());
      }
      index->by_offset[offset] = index->nodes.size();
      index->nodes.push_back(std::move(node));
      offset = p::Load32(&tree[offset + p::item_node::kNext]);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writing nodes.

void WriteDirNode(std::vector<uint8_t>& tree, const Entry& e, uint32_t parent) {
  uint8_t* n = &tree[e.offset];
  n[p::dir_node::kKind] = p::kKindDirectory;
  p::Store32(n + p::dir_node::kParent, parent);
  p::Store32(n + p::dir_node::kNext, p::kNone);
  p::Store32(n + p::dir_node::kFirstChild, p::kNone);
  std::memcpy(n + p::dir_node::kName, e.name.data(), e.name.size());
  n[p::dir_node::kName + e.name.size()] = 0;
}

void WriteItemContent(std::vector<uint8_t>& tree, const Entry& e, uint8_t state, uint32_t revision) {
  uint8_t* n = &tree[e.offset];
  n[p::item_node::kState] = static_cast<uint8_t>(state | p::MY_FLAG_REQUIRED | (e.extract ? p::MY_FLAG_EXTRACT : 0));
  p::Store32(n + p::item_node::kSize, static_cast<uint32_t>(e.size));
  p::Store32(n + p::item_node::kRevision, revision);
  p::Store64(n + p::item_node::kMtime, static_cast<uint64_t>(e.mtime));
  p::Store32(n + p::item_node::kChecksum, e.crc);
  p::Store32(n + p::item_node::kLocation, e.location);
  p::Store32(n + p::item_node::kPacked, e.packed);
}

void WriteNewItemNode(std::vector<uint8_t>& tree, const Entry& e, uint32_t parent) {
  uint8_t* n = &tree[e.offset];
  n[p::item_node::kKind] = e.code;
  p::Store32(n + p::item_node::kParent, parent);
  p::Store32(n + p::item_node::kNext, p::kNone);
  std::memcpy(n + p::item_node::kName, e.stem.data(), e.stem.size());
  n[p::item_node::kName + e.stem.size()] = 0;
}

uint32_t NextRevision(uint32_t revision) { return revision + 1 == 0 ? 1 : revision + 1; }

std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// ---------------------------------------------------------------------------------------------

class Publisher {
 public:
  Publisher(const PublishOptions& options, PublishSummary* summary) : options_(options), summary_(summary) {}

  bool Run(const std::string* previous_dir, const std::string& source, const std::string& out,
           std::string* error) {
    if (!Prepare(previous_dir, source, out, error)) return false;
    if (!Scan(error) || !HashAll(error)) return false;
    if (!Plan(error)) return false;
    // Everything that can be refused has been checked: now write the new folder.
    char pattern[PATH_MAX];
    std::snprintf(pattern, sizeof pattern, "%s.tmp-XXXXXX", out_.c_str());
    if (!::mkdtemp(pattern)) {
      *error = Errno(out_ + ".tmp-*");
      return false;
    }
    tmp_ = pattern;
    // mkdtemp makes the folder private; the server may run as another user.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(tmp_.c_str(), 0755 & ~mask);
    bool ok = WriteAll(error) && Finish(error);
    if (!ok) RemoveTemp();
    return ok;
  }

 private:
  bool Prepare(const std::string* previous_dir, const std::string& source, const std::string& out,
               std::string* error) {
    if (sodium_init() < 0) {
      *error = "libsodium could not be initialised";
      return false;
    }
    source_ = source;
    while (source_.size() > 1 && source_.back() == '/') source_.pop_back();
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
    jobs_ = options_.jobs ? options_.jobs : std::max(1u, std::thread::hardware_concurrency());
    extract_ = options_.extract_patterns.empty() ? default_extract_patterns() : options_.extract_patterns;
    for (const auto& pattern : extract_) {
      if (pattern.find('\n') != std::string::npos) {
        *error = "--extract: a pattern cannot hold a line break";
        return false;
      }
    }
    if (!platform::DirectoryExists(source_)) {
      *error = source_ + ": not a directory";
      return false;
    }
    struct stat st;
    if (::lstat(out_.c_str(), &st) == 0 || errno != ENOENT) {
      *error = out_ + ": already exists; publish into a new folder";
      return false;
    }
    // The output must not land inside the tree being published.
    char real_source[PATH_MAX];
    std::string out_parent = out_.find('/') == std::string::npos ? "." : out_.substr(0, out_.rfind('/'));
    if (out_parent.empty()) out_parent = "/";
    char real_parent[PATH_MAX];
    if (!::realpath(source_.c_str(), real_source) || !::realpath(out_parent.c_str(), real_parent)) {
      *error = Errno(out_parent);
      return false;
    }
    std::string parent_text = std::string(real_parent) + "/", source_text = std::string(real_source) + "/";
    if (parent_text.compare(0, source_text.size(), source_text) == 0) {
      *error = out_ + ": lies inside the source tree " + source_;
      return false;
    }

    if (previous_dir) {
      has_previous_ = true;
      if (!LoadPrevious(*previous_dir, &prev_, error) || !IndexPrevious(prev_, &index_, error)) return false;
      if (options_.version <= prev_.header.version) {
        *error = "version " + Hex32(options_.version) + " is not above the previous version " +
                 Hex32(prev_.header.version);
        return false;
      }
      big_ = is_big_change(prev_.header.version, options_.version);
      threshold_ = options_.block_threshold.value_or(prev_.block_threshold);
      block_size_ = options_.block_size.value_or(prev_.block_size);
      // Other patterns would turn real files into data-file items and back; given ones are
      // taken, and every item whose flag changes gets a new revision.
      if (options_.extract_patterns.empty() && !prev_.extract_patterns.empty()) extract_ = prev_.extract_patterns;
      if (!big_ && block_size_ != prev_.block_size) {
        *error = "--block-size can change only with a big version change (the installed block table stays)";
        return false;
      }
    } else {
      big_ = true;
      threshold_ = options_.block_threshold.value_or(kDefaultBlockThreshold);
      block_size_ = options_.block_size.value_or(kDefaultBlockSize);
    }
    if (block_size_ == 0) {
      *error = "--block-size must be above 0";
      return false;
    }
    summary_->version = options_.version;
    summary_->big_change = big_;
    return true;
  }

  bool Scan(std::string* error) {
    Scanner scanner{source_, &options_, extract_, threshold_, &entries_, {}};
    if (!scanner.ScanDir(source_, "", -1)) {
      *error = scanner.error;
      return false;
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].parent < 0) top_.push_back(static_cast<int>(i));
      if (entries_[i].is_dir) {
        ++summary_->directories;
      } else {
        ++summary_->files;
        summary_->source_bytes += entries_[i].size;
      }
    }
    if (entries_.empty() && !has_previous_) {
      *error = source_ + ": nothing to publish (the folder is empty)";
      return false;
    }
    return true;
  }

  std::string SourcePath(const Entry& e) const { return source_ + "/" + e.rel; }

  // Content checksums, hashes and block hashes of every file.
  bool HashAll(std::string* error) {
    std::vector<int> files;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].is_dir) files.push_back(static_cast<int>(i));
    }
    Progress progress(options_.progress, "reading", files.size(), summary_->source_bytes);
    return RunParallel(files.size(), jobs_, [&](size_t k, std::string* message) {
      Entry& e = entries_[files[k]];
      std::string path = SourcePath(e);
      platform::File file = platform::File::Open(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
      if (!file.valid()) {
        *message = Errno(path);
        return false;
      }
      crypto_generichash_state whole;
      crypto_generichash_init(&whole, nullptr, 0, 32);
      uint32_t crc = p::kCrcStart;
      const bool blocks = e.cls == Class::kBlocks;
      e.block_size = blocks ? block_size_ : 0;
      std::vector<uint8_t> buffer(blocks ? block_size_ : (1u << 20));
      uint64_t done = 0;
      while (done < e.size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), e.size - done));
        long long got = file.ReadAt(done, buffer.data(), want);
        if (got != static_cast<long long>(want)) {
          *message = path + ": changed while it was being published";
          return false;
        }
        crc = p::dir_crc_update(crc, buffer.data(), want);
        crypto_generichash_update(&whole, buffer.data(), want);
        if (blocks) e.block_hashes.push_back(HashBytes(buffer.data(), want));
        done += want;
        progress.Add(0, want);
      }
      uint64_t size_now = 0;
      if (!file.Size(&size_now) || size_now != e.size) {
        *message = path + ": changed while it was being published";
        return false;
      }
      crypto_generichash_final(&whole, e.hash.data(), e.hash.size());
      // 0xFFFFFFFF means "unknown" in a node; an empty file keeps it.
      e.crc = (crc == p::kNone && e.size > 0) ? p::kNone - 1 : crc;
      progress.Add(1, 0);
      return true;
    }, error);
  }

  // ---- planning ----

  bool Plan(std::string* error) {
    tree_ = has_previous_ ? prev_.tree : std::vector<uint8_t>(p::kTreeAreaSize, 0);
    tree_size_ = has_previous_ ? prev_.header.tree_size : 0;
    if (!Match(error)) return false;
    if (!PlanGroups(error)) return false;
    if (!CheckSmallChange(error)) return false;
    if (!Layout(error)) return false;
    PlanDeletions();
    return true;
  }

  // Pairs every source entry with the previous node of the same path and decides what changed.
  bool Match(std::string* /*error*/) {
    std::function<void(const std::vector<int>&, uint32_t, bool)> visit =
        [&](const std::vector<int>& children, uint32_t prev_parent, bool parent_known) {
          for (int i : children) {
            Entry& e = entries_[i];
            const PrevNode* node = nullptr;
            if (has_previous_ && parent_known) {
              auto it = index_.by_name.find({prev_parent, LowerAscii(e.engine_name())});
              // The node of the same name and kind, a live one before a deleted one.
              PrevNode* best = nullptr;
              for (size_t k = 0; it != index_.by_name.end() && k < it->second.size(); ++k) {
                PrevNode& candidate = index_.nodes[it->second[k]];
                bool same_kind = candidate.is_dir == e.is_dir && (e.is_dir || candidate.code == e.code) &&
                                 candidate.name == e.engine_name();
                if (same_kind && !candidate.matched && (!best || (best->deleted && !candidate.deleted))) best = &candidate;
              }
              if (best) {
                best->matched = true;
                node = best;
              }
            }
            if (node) {
              e.is_new = false;
              e.offset = node->offset;
              if (e.is_dir) {
                e.rewrite = node->deleted;
                e.content_changed = false;
              } else {
                auto hash = prev_.hashes.find(node->offset);
                bool was_blocks = node->state == p::MY_STATE_BLOCKS;
                const uint8_t* n = &prev_.tree[node->offset];
                bool prev_extract = n[p::item_node::kState] & p::MY_FLAG_EXTRACT;
                e.content_changed = node->deleted || hash == prev_.hashes.end() || hash->second != e.hash ||
                                    p::Load32(n + p::item_node::kSize) != e.size || prev_extract != e.extract ||
                                    was_blocks != (e.cls == Class::kBlocks);
                e.rewrite = e.content_changed;
                e.prev_state = node->state;
              }
            }
            if (e.is_dir) visit(e.children, node ? node->offset : p::kNone, node != nullptr);
          }
        };
    visit(top_, p::kNone, true);
    return true;
  }

  bool PlanGroups(std::string* /*error*/) {
    // Previous groups stay as they are only when every member is still here, unchanged.
    if (has_previous_) {
      std::unordered_map<uint32_t, int> entry_at;  // node offset -> entry
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].is_new) entry_at[entries_[i].offset] = static_cast<int>(i);
      }
      std::unordered_map<uint32_t, std::vector<uint32_t>> groups;  // head -> members (head first)
      for (const PrevNode& node : index_.nodes) {
        if (node.is_dir || node.deleted) continue;
        if (node.state == p::MY_STATE_LIST_FIRST) groups[node.offset].insert(groups[node.offset].begin(), node.offset);
        if (node.state == p::MY_STATE_LIST_MEMBER) {
          groups[p::Load32(&prev_.tree[node.offset + p::item_node::kLocation])].push_back(node.offset);
        }
      }
      for (auto& [head, members] : groups) {
        bool intact = index_.by_offset.count(head) &&
                      index_.nodes[index_.by_offset[head]].state == p::MY_STATE_LIST_FIRST &&
                      !index_.nodes[index_.by_offset[head]].deleted;
        for (uint32_t m : members) {
          auto it = entry_at.find(m);
          if (it == entry_at.end() || entries_[it->second].content_changed) intact = false;
        }
        if (intact) continue;
        // Every member of a changed group is sent again: the engine rewrites the whole group.
        for (uint32_t m : members) {
          auto it = entry_at.find(m);
          if (it != entry_at.end()) entries_[it->second].rewrite = true;
        }
      }
    }
    // Pool the small files to be (re)sent, per directory and per kind of payload.
    std::map<std::pair<int, bool>, std::vector<int>> pools;
    for (size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (e.is_dir || !e.rewrite || e.cls != Class::kSmall) continue;
      pools[{e.parent, p::code_is_raw(e.code)}].push_back(static_cast<int>(i));
    }
    for (auto& [key, pool] : pools) {
      size_t at = 0;
      while (at < pool.size()) {
        Group group;
        group.raw = key.second;
        uint64_t payload = 0;
        while (at < pool.size() && group.members.size() < kGroupMaxItems &&
               (group.members.empty() || payload + entries_[pool[at]].size <= kGroupPayloadLimit)) {
          payload += entries_[pool[at]].size;
          group.members.push_back(pool[at++]);
        }
        if (group.members.size() < 2) continue;  // a lone small file travels on its own
        for (size_t k = 0; k < group.members.size(); ++k) {
          entries_[group.members[k]].group = static_cast<int>(groups_.size());
          entries_[group.members[k]].group_index = static_cast<uint32_t>(k);
        }
        groups_.push_back(std::move(group));
      }
    }
    summary_->groups = groups_.size();
    return true;
  }

  // A small version change keeps the installed block table, so no block file may change.
  bool CheckSmallChange(std::string* error) {
    if (big_) return true;
    for (const Entry& e : entries_) {
      if (e.is_dir) continue;
      bool was_blocks = !e.is_new && e.prev_state == p::MY_STATE_BLOCKS;
      if ((e.cls == Class::kBlocks || was_blocks) && e.content_changed) {
        *error = SourcePath(e) + ": a block file " + (e.is_new ? "was added" : "changed") +
                 "; publish it as a big version change (change the upper 16 bits of the version)";
        return false;
      }
    }
    for (const PrevNode& node : index_.nodes) {
      if (!node.matched && !node.deleted && !node.is_dir && node.state == p::MY_STATE_BLOCKS) {
        *error = source_ + "/" + PrevPath(node.offset) +
                 ": a block file was removed; publish it as a big version change (change the upper "
                 "16 bits of the version)";
        return false;
      }
    }
    return true;
  }

  std::string PrevPath(uint32_t offset) const {
    std::string path;
    while (offset != p::kNone) {
      const PrevNode& node = index_.nodes[index_.by_offset.at(offset)];
      path = path.empty() ? node.name : node.name + "/" + path;
      offset = node.parent;
    }
    return path;
  }

  // Places new nodes behind the old tree size and links them at the end of their parent's chain.
  bool Layout(std::string* error) {
    std::unordered_map<uint32_t, uint32_t> tail = index_.chain_tail;
    std::function<bool(const std::vector<int>&, uint32_t)> place = [&](const std::vector<int>& children,
                                                                      uint32_t parent) -> bool {
      for (int i : children) {
        Entry& e = entries_[i];
        if (!e.is_new) continue;
        size_t length = e.is_dir ? p::dir_node::kFixedSize + e.name.size() : p::item_node::kFixedSize + e.stem.size();
        if (tree_size_ + length > p::kTreeAreaSize) {
          *error = SourcePath(e) + ": the item tree would grow beyond 2048000 bytes";
          return false;
        }
        e.offset = tree_size_;
        tree_size_ += static_cast<uint32_t>(length);
        if (e.is_dir) {
          WriteDirNode(tree_, e, parent);
        } else {
          WriteNewItemNode(tree_, e, parent);
        }
        auto it = tail.find(parent);
        if (it == tail.end() || it->second == p::kNone) {
          if (parent != p::kNone) p::Store32(&tree_[parent + p::dir_node::kFirstChild], e.offset);
        } else {
          p::Store32(&tree_[it->second + p::item_node::kNext], e.offset);
        }
        tail[parent] = e.offset;
      }
      for (int i : children) {
        if (entries_[i].is_dir && !place(entries_[i].children, entries_[i].offset)) return false;
      }
      return true;
    };
    return place(top_, p::kNone);
  }

  void PlanDeletions() {
    for (const PrevNode& node : index_.nodes) {
      if (node.matched || node.deleted) continue;
      if (node.is_dir) {
        tree_[node.offset + p::dir_node::kFlags] |= p::MY_FLAG_DELETED;
        continue;
      }
      if (node.code == p::kKindVacant || node.code == p::kKindReserved) continue;
      uint8_t* n = &tree_[node.offset];
      n[p::item_node::kFlags] |= p::MY_FLAG_DELETED;
      n[p::item_node::kState] = p::MY_STATE_DONE;
      p::Store32(n + p::item_node::kRevision, NextRevision(p::Load32(n + p::item_node::kRevision)));
      p::Store32(n + p::item_node::kLocation, 0);
      p::Store32(n + p::item_node::kPacked, 0);
      ++summary_->deleted_items;
    }
  }

  // ---- writing ----

  bool OpenOutput(const char* name, platform::File* file, std::string* error) {
    std::string path = tmp_ + "/" + name;
    *file = platform::File::Open(path, platform::Access::kReadWrite, platform::Disposition::kCreateNew);
    if (!file->valid()) {
      *error = Errno(path);
      return false;
    }
    return true;
  }

  bool WriteAll(std::string* error) {
    if (!OpenOutput(kPublishedPackFile, &pack_, error) || !OpenOutput(kPublishedPackblockFile, &packblock_, error)) {
      return false;
    }
    uint64_t pack_size = 0, packblock_size = 0;
    // Old content stays where it was: unchanged items and blocks keep their locations. A
    // repack instead starts an empty pack with only what is still served.
    if (has_previous_ &&
        ((!options_.repack && !CopyFileContent(prev_.dir + "/" + kPublishedPackFile, &pack_, &pack_size, error)) ||
         !CopyFileContent(prev_.dir + "/" + kPublishedPackblockFile, &packblock_, &packblock_size, error))) {
      return false;
    }
    Appender pack(&pack_, pack_size, "pack");
    Appender packblock(&packblock_, packblock_size, "packblock");
    if (has_previous_ && options_.repack && !Repack(&pack, error)) return false;
    if (!PlanBlocks(error) || !Compress(&pack, &packblock, error)) return false;
    summary_->bytes_packed = pack.appended() + packblock.appended();
    WriteNodes();
    if (!WriteDirectory(error) || !WriteManifest(error)) return false;
    summary_->pack_size = pack.end();
    summary_->packblock_size = packblock.end();
    summary_->tree_size = tree_size_;
    if (!pack_.Sync() || !packblock_.Sync()) {
      *error = Errno("flushing the pack");
      return false;
    }
    return true;
  }

  // Copies the packed data of every unchanged item and group into the new pack. Only
  // locations and packed sizes move: states and group membership stay, as the engine's
  // refresh of pending items copies nothing else.
  bool Repack(Appender* pack, std::string* error) {
    platform::File old = platform::File::Open(prev_.dir + "/" + kPublishedPackFile, platform::Access::kRead,
                                              platform::Disposition::kOpenExisting);
    uint64_t old_size = 0;
    if (!old.valid() || !old.Size(&old_size)) {
      *error = Errno(prev_.dir + "/" + kPublishedPackFile);
      return false;
    }
    std::vector<uint8_t> bytes;
    for (Entry& e : entries_) {
      if (e.is_dir || e.rewrite) continue;
      uint8_t* n = &tree_[e.offset];
      uint8_t state = n[p::item_node::kState] & p::MY_STATE_MASK;
      if (state != p::MY_STATE_NEED && state != p::MY_STATE_LIST_FIRST) continue;
      uint32_t location = p::Load32(n + p::item_node::kLocation), packed = p::Load32(n + p::item_node::kPacked);
      if (packed == 0) {
        p::Store32(n + p::item_node::kLocation, 0);
        continue;
      }
      bytes.resize(packed);
      if (uint64_t{location} + packed > old_size || old.ReadAt(location, bytes.data(), packed) != packed) {
        *error = prev_.dir + "/" + kPublishedPackFile + ": shorter than its directory file says";
        return false;
      }
      uint32_t moved = 0;
      if (!pack->Append(bytes, &moved, error)) return false;
      p::Store32(n + p::item_node::kLocation, moved);
    }
    repacked_ = true;
    return true;
  }

  // Which blocks must be packed: on a big change or a first version, a block equal to the
  // previous version's block at the same place keeps its packed data and is marked present.
  bool PlanBlocks(std::string* /*error*/) {
    if (!big_) return true;
    for (Entry& e : entries_) {
      if (e.is_dir || e.cls != Class::kBlocks) continue;
      ++summary_->block_files;
      const BlockManifest* prev_hashes = nullptr;
      uint32_t prev_first = p::kNone;
      if (!e.is_new && e.prev_state == p::MY_STATE_BLOCKS) {
        auto it = prev_.block_hashes.find(e.offset);
        if (it != prev_.block_hashes.end()) prev_hashes = &it->second;
        prev_first = p::Load32(&prev_.tree[e.offset + p::item_node::kLocation]);
      }
      uint32_t count = static_cast<uint32_t>(e.block_hashes.size());
      e.blocks.resize(count);
      for (uint32_t k = 0; k < count; ++k) {
        BlockOut& b = e.blocks[k];
        b.file_offset = k * e.block_size;
        b.size = static_cast<uint32_t>(std::min<uint64_t>(e.block_size, e.size - b.file_offset));
        b.changed = true;
        if (prev_hashes && prev_hashes->block_size == e.block_size && k < prev_hashes->hashes.size() &&
            prev_hashes->hashes[k] == e.block_hashes[k]) {
          uint64_t entry_at = (uint64_t{prev_first} + k) * p::kBlockEntrySize;
          if (entry_at + p::kBlockEntrySize <= prev_.blocks.size()) {
            const uint8_t* entry = &prev_.blocks[entry_at];
            if (entry[0] != p::MY_STATE_BLOCK_END && p::Load32(entry + p::block_entry::kFileOffset) == b.file_offset &&
                p::Load32(entry + p::block_entry::kSize) == b.size) {
              b.changed = false;
              b.pack_offset = p::Load32(entry + p::block_entry::kPackOffset);
              b.packed = p::Load32(entry + p::block_entry::kPackedSize);
            }
          }
        }
        if (b.changed) {
          ++summary_->blocks_packed;
        } else {
          ++summary_->blocks_kept;
        }
      }
    }
    return true;
  }

  bool Compress(Appender* pack, Appender* packblock, std::string* error) {
    struct Task {
      int entry = -1;   // a single item, or a block file's block
      int group = -1;
      uint32_t block = 0;
      uint64_t bytes = 0;
    };
    std::vector<Task> tasks;
    for (size_t g = 0; g < groups_.size(); ++g) {
      Task t;
      t.group = static_cast<int>(g);
      for (int m : groups_[g].members) t.bytes += entries_[m].size;
      tasks.push_back(t);
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (e.is_dir) continue;
      if (e.cls == Class::kBlocks) {
        for (uint32_t k = 0; k < e.blocks.size(); ++k) {
          if (e.blocks[k].changed) tasks.push_back({static_cast<int>(i), -1, k, e.blocks[k].size});
        }
      } else if (e.rewrite && e.group < 0) {
        tasks.push_back({static_cast<int>(i), -1, 0, e.size});
      }
    }
    // Big pieces first, so the threads finish together.
    std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.bytes > b.bytes; });
    uint64_t total = 0;
    for (const Task& t : tasks) total += t.bytes;
    Progress progress(options_.progress, "packing", tasks.size(), total);
    LzmaOptions lzma;
    lzma.level = options_.level;

    return RunParallel(tasks.size(), jobs_, [&](size_t k, std::string* message) {
      const Task& t = tasks[k];
      std::vector<uint8_t> content, packed;
      if (t.group >= 0) {
        Group& g = groups_[t.group];
        for (int m : g.members) {
          std::vector<uint8_t> part;
          if (!ReadChecked(entries_[m], &part, message)) return false;
          content.insert(content.end(), part.begin(), part.end());
        }
        packed.resize(p::kGroupHeaderSize);
        p::Store32(packed.data(), static_cast<uint32_t>(content.size()));
        p::Store32(packed.data() + 4, g.members.size() > 1 ? entries_[g.members[1]].offset : p::kNone);
        if (g.raw) {
          packed.insert(packed.end(), content.begin(), content.end());
        } else {
          std::vector<uint8_t> stream;
          if (!lzma_encode_raw(content.data(), content.size(), lzma, &stream)) {
            *message = SourcePath(entries_[g.members[0]]) + ": compression failed";
            return false;
          }
          packed.insert(packed.end(), stream.begin(), stream.end());
        }
        if (!pack->Append(packed, &g.blob_offset, message)) return false;
        g.blob_size = static_cast<uint32_t>(packed.size());
      } else if (entries_[t.entry].cls == Class::kBlocks) {
        Entry& e = entries_[t.entry];
        BlockOut& b = e.blocks[t.block];
        if (!ReadRange(SourcePath(e), b.file_offset, b.size, &content, message)) return false;
        if (HashBytes(content.data(), content.size()) != e.block_hashes[t.block]) {
          *message = SourcePath(e) + ": changed while it was being published";
          return false;
        }
        if (!lzma_encode_raw(content.data(), content.size(), lzma, &packed)) {
          *message = SourcePath(e) + ": compression failed";
          return false;
        }
        if (!packblock->Append(packed, &b.pack_offset, message)) return false;
        b.packed = static_cast<uint32_t>(packed.size());
      } else {
        Entry& e = entries_[t.entry];
        if (e.size > 0) {
          if (!ReadChecked(e, &content, message)) return false;
          if (p::code_is_raw(e.code)) {
            packed = std::move(content);
          } else if (!lzma_encode_raw(content.data(), content.size(), lzma, &packed)) {
            *message = SourcePath(e) + ": compression failed";
            return false;
          }
        }
        // An empty item points at nothing: (0, 0) is a valid range of any pack.
        e.location = 0;
        if (!packed.empty() && !pack->Append(packed, &e.location, message)) return false;
        e.packed = static_cast<uint32_t>(packed.size());
      }
      progress.Add(1, t.bytes);
      return true;
    }, error);
  }

  bool ReadChecked(const Entry& e, std::vector<uint8_t>* content, std::string* error) {
    if (!ReadRange(SourcePath(e), 0, static_cast<size_t>(e.size), content, error)) return false;
    if (HashBytes(content->data(), content->size()) != e.hash) {
      *error = SourcePath(e) + ": changed while it was being published";
      return false;
    }
    return true;
  }

  void WriteNodes() {
    // Block table: kept as installed on a small change, rebuilt on a big one.
    if (!big_) {
      blocks_ = prev_.blocks;
      levels_ = prev_.levels;
      block_count_ = prev_.header.block_count;
      level_count_ = prev_.header.level_count;
      level_entry_count_ = prev_.header.level_entry_count;
    } else {
      // One level holding one entry: the table is carried, not interpreted, by the engine.
      levels_.assign(p::kLevelEntrySize, 0);
      p::Store32(&levels_[4], p::kNone);
      level_count_ = 1;
      level_entry_count_ = 1;
    }
    std::function<void(const std::vector<int>&)> visit = [&](const std::vector<int>& children) {
      for (int i : children) {
        Entry& e = entries_[i];
        if (e.is_dir) {
          if (e.rewrite && !e.is_new) tree_[e.offset + p::dir_node::kFlags] &= static_cast<uint8_t>(~p::MY_FLAG_DELETED);
          visit(e.children);
          continue;
        }
        uint32_t revision = e.is_new ? 1 : p::Load32(&tree_[e.offset + p::item_node::kRevision]);
        if (e.cls == Class::kBlocks && big_) {
          e.location = block_count_;
          e.packed = 0;
          for (const BlockOut& b : e.blocks) AppendBlockEntry(b.changed ? p::MY_STATE_BLOCKS : p::MY_STATE_DONE, b);
          AppendBlockEntry(p::MY_STATE_BLOCK_END, BlockOut{});
          if (!e.rewrite) {
            // Unchanged content: only the run's place in the new table moves.
            p::Store32(&tree_[e.offset + p::item_node::kLocation], e.location);
            continue;
          }
        }
        if (!e.rewrite) continue;
        if (!e.is_new) {
          tree_[e.offset + p::item_node::kFlags] &= static_cast<uint8_t>(~p::MY_FLAG_DELETED);
          revision = NextRevision(revision);
          ++summary_->changed_items;
        } else {
          ++summary_->new_items;
        }
        uint8_t state = p::MY_STATE_NEED;
        if (e.cls == Class::kBlocks) {
          state = p::MY_STATE_BLOCKS;
        } else if (e.group >= 0) {
          const Group& g = groups_[e.group];
          const size_t at = e.group_index;
          if (at == 0) {
            state = p::MY_STATE_LIST_FIRST;
            e.location = g.blob_offset;
            e.packed = g.blob_size;
          } else {
            state = p::MY_STATE_LIST_MEMBER;
            e.location = entries_[g.members[0]].offset;
            e.packed = at + 1 < g.members.size() ? entries_[g.members[at + 1]].offset : p::kNone;
          }
        }
        WriteItemContent(tree_, e, state, revision);
      }
    };
    visit(top_);
  }

  void AppendBlockEntry(uint8_t state, const BlockOut& b) {
    uint8_t entry[p::kBlockEntrySize] = {};
    entry[0] = state == p::MY_STATE_BLOCK_END ? state : static_cast<uint8_t>(state | p::MY_FLAG_REQUIRED);
    if (state != p::MY_STATE_BLOCK_END) {
      p::Store32(entry + p::block_entry::kFileOffset, b.file_offset);
      p::Store32(entry + p::block_entry::kSize, b.size);
      p::Store32(entry + p::block_entry::kPackOffset, b.pack_offset);
      p::Store32(entry + p::block_entry::kPackedSize, b.packed);
    }
    blocks_.insert(blocks_.end(), entry, entry + sizeof entry);
    ++block_count_;
  }

  bool WriteDirectory(std::string* error) {
    LzmaOptions lzma;
    lzma.level = options_.level;
    std::vector<uint8_t> tree_stream, block_stream, level_stream;
    if (!lzma_encode_raw(tree_.data(), tree_size_, lzma, &tree_stream) ||
        (!blocks_.empty() && !lzma_encode_raw(blocks_.data(), blocks_.size(), lzma, &block_stream)) ||
        (!levels_.empty() && !lzma_encode_raw(levels_.data(), levels_.size(), lzma, &level_stream))) {
      *error = "compressing the directory file failed";
      return false;
    }
    p::DirHeader h;
    if (has_previous_) h = prev_.header;  // keeps the reserved bytes and the layout stamp
    h.version = options_.version;
    h.tree_size = tree_size_;
    h.tree_stream_size = static_cast<uint32_t>(tree_stream.size());
    h.block_count = block_count_;
    h.block_stream_size = static_cast<uint32_t>(block_stream.size());
    h.level_count = level_count_;
    h.level_entry_count = level_entry_count_;
    h.level_stream_size = static_cast<uint32_t>(level_stream.size());
    if (!has_previous_) h.pack_layout_stamp = kFirstLayoutStamp;
    if (repacked_) h.pack_layout_stamp = static_cast<uint16_t>(h.pack_layout_stamp + 1);
    std::vector<uint8_t> image(p::kDirHeaderSize);
    image.insert(image.end(), tree_stream.begin(), tree_stream.end());
    image.insert(image.end(), block_stream.begin(), block_stream.end());
    image.insert(image.end(), level_stream.begin(), level_stream.end());
    h.checksum = 0;
    h.Serialize(image.data());
    h.checksum = p::dir_image_checksum(image.data(), image.size());
    h.Serialize(image.data());
    platform::File file;
    if (!OpenOutput(kPublishedDirFile, &file, error)) return false;
    if (!file.Write(image.data(), image.size()) || !file.Sync()) {
      *error = Errno(tmp_ + "/" + kPublishedDirFile);
      return false;
    }
    summary_->dir_size = image.size();
    return true;
  }

  bool WriteManifest(std::string* error) {
    std::string text = std::string(kManifestMagic) + "\n";
    text += "version " + Hex32(options_.version) + "\n";
    text += "block_threshold " + std::to_string(threshold_) + "\n";
    text += "block_size " + std::to_string(block_size_) + "\n";
    for (const auto& pattern : extract_) text += "extract " + pattern + "\n";
    for (const Entry& e : entries_) {
      if (e.is_dir) continue;
      text += "item " + std::to_string(e.offset) + " " + HashHex(e.hash) + " " + e.rel + "\n";
      if (e.cls == Class::kBlocks) {
        text += "blocks " + std::to_string(e.offset) + " " + std::to_string(e.block_size) + " " +
                std::to_string(e.block_hashes.size()) + "\n";
        for (const Hash& h : e.block_hashes) text += "block " + HashHex(h) + "\n";
      }
    }
    platform::File file;
    if (!OpenOutput(kPublishedManifestFile, &file, error)) return false;
    if (!file.Write(text.data(), text.size()) || !file.Sync()) {
      *error = Errno(tmp_ + "/" + kPublishedManifestFile);
      return false;
    }
    return true;
  }

  bool Finish(std::string* error) {
    pack_.Close();
    packblock_.Close();
    platform::SyncDirectoryOf(tmp_ + "/" + kPublishedDirFile);
    std::unique_lock<std::mutex> guard;
    if (options_.guard) guard = std::unique_lock<std::mutex>(options_.guard->mutex);
    // Never replace a folder that appeared meanwhile.
    if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, out_.c_str(), RENAME_NOREPLACE) != 0) {
      *error = Errno(out_);
      return false;
    }
    if (options_.guard) options_.guard->published = true;
    guard = {};
    platform::SyncDirectoryOf(out_);
    return true;
  }

  void RemoveTemp() {
    pack_.Close();
    packblock_.Close();
    for (const char* name : {kPublishedDirFile, kPublishedPackFile, kPublishedPackblockFile, kPublishedManifestFile}) {
      platform::DeleteFile(tmp_ + "/" + name);
    }
    ::rmdir(tmp_.c_str());
  }

  const PublishOptions& options_;
  PublishSummary* summary_;
  std::string source_, out_, tmp_;
  unsigned jobs_ = 1;
  std::vector<std::string> extract_;
  bool has_previous_ = false, big_ = true, repacked_ = false;
  uint64_t threshold_ = kDefaultBlockThreshold;
  uint32_t block_size_ = kDefaultBlockSize;
  Previous prev_;
  PrevIndex index_;
  std::vector<Entry> entries_;
  std::vector<int> top_;
  std::vector<Group> groups_;
  std::vector<uint8_t> tree_, blocks_, levels_;
  uint32_t tree_size_ = 0, block_count_ = 0, level_count_ = 0, level_entry_count_ = 0;
  platform::File pack_, packblock_;
};

}  // namespace

std::vector<std::string> default_extract_patterns() {
  return {"*.exe", "*.dll", "*.so", "GameClient.config"};
}

bool publish_build(const std::string& source, const std::string& out, const PublishOptions& options,
                   PublishSummary* summary, std::string* error) {
  *summary = PublishSummary{};
  return Publisher(options, summary).Run(nullptr, source, out, error);
}

bool publish_update(const std::string& previous, const std::string& source, const std::string& out,
                    const PublishOptions& options, PublishSummary* summary, std::string* error) {
  *summary = PublishSummary{};
  return Publisher(options, summary).Run(&previous, source, out, error);
}

bool parse_version(const std::string& text, uint32_t* version) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  unsigned long long v = std::strtoull(hex ? text.c_str() + 2 : text.c_str(), &end, hex ? 16 : 10);
  if (errno || *end || v > 0xFFFFFFFFull || (hex && text.size() == 2)) return false;
  *version = static_cast<uint32_t>(v);
  return true;
}

}  // namespace brimvale::tools
