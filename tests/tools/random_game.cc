/*
 * Builds random file trees from a seed, publishes them as successive versions with
 * brimvale-publish, installs and upgrades games with brimvale-patch, and records where an
 * installed game differs from its version. PlanVersions draws all trees first, each mutated from
 * the one before; SeedRun then publishes them in order, serves them through the patch server or
 * nginx, and checks a game after its session. The kill run also ends sessions with SIGKILL before
 * it lets one finish. One random engine per seed makes the choices, so the order of the draws is
 * part of what a seed means.
 */
#include "tools/random_game.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/nginx_server.h"
#include "support/patchd_process.h"
#include "tools/common/lzma_encoder.h"
#include "tools/game_reader.h"

// POSIX leaves this declaration to the program. Start passes it to posix_spawnp, so a child gets
// this process's environment.
extern char** environ;

namespace brimvale::testing::random_game {
namespace {

namespace fs = std::filesystem;
namespace f = formats;
using Clock = std::chrono::steady_clock;

// Takes remainders of the engine's output instead of a standard distribution, whose algorithm each
// library may choose; the sequence of mt19937_64 is fixed by the standard. An added, removed or
// reordered draw shifts those that follow it and turns known seeds into other cases.
class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  // A remainder by 0 is undefined, so n = 0 is answered without a draw and leaves the engine where
  // it was.
  uint64_t Below(uint64_t n) { return n ? g_() % n : 0; }
  // Both ends are included: Range(1, 3) adds 0, 1 or 2 to 1. lo must not exceed hi, or the
  // unsigned difference wraps; RandomSize raises a computed end with std::max for this reason.
  uint64_t Range(uint64_t lo, uint64_t hi) { return lo + Below(hi - lo + 1); }
  bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }
  // v must not be empty, since Below(0) gives 0 and v[0] would still be read. The result refers
  // into v, so a pick from a temporary vector has to be copied or used within the same full
  // expression.
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }

 private:
  std::mt19937_64 g_;
};

using formats::Lower;

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// "a/b/c.txt" gives "a/b"; a path without a slash gives "", which stands for the root of the tree.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// ---- source trees ----

struct File {
  std::string content;
  int64_t mtime = 0;
};

struct Source {
  std::map<std::string, File> files;  // "/"-separated paths
  // Folders are kept apart from files, so one can be empty. The parent of a file or folder is the
  // root or is listed here; AddFile, NewDir and both halves of the folder removal in Mutate keep
  // it so.
  std::set<std::string> dirs;
  uint64_t threshold = 0;  // files above it are block files

  // Compares without regard to case, files and folders together: with "data/a.txt" present,
  // "Data/A.TXT" is refused. GraftEmptyGroups relies on this, as it keys contents by the
  // lower-case path.
  bool Taken(const std::string& path) const {
    std::string key = Lower(path);
    for (const auto& [p, file] : files)
      if (Lower(p) == key) return true;
    for (const std::string& d : dirs)
      if (Lower(d) == key) return true;
    return false;
  }
  // A file of exactly the threshold's size is not a block file. The path must be in the tree, or
  // at() throws.
  bool IsBlock(const std::string& path) const { return files.at(path).content.size() > threshold; }
  // The slash in the prefix keeps "ab/x" from counting as below "a".
  bool HasBlockBelow(const std::string& dir) const {
    for (const auto& [p, file] : files)
      if (p.rfind(dir + "/", 0) == 0 && file.content.size() > threshold) return true;
    return false;
  }
};

const std::vector<std::string> kDataExtensions = {
    ".txt",  ".xml", ".png",   ".tex",  ".mesh", ".lua", ".ini",          ".animation",
    ".zone", ".jpg", ".audio", ".bone", ".TXT",  ".Png", ".shader_final", ".lc"};
// The empty entry gives names without an extension.
const std::vector<std::string> kOtherExtensions = {".exe", ".dll", "", ".so", ".dat", ".assets", ".video"};

// A name has 1 to 14 bytes: up to ten characters, then at times two more for " x" and two for the
// UTF-8 letter. The upper-case draw comes before the letter test, so digits use one too and the
// number of draws depends on the length alone.
std::string RandomName(Rng& rng) {
  static const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789_-";
  std::string name;
  size_t length = rng.Range(1, 10);
  for (size_t i = 0; i < length; ++i) {
    char c = letters[rng.Below(letters.size())];
    if (rng.Chance(8) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name += c;
  }
  if (rng.Chance(4)) name += " x";
  if (rng.Chance(3)) name += "\xc3\xa9";  // é
  return name;
}

std::string RandomContent(Rng& rng, size_t size) {
  static const std::vector<std::string> words = {"zone ", "mesh ",      "brimvale ", "quest ",
                                                 "npc=",  "0.5;",       "\n",        "<item id=\"",
                                                 "\"/>",  "local x = ", "end\n"};
  std::string s;
  s.reserve(size);
  // Three kinds of data: random bytes, which hardly compress; repeated words; and a run of 'a' to
  // 'g' in which about one byte in ten is random.
  switch (rng.Below(3)) {
    case 0:
      while (s.size() < size) s += static_cast<char>(rng.Below(256));
      break;
    case 1:
      while (s.size() < size) s += rng.Pick(words);
      break;
    default:
      while (s.size() < size)
        s += rng.Chance(90) ? static_cast<char>('a' + s.size() % 7) : static_cast<char>(rng.Below(256));
  }
  // Whole words can overshoot: for size 3, a first word "zone " makes five bytes, cut back here to
  // "zon".
  s.resize(size);
  return s;
}

int64_t RandomTime(Rng& rng) { return 1000000000 + static_cast<int64_t>(rng.Below(700000000)); }

// A size: empty, small, medium, one that travels alone, or (when allowed) a block file's.
size_t RandomSize(Rng& rng, uint64_t threshold, bool block) {
  // r splits the cases by percent: below 15 empty, below 62 at most 2000 bytes, below 82 up to the
  // threshold or 60000. A later band whose condition fails falls through to the last line: with a
  // threshold of 20000, r = 85 gives 1 to 2000.
  uint64_t r = rng.Below(100);
  uint64_t small_top = std::min<uint64_t>(threshold, 60000);
  if (r < 15) return 0;
  if (r < 62) return rng.Range(1, 2000);
  if (r < 82) return rng.Range(2001, std::max<uint64_t>(2001, small_top));
  if (r < 90 && threshold > 60000) return rng.Range(60001, std::min<uint64_t>(threshold, 150000));
  // A threshold of 20000 gives 20001 to 60000 here, one of 200000 gives 200001 to 220000. Without
  // block the size stays within the threshold, for those used here (16384 and up); Mutate needs
  // that for small changes.
  if (r >= 93 && block) return rng.Range(threshold + 1, std::min<uint64_t>(threshold * 3, 220000));
  return rng.Range(1, 2000);
}

std::string NewDir(Rng& rng, Source* s) {
  std::vector<std::string> parents = {""};
  // A folder with four slashes takes no children, so nesting ends at five levels, as in a/b/c/d/e.
  for (const std::string& d : s->dirs)
    if (std::count(d.begin(), d.end(), '/') < 4) parents.push_back(d);
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string parent = rng.Pick(parents);
    std::string path = parent.empty() ? RandomName(rng) : parent + "/" + RandomName(rng);
    if (!s->Taken(path)) {
      s->dirs.insert(path);
      return path;
    }
  }
  // Twenty taken names in a row end the search. The callers ignore the result, so a tree may get
  // fewer folders than asked for.
  return "";
}

// The folder is the root or one that exists already. After twenty refused paths it returns without
// a file, so the count a caller asks for is an upper limit.
void AddFile(Rng& rng, Source* s, bool block) {
  std::vector<std::string> dirs = {""};
  dirs.insert(dirs.end(), s->dirs.begin(), s->dirs.end());
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string dir = rng.Pick(dirs);
    std::string ext = rng.Chance(70) ? rng.Pick(kDataExtensions) : rng.Pick(kOtherExtensions);
    std::string name = RandomName(rng) + ext;
    std::string path = dir.empty() ? name : dir + "/" + name;
    if (path.size() > 200 || s->Taken(path)) continue;
    // Braces evaluate their parts from left to right, so size and content are drawn before the
    // time; the arguments of a function call would have no fixed order.
    s->files[path] = File{RandomContent(rng, RandomSize(rng, s->threshold, block)), RandomTime(rng)};
    return;
  }
}

Source GenerateSource(Rng& rng, uint64_t threshold, size_t files, size_t dirs) {
  Source s;
  s.threshold = threshold;
  // Folders come first because AddFile chooses among those already there.
  for (size_t i = 0; i < dirs; ++i) NewDir(rng, &s);
  for (size_t i = 0; i < files; ++i) AddFile(rng, &s, true);
  return s;
}

// The next version's tree: changed, emptied, filled, deleted, added and re-added files, new and
// removed folders. Block files change only on a big change (launchers keep their block table
// across small ones).
Source Mutate(Rng& rng, const Source& from, bool big, std::vector<std::pair<std::string, File>>* gone) {
  Source s = from;
  const size_t earlier = gone->size();  // not those this version removes
  const int change = static_cast<int>(rng.Range(5, 40)), remove = static_cast<int>(rng.Range(0, 15));
  // The paths are copied because the loop erases from the map it would otherwise be walking.
  std::vector<std::string> paths;
  for (const auto& [p, file] : s.files) paths.push_back(p);
  for (const std::string& p : paths) {
    const bool block = s.IsBlock(p);
    if (block && !big) continue;
    File& file = s.files[p];
    if (rng.Chance(remove)) {
      // Copied before the erase, which destroys what `file` refers to; nothing after it may use
      // the reference, hence the continue.
      gone->push_back({p, file});
      s.files.erase(p);
      continue;
    }
    if (!rng.Chance(change)) continue;
    const std::string was = file.content;
    if (!file.content.empty() && rng.Chance(40)) {
      // The XOR value is not zero, so each round alters its byte. Two rounds on one byte can still
      // cancel out, which is why the content is compared with `was` below.
      for (uint64_t n = rng.Range(1, 5); n > 0; --n) {
        size_t at = rng.Below(file.content.size());
        file.content[at] = static_cast<char>(file.content[at] ^ static_cast<char>(rng.Range(1, 255)));
      }
    } else {
      // One in five of these becomes empty outright, besides the empty sizes RandomSize draws.
      // Passing big as the block flag keeps an ordinary file from growing into a block file on a
      // small change.
      file.content = RandomContent(rng, rng.Chance(20) ? 0 : RandomSize(rng, s.threshold, big));
    }
    // The publisher keeps the node of unchanged content, and with it the older time.
    if (file.content != was) file.mtime += static_cast<int64_t>(rng.Range(1, 100000));
  }
  if (rng.Chance(10) && !s.dirs.empty()) {
    std::vector<std::string> dirs(s.dirs.begin(), s.dirs.end());
    std::string dir = rng.Pick(dirs);
    // The folder goes with everything below it: its files move to gone, then it and its subfolders
    // leave dirs, so nothing stays behind without a parent.
    if (big || !s.HasBlockBelow(dir)) {
      for (auto it = s.files.begin(); it != s.files.end();) {
        if (it->first.rfind(dir + "/", 0) == 0) {
          gone->push_back(*it);
          it = s.files.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = s.dirs.begin(); it != s.dirs.end();)
        it = (*it == dir || it->rfind(dir + "/", 0) == 0) ? s.dirs.erase(it) : std::next(it);
    }
  }
  // New folders come before new files, so that the files can land in them.
  for (uint64_t n = rng.Range(0, 2); n > 0; --n) NewDir(rng, &s);
  for (uint64_t n = rng.Range(0, 6); n > 0; --n) AddFile(rng, &s, big);
  // A path that an earlier version had comes back.
  for (uint64_t n = rng.Range(0, 2); n > 0 && earlier > 0; --n) {
    // This is a copy, so the entry stays in gone unchanged and the same path can return again in a
    // later version.
    auto [path, file] = (*gone)[rng.Below(earlier)];
    std::string parent = Parent(path);
    // A block file comes and goes only with a big change.
    if (s.Taken(path) || (!parent.empty() && !s.dirs.count(parent)) ||
        (!big && file.content.size() > s.threshold))
      continue;
    // The returned file is newer than it was when removed, even if it keeps its old content:
    // 1200000000 becomes 1200000007.
    file.mtime += 7;
    if (rng.Chance(50)) file.content = RandomContent(rng, RandomSize(rng, s.threshold, big));
    s.files[path] = file;
  }
  return s;
}

bool WriteText(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as a failure. The result of close counts too, since it can report an
  // error of the write.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

bool WriteSource(const Source& s, const std::string& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  for (const std::string& d : s.dirs) fs::create_directories(root + "/" + d, ec);
  for (const auto& [p, file] : s.files) {
    std::string path = root + "/" + p;
    // The error code goes unread here: if the folder is missing, the open that follows fails and
    // ends the function.
    fs::create_directories(Parent(path), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok =
        ::write(fd, file.content.data(), file.content.size()) == static_cast<ssize_t>(file.content.size());
    ::close(fd);
    // Set after the file is closed, because writing moves the modification time to the present.
    // Both times get whole seconds.
    timespec times[2] = {{file.mtime, 0}, {file.mtime, 0}};
    if (!ok || ::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return false;
  }
  return true;
}

// ---- groups the publisher never makes ----

void Put32(uint8_t* p, uint32_t v) {
  // The lowest byte goes first whatever the host's order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rewrites a published folder so that it holds what the formats allow and the publisher never
// writes: an empty member at the end of a group's chain, and a new group blob whose head is
// empty (with, at times, an empty member inside). Only items this version changed take part
// (the empty ones new in it), so an installation of an earlier version fetches them. Returns
// what it did, or "" (nothing).
std::string GraftEmptyGroups(Rng& rng, const std::string& folder, const std::string& previous,
                             const Source& s) {
  // Offsets inside a tree record. The state is the low six bits of its byte; the top two are kept
  // in each rewrite below. kLocation and kPacked depend on the state: for a group's head they are
  // the blob's place in main.pack and its length, for a member the head's tree offset and the next
  // member's, with f::kNone at the end of the chain.
  constexpr size_t kState = 13, kSize = 14, kRevision = 18, kLocation = 34, kPacked = 38;
  std::string image, before, pack;
  f::DirFile dir, prev;
  // From here to the two WriteText calls at the end the edits stay in memory, so a return before
  // them leaves the published folder as it was.
  if (!f::ReadWhole(folder + "/main.dir", &image) || !f::ReadWhole(previous + "/main.dir", &before) ||
      !f::ReadWhole(folder + "/main.pack", &pack) || !dir.Load(image).empty() || !prev.Load(before).empty())
    return "";
  std::string error;
  std::vector<f::TreeNode> nodes = f::WalkTree(dir.tree, dir.tree_size, &error);
  uint8_t* t = dir.tree.data();
  // Compares the records at one offset in both trees, which relies on an item keeping its offset
  // from version to version. The size test comes first: an offset past the earlier tree is new,
  // and there is nothing to read there.
  auto changed = [&](uint32_t o) {
    return o >= prev.tree_size || std::memcmp(t + o + kRevision, &prev.tree[o + kRevision], 4) != 0;
  };
  auto state = [&](uint32_t o) { return t[o + kState] & 0x3F; };
  std::map<std::string, const File*> content;
  for (const auto& [path, file] : s.files) content[Lower(path)] = &file;
  std::vector<uint32_t> empties, singles, tails;  // tails: changed last members of changed groups
  std::map<uint32_t, std::string> path_of;
  for (const f::TreeNode& n : nodes) {
    if (n.dir || n.deleted || !changed(n.offset)) continue;
    path_of[n.offset] = n.path;
    const uint32_t size = f::Le32(t + n.offset + kSize);
    // Only new items: an installed one would keep its older content, as the rules skip an empty
    // member and mark an empty head done without writing it.
    if (state(n.offset) == f::kNeed && size == 0 && n.offset >= prev.tree_size) empties.push_back(n.offset);
    if (state(n.offset) == f::kNeed && size > 0 && size <= 4000 && content.count(Lower(n.path)))
      singles.push_back(n.offset);
    // The value is a head's offset just for a list member, so the state is tested first. The head
    // is then checked against the tree's size before changed() reads its record.
    const uint32_t head = f::Le32(t + n.offset + kLocation);
    if (state(n.offset) == f::kListMember && f::Le32(t + n.offset + kPacked) == f::kNone &&
        head < dir.tree_size && changed(head))
      tails.push_back(n.offset);
  }
  // Removes the chosen entry from its list, so that one item cannot get two roles. The list must
  // not be empty, and the callers test that before each call.
  auto take = [&](std::vector<uint32_t>& from) {
    size_t i = rng.Below(from.size());
    uint32_t o = from[i];
    from.erase(from.begin() + static_cast<long>(i));
    return o;
  };
  auto make_member = [&](uint32_t o, uint32_t head, uint32_t next) {
    t[o + kState] = static_cast<uint8_t>((t[o + kState] & 0xC0) | f::kListMember);
    Put32(t + o + kLocation, head);
    Put32(t + o + kPacked, next);
  };
  std::string did;
  if (!empties.empty() && !tails.empty()) {
    const uint32_t tail = take(tails), e = take(empties);
    // The empty item joins behind the old last member: head, m1, m2 becomes head, m1, m2, e. It
    // adds no bytes, so the group's blob and the length in its head still fit.
    Put32(t + tail + kPacked, e);
    make_member(e, f::Le32(t + tail + kLocation), f::kNone);
    did += " empty member " + path_of[e];
  }
  if (!empties.empty() && !singles.empty()) {
    const uint32_t head = take(empties);
    std::vector<uint32_t> members;
    // The range starts at 1 and singles is not empty here, so there is at least one member; the
    // blob's header needs a first one.
    for (uint64_t n = rng.Range(1, 3); n > 0 && !singles.empty(); --n) members.push_back(take(singles));
    std::string inner;
    if (!empties.empty() && rng.Chance(50)) {
      const uint32_t e = take(empties);
      inner = ", empty member " + path_of[e] + " inside";
      // Below(size + 1) reaches both ends, so the empty item can also become the first or the last
      // member. The header is therefore filled after this step.
      members.insert(members.begin() + static_cast<long>(rng.Below(members.size() + 1)), e);
    }
    std::string payload;
    // Contents are joined in chain order. The size is tested first because content is known to
    // hold the singles but was not checked for empty items, and a missing key would yield a null
    // pointer.
    for (uint32_t m : members) payload += f::Le32(t + m + kSize) ? content[Lower(path_of[m])]->content : "";
    std::vector<uint8_t> stored(payload.begin(), payload.end());
    // The first byte of the head's record chooses the form of the whole blob: above 7 it is LZMA
    // data, otherwise the payload as it is. The members' own bytes are not asked.
    if (t[head] > 7) {
      tools::LzmaOptions lzma;
      lzma.level = 1;
      if (!tools::lzma_encode_raw(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), lzma,
                                  &stored))
        return "";
    }
    // The blob starts with the payload's unpacked length and the first member's tree offset. It
    // goes at the end of the pack, so the offsets already in use stay right. With a pack of 5000
    // bytes and 300 bytes stored plainly, the head gets location 5000 and length 308.
    uint8_t header[8];
    Put32(header, static_cast<uint32_t>(payload.size()));
    Put32(header + 4, members.front());
    const uint32_t at = static_cast<uint32_t>(pack.size());
    pack.append(reinterpret_cast<const char*>(header), 8);
    pack.append(stored.begin(), stored.end());
    t[head + kState] = static_cast<uint8_t>((t[head + kState] & 0xC0) | f::kListFirst);
    Put32(t + head + kLocation, at);
    Put32(t + head + kPacked, static_cast<uint32_t>(8 + stored.size()));
    // For members a and b of head h, a gets head h and next b, and b gets head h and next
    // f::kNone.
    for (size_t i = 0; i < members.size(); ++i)
      make_member(members[i], head, i + 1 < members.size() ? members[i + 1] : f::kNone);
    did += " empty head " + path_of[head] + " of " + std::to_string(members.size()) + " members" + inner;
  }
  if (did.empty()) return "";
  // The directory file again: the new tree stream, the other streams as they were.
  std::vector<uint8_t> tree_stream;
  tools::LzmaOptions lzma;
  lzma.level = 1;
  if (!tools::lzma_encode_raw(t, dir.tree_size, lzma, &tree_stream)) return "";
  // Byte 8 of the header holds the packed length of the tree stream. The old value finds where the
  // other streams begin, the new one replaces it: with 900 before and 950 now, they are copied
  // from kHeaderSize + 900 and land at kHeaderSize + 950.
  const uint32_t old_stream = f::Le32(reinterpret_cast<const uint8_t*>(image.data()) + 8);
  std::string out = image.substr(0, f::kHeaderSize);
  Put32(reinterpret_cast<uint8_t*>(out.data()) + 8, static_cast<uint32_t>(tree_stream.size()));
  out.append(tree_stream.begin(), tree_stream.end());
  out += image.substr(f::kHeaderSize + old_stream);
  // Comes last, because the checksum is taken over the new length and the streams already in
  // place.
  Put32(reinterpret_cast<uint8_t*>(out.data()) + 32, f::DirChecksum(out));
  if (!WriteText(folder + "/main.dir", out) || !WriteText(folder + "/main.pack", pack)) return "";
  return did;
}

// ---- processes ----

// Starts a program with its standard output and error in a file (or /dev/null). Returns the pid.
pid_t Start(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
  // argv borrows the strings, so args must stay unchanged until posix_spawnp returns. args needs
  // at least the program's name, or argv[0] would be the closing null.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in order, so standard output is open before standard error is
  // duplicated from it. O_APPEND adds to an existing file, so repeated sessions with one game
  // collect in one log.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno. The -1 passes through Wait and
  // comes out as its -1.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for a child, killing it after the time-out; its exit status, 128 + a signal, or -1.
int Wait(pid_t pid, int timeout_seconds = 120) {
  // A failed start must stop here: waitpid with -1 would take any child, and kill with -1 would
  // signal every process it may reach.
  if (pid <= 0) return -1;
  int status = 0;
  auto end = Clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    // waitpid has no time limit of its own, so it is polled without blocking, every 2 ms.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    // The killed child is still waited for, so that no zombie remains. The -2 tells a time-out
    // from the -1 of a failed start or a failed waitpid.
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Run(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
  return Wait(Start(args, output));
}

// The last lines of a program's output, on one line.
std::string Tail(const std::string& path, size_t lines = 6) {
  std::string text;
  f::ReadWhole(path, &text);
  std::vector<std::string> all;
  // A last line without a newline counts, and a closing newline adds no empty line. "a\nb\nc" with
  // lines = 2 gives "b | c"; a file that yields no text gives "".
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());  // the patch log's line ends
    all.push_back(line);
    at = end + 1;
  }
  std::string tail;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
    tail += (tail.empty() ? "" : " | ") + all[i];
  return tail;
}

// brimvale-patchd serving one published folder on a free loopback port.
class PatchServer {
 public:
  explicit PatchServer(const std::string& folder) : server_({"--repo", folder}, /*quiet=*/true) {}
  // 0 means that the server did not start; Publish and InstallFrom test for it before any session.
  int port() const { return server_.port(); }

 private:
  Server server_;
};

// ---- one seed's work ----

struct Version {
  uint32_t number = 0;
  std::string name;  // its folder's name below the web server's base
  std::string source, folder;
  // Stays null when nginx serves the releases.
  std::unique_ptr<PatchServer> server;
};

// The high 16 bits decide: 0x06020003 to 0x06020100 is a small change, 0x06020100 to 0x06030000 a
// big one.
bool Big(uint32_t a, uint32_t b) { return (a >> 16) != (b >> 16); }

uint32_t NextVersion(Rng& rng, uint32_t v, bool big) {
  // A big step from 0x06020100 gives 0x06030000 to 0x06030006. A low half of 0xfffd or more also
  // takes this way although big is false, so PlanVersions asks Big() about the two numbers before
  // it mutates the tree.
  if (big || (v & 0xFFFF) + 3 > 0xFFFF) return ((v >> 16) + 1) << 16 | static_cast<uint32_t>(rng.Range(0, 6));
  return v + static_cast<uint32_t>(rng.Range(1, 2));
}

const std::vector<uint32_t> kFirstVersions = {0x00010001, 0x06020003, 0x06020004, 0x06020005,
                                              0x06020006, 0x06020100, 0x0603fff0};

std::vector<std::string> RandomExtract(Rng& rng, const Source& s) {
  std::vector<std::string> globs;
  if (rng.Chance(45)) return globs;  // the defaults
  std::vector<std::string> choices = {"*.exe", "*.dll", "*.lua", "*.ini", "*.txt", "*.png", "*.dat"};
  for (const std::string& d : s.dirs)
    if (d.find('/') == std::string::npos) choices.push_back(d + "/*");
  for (uint64_t n = rng.Range(1, 3); n > 0; --n) globs.push_back(rng.Pick(choices));
  return globs;
}

struct Game {
  std::string dir;
  // Points to a version owned by SeedRun, so it must not outlive that object. Null means that no
  // session has been checked yet.
  const Version* installed = nullptr;
  // The published folder whose tables the game should hold. Check sets it on a first install and
  // on a big change, and leaves it across small ones.
  std::string tables_from;
};

class SeedRun {
 public:
  SeedRun(const Setup& setup, uint64_t seed, const char* kind) : setup_(setup), rng_(seed) {
    result_.seed = seed;
    // The kind keeps the two runs apart, as in repo-7 and kill-7. Whatever an earlier run of the
    // same kind and seed left there is removed first.
    work_ = setup.work + "/" + kind + "-" + std::to_string(seed);
    std::error_code ec;
    fs::remove_all(work_, ec);
    fs::create_directories(work_, ec);
  }
  ~SeedRun() {
    // The folder survives just when keep is set and something diverged. Otherwise the server
    // objects go before the files they serve.
    if (!setup_.keep || result_.divergences.empty()) {
      versions_.clear();
      nginx_.reset();
      std::error_code ec;
      fs::remove_all(work_, ec);
    }
  }

  Rng& rng() { return rng_; }
  SeedResult& result() { return result_; }

  // The built tool of that name, in its folder below tools/ ("brimvale-patchd" in patchd/).
  std::string Tool(const std::string& name) const {
    return setup_.build_dir + "/tools/" + name.substr(std::strlen("brimvale-")) + "/" + name;
  }

  void Diverged(const std::string& step, const std::string& what) {
    // Records past the first 200 are dropped, so one broken tree cannot flood the report.
    if (result_.divergences.size() < 200) result_.divergences.push_back(step + ": " + what);
  }

  // Publishes a tree as the first version or as the one after the last.
  const Version* Publish(const Source& s, uint32_t number, const std::vector<std::string>& extract,
                         bool repack, std::vector<std::string> build_options, bool graft = false) {
    auto v = std::make_unique<Version>();
    const std::string n = std::to_string(versions_.size() + 1);
    v->number = number;
    v->name = "v" + n;
    v->source = work_ + "/src" + n;
    v->folder = work_ + "/pub" + n;
    if (!WriteSource(s, v->source)) {
      Diverged("setup", "cannot write the source tree");
      return nullptr;
    }
    std::vector<std::string> args = {Tool("brimvale-publish")};
    // The build options go to the first version alone; a later one is made from the folder
    // published before it.
    if (versions_.empty()) {
      args.insert(args.end(), {"build", v->source, v->folder});
      args.insert(args.end(), build_options.begin(), build_options.end());
    } else {
      args.insert(args.end(), {"update", versions_.back()->folder, v->source, v->folder});
    }
    args.insert(args.end(),
                {"--release", Hex(number), "--level", std::to_string(rng_.Range(0, 2)), "--jobs", "2"});
    for (const std::string& g : extract) args.insert(args.end(), {"--extract", g});
    if (repack) args.push_back("--repack");
    const std::string log = work_ + "/publish" + n + ".out";
    if (int status = Run(args, log); status != 0) {
      Diverged("publish " + Hex(number), "exit " + std::to_string(status) + ": " + Tail(log));
      return nullptr;
    }
    if (graft && !versions_.empty()) {
      // No later version is published from this folder, and a signed one would need a new manifest.
      std::string did = GraftEmptyGroups(rng_, v->folder, versions_.back()->folder, s);
      if (!did.empty()) result_.made += ";" + did;
    }
    if (signed_ &&
        !setup_.release_key->Sign(v->folder + "/main.release", v->folder + "/main.release.minisig")) {
      Diverged("publish " + Hex(number), "signing failed");
      return nullptr;
    }
    // Under nginx a version is a link below www/releases; otherwise it gets a patch server of its
    // own. It joins versions_ once it can be served, so a failed one does not become the base of
    // the next update.
    if (nginx_) {
      std::error_code ec;
      fs::create_directory_symlink(v->folder, work_ + "/www/releases/" + v->name, ec);
      versions_.push_back(std::move(v));
      return versions_.back().get();
    }
    v->server = std::make_unique<PatchServer>(v->folder);
    if (v->server->port() == 0) {
      Diverged("serve " + Hex(number), "the patch server did not start");
      return nullptr;
    }
    versions_.push_back(std::move(v));
    return versions_.back().get();
  }

  // Without a release key the run stays unsigned, whatever was asked. Publish, EngineArgs and
  // Check all read the flag, so it has to be settled before the first Publish.
  void SetSigned(bool on) { signed_ = on && setup_.release_key; }
  // The releases go out as static files of nginx instead of the patch server.
  void ServeByWebServer() {
    if (!NginxAvailable()) return;
    std::error_code ec;
    fs::create_directories(work_ + "/www/releases", ec);
    nginx_ = std::make_unique<NginxServer>(work_ + "/www", work_ + "/nginx");
    if (!nginx_->running()) nginx_.reset();
  }
  bool by_web_server() const { return nginx_ != nullptr; }
  bool is_signed() const { return signed_; }

  Game NewGame(const std::string& name) { return Game{work_ + "/" + name, nullptr, ""}; }

  // This does more than build a list: it draws the number of jobs and, under nginx, moves the
  // release pointer to v. Call it right before the run it is meant for, once per run.
  std::vector<std::string> EngineArgs(const Game& g, const Version& v) {
    std::vector<std::string> args = {Tool("brimvale-patch"),
                                     "--dir",
                                     g.dir,
                                     "--quiet",
                                     "--jobs",
                                     std::to_string(rng_.Pick(std::vector<int>{1, 2, 4}))};
    if (nginx_) {
      // The pointer names the version this session installs.
      const std::string pointer = work_ + "/www/releases/current";
      // The pointer is written under another name and renamed over the old one, so a reader finds
      // either the old text or the new one, whole.
      if (!WriteText(pointer + ".new", v.name + "\n") ||
          ::rename((pointer + ".new").c_str(), pointer.c_str()) != 0)
        Diverged("serve", "cannot write the release pointer");
      args.insert(args.end(), {"--url", nginx_->http_url("releases")});
    } else {
      args.insert(args.end(), {"--server", "127.0.0.1:" + std::to_string(v.server->port())});
    }
    if (signed_) args.insert(args.end(), {"--release-key", setup_.release_key->PublicLine()});
    return args;
  }

  static uint64_t DataLength(const Game& g) {
    struct stat st {};
    return ::stat((g.dir + "/main.mapdata").c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  // The check of one game after a session that ended.
  void Check(const std::string& step, Game* g, const Version& v, int status, uint64_t data_before,
             bool exact_appends) {
    ++result_.sessions;
    const Version* before = g->installed;
    // Compares with the version installed before, so it has to come ahead of the next line, which
    // replaces it. That happens even if the session failed.
    if (!before || Big(before->number, v.number)) g->tables_from = v.folder;
    g->installed = &v;
    if (status != 0) {
      Diverged(step, "brimvale-patch ended with " + std::to_string(status) + ": " + Tail(g->dir + ".out", 3));
      return;
    }
    f::GameCheck check;
    check.game = g->dir;
    check.published = v.folder;
    check.source = v.source;
    check.tables_from = g->tables_from;
    check.data_length_before = data_before;
    check.exact_appends = exact_appends;
    // After an upgrade just the items that differ between the two versions are expected to be
    // fresh; after a first install, all of them.
    if (before) {
      check.fresh = ChangedItems(*before, v);
    } else {
      check.all_fresh = true;
    }
    for (const std::string& d : f::CheckInstalledGame(check)) Diverged(step, d);
    std::vector<std::string> verify = {Tool("brimvale-patch"), "--dir", g->dir, "--verify"};
    if (signed_) verify.insert(verify.end(), {"--release-key", setup_.release_key->PublicLine()});
    const std::string log = g->dir + ".verify";
    std::error_code ec;
    // Start appends to its output file, so the old log is removed to keep the reported lines those
    // of this run.
    fs::remove(log, ec);
    if (int rc = Run(verify, log); rc != 0)
      Diverged(step, "[verify] exit " + std::to_string(rc) + ": " + Tail(log, 5));
  }

  // A session to v that runs to its end.
  void Session(const std::string& step, Game* g, const Version& v) {
    // Measured in a statement of its own, because the session changes the file and the order of
    // evaluating Check's arguments is not fixed.
    const uint64_t before = DataLength(*g);
    Check(step, g, v, Run(EngineArgs(*g, v), g->dir + ".out"), before, true);
  }

 private:
  // Items whose revision differs between two versions, or new ones: the session to the second
  // writes their real files again.
  static std::set<uint32_t> ChangedItems(const Version& from, const Version& to) {
    std::string a, b;
    f::DirFile old_dir, new_dir;
    std::set<uint32_t> changed;
    if (!f::ReadWhole(from.folder + "/main.dir", &a) || !f::ReadWhole(to.folder + "/main.dir", &b) ||
        !old_dir.Load(a).empty() || !new_dir.Load(b).empty())
      return changed;
    std::string error;
    for (const f::TreeNode& n : f::WalkTree(new_dir.tree, new_dir.tree_size, &error)) {
      if (n.dir) continue;
      // The same test as `changed` in GraftEmptyGroups: 18 is the place of the revision in a tree
      // record, and an offset past the old tree is a new item.
      if (n.offset >= old_dir.tree_size ||
          std::memcmp(&old_dir.tree[n.offset + 18], &new_dir.tree[n.offset + 18], 4) != 0)
        changed.insert(n.offset);
    }
    return changed;
  }

  const Setup& setup_;
  Rng rng_;
  SeedResult result_;
  std::string work_;
  bool signed_ = false;
  std::unique_ptr<NginxServer> nginx_;
  // Held by pointer so that a Version stays at its address while the vector grows; Game::installed
  // and the results of Publish point to them.
  std::vector<std::unique_ptr<Version>> versions_;
};

struct Plan {
  Source source;
  uint32_t number;
  std::vector<std::string> extract;
  bool repack = false;
};

// A first version and `upgrades` more, with their options.
std::vector<Plan> PlanVersions(Rng& rng, int upgrades, size_t files, size_t dirs, uint64_t threshold) {
  std::vector<Plan> plans;
  Plan first;
  first.source = GenerateSource(rng, threshold, files, dirs);
  first.number = rng.Pick(kFirstVersions);
  first.extract = RandomExtract(rng, first.source);
  plans.push_back(first);
  std::vector<std::pair<std::string, File>> gone;
  for (int i = 0; i < upgrades; ++i) {
    // Refers into plans, so it must not be used after the push_back below, which may move the
    // elements.
    const Plan& last = plans.back();
    Plan next;
    const bool big = rng.Chance(35);
    // The number comes before the tree, since Mutate has to know whether the step is big.
    next.number = NextVersion(rng, last.number, big);
    next.source = Mutate(rng, last.source, Big(last.number, next.number), &gone);
    // Globs that turn a block file into a real file or back change it, which a small change cannot.
    if (big && rng.Chance(25)) next.extract = RandomExtract(rng, next.source);
    next.repack = rng.Chance(25);
    plans.push_back(next);
  }
  return plans;
}

// Reads the signing and server choices from run, so it belongs after SetSigned and
// ServeByWebServer. An entry reads like "0x06020003 (12 files, 2 empty, 1 block files)".
std::string Describe(const std::vector<Plan>& plans, const SeedRun& run, uint64_t threshold, uint64_t block) {
  std::string s;
  for (const Plan& p : plans) {
    size_t empty = 0, blocks = 0;
    for (const auto& [path, file] : p.source.files) {
      empty += file.content.empty();
      blocks += file.content.size() > threshold;
    }
    s += (s.empty() ? "" : " -> ") + Hex(p.number) + " (" + std::to_string(p.source.files.size()) +
         " files, " + std::to_string(empty) + " empty, " + std::to_string(blocks) + " block files" +
         (p.repack ? ", repack" : "") +
         (p.extract.empty() ? "" : ", " + std::to_string(p.extract.size()) + " extract globs") + ")";
  }
  return s + "; block threshold " + std::to_string(threshold) + ", block size " + std::to_string(block) +
         (run.is_signed() ? "; signed" : "") + (run.by_web_server() ? "; over nginx" : "");
}

std::vector<const Version*> PublishAll(SeedRun& run, const std::vector<Plan>& plans, uint64_t threshold,
                                       uint64_t block, bool graft_last = false) {
  std::vector<const Version*> published;
  for (const Plan& p : plans) {
    const Version* v =
        run.Publish(p.source, p.number, p.extract, p.repack,
                    {"--block-threshold", std::to_string(threshold), "--block-size", std::to_string(block)},
                    graft_last && published.size() + 1 == plans.size());
    // The next update would start from the version that is missing, so publishing stops. Callers
    // see it by comparing the number of versions with the number of plans.
    if (!v) break;
    published.push_back(v);
  }
  return published;
}

}  // namespace

SeedResult RunRepositorySeed(const Setup& setup, uint64_t seed) {
  SeedRun run(setup, seed, "repo");
  Rng& rng = run.rng();
  // The threshold of 200000 opens RandomSize's band of 60001 to 150000 bytes, which the lower
  // thresholds shut out.
  const uint64_t threshold = rng.Chance(30) ? 200000 : rng.Range(16384, 40000);
  const uint64_t block = rng.Pick(std::vector<uint64_t>{1024, 2048, 4096, 5000, 8192});
  run.SetSigned(rng.Chance(25));
  if (rng.Chance(15)) run.ServeByWebServer();
  std::vector<Plan> plans = PlanVersions(rng, 2, rng.Range(1, 35), rng.Range(0, 7), threshold);
  run.result().made = Describe(plans, run, threshold, block);
  std::vector<const Version*> v =
      PublishAll(run, plans, threshold, block, !run.is_signed() && rng.Chance(40));
  // The failure is already among the divergences. Leaving here also keeps v[0] to v[2] within
  // bounds.
  if (v.size() != plans.size()) return run.result();

  Game a = run.NewGame("game-a");
  run.Session("fresh install of " + Hex(v[0]->number), &a, *v[0]);
  run.Session("upgrade to " + Hex(v[1]->number), &a, *v[1]);
  run.Session("second upgrade to " + Hex(v[2]->number), &a, *v[2]);
  Game b = run.NewGame("game-b");
  run.Session("fresh install of the update " + Hex(v[2]->number), &b, *v[2]);
  if (rng.Chance(50)) {
    // This game misses the middle version, so its changed items are worked out directly between
    // the first and the third.
    Game c = run.NewGame("game-c");
    run.Session("fresh install of " + Hex(v[0]->number) + " (for a skip)", &c, *v[0]);
    run.Session("upgrade from " + Hex(v[0]->number) + " straight to " + Hex(v[2]->number), &c, *v[2]);
  }
  return run.result();
}

namespace {

// When a kill lands: a delay after the start, or after a file appears (or grows past the size
// it had at the start).
struct KillPoint {
  // Empty means that the delay counts from the start of the engine.
  std::string file;
  bool grows = false;     // its size passes the one at the start
  bool replaced = false;  // another file takes its name (a rename over it)
  uint64_t delay_us = 0;
  std::string Describe() const {
    std::string what = std::to_string(delay_us) + " us after ";
    if (file.empty()) return what + "the start";
    return what + fs::path(file).filename().string() +
           (grows      ? " grew"
            : replaced ? " was replaced"
                       : " appeared");
  }
};

// Runs the engine and kills it at the point; true when SIGKILL ended it.
bool KillAt(const std::vector<std::string>& args, const std::string& output, const KillPoint& point) {
  struct stat st {};
  const bool there = !point.file.empty() && ::stat(point.file.c_str(), &st) == 0;
  // With no file at the start this is -1, and the growth test below raises it to 0: a file that
  // appears empty does not count as grown until it holds a byte.
  const off_t start_size = there ? st.st_size : -1;
  // A rename over the file brings another inode under the same name, which is how a replacement is
  // noticed even if the size is equal.
  const ino_t start_inode = there ? st.st_ino : 0;
  if (there && !point.grows && !point.replaced) return false;  // already there: no moment to catch
  if (!there && point.replaced) return false;
  pid_t pid = Start(args, output);
  if (pid <= 0) return false;
  if (!point.file.empty()) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    int status = 0;
    for (;;) {
      // This waitpid has already reaped the child, so neither kill nor Wait may follow for this
      // pid.
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // ended before the moment
      if (::stat(point.file.c_str(), &st) == 0 &&
          (!point.grows || st.st_size > std::max<off_t>(start_size, 0)) &&
          (!point.replaced || st.st_ino != start_inode))
        break;
      // After 30 seconds without the awaited moment the engine is killed all the same.
      if (Clock::now() > end) break;
      std::this_thread::yield();
    }
  }
  std::this_thread::sleep_for(std::chrono::microseconds(point.delay_us));
  ::kill(pid, SIGKILL);
  // The child has not been reaped until here, so its pid cannot belong to another process even if
  // it ended during the delay. In that case Wait gives its own exit status instead of 137, and the
  // kill does not count.
  return Wait(pid) == 128 + SIGKILL;
}

}  // namespace

SeedResult RunKillSeed(const Setup& setup, uint64_t seed) {
  SeedRun run(setup, seed, "kill");
  Rng& rng = run.rng();
  const uint64_t threshold = rng.Range(16384, 32768);
  const uint64_t block = rng.Pick(std::vector<uint64_t>{1024, 2048, 4096});
  run.SetSigned(rng.Chance(15));
  if (rng.Chance(15)) run.ServeByWebServer();
  std::vector<Plan> plans = PlanVersions(rng, 1, rng.Range(40, 150), rng.Range(2, 10), threshold);
  run.result().made = Describe(plans, run, threshold, block);
  std::vector<const Version*> v = PublishAll(run, plans, threshold, block);
  if (v.size() != plans.size()) return run.result();

  // A reference run of both sessions gives their length, from which the kill delay is drawn.
  Game ref = run.NewGame("reference");
  auto t0 = Clock::now();
  run.Session("reference install of " + Hex(v[0]->number), &ref, *v[0]);
  auto install_time = Clock::now() - t0;
  t0 = Clock::now();
  run.Session("reference upgrade to " + Hex(v[1]->number), &ref, *v[1]);
  auto upgrade_time = Clock::now() - t0;

  const bool upgrade = rng.Chance(50);
  Game g = run.NewGame("killed");
  if (upgrade) run.Session("install of " + Hex(v[0]->number), &g, *v[0]);
  const Version& target = upgrade ? *v[1] : *v[0];
  const auto length =
      std::chrono::duration_cast<std::chrono::microseconds>(upgrade ? upgrade_time : install_time);
  const std::string step = std::string(upgrade ? "upgrade to " : "install of ") + Hex(target.number);
  const uint64_t data_before = SeedRun::DataLength(g);
  // Three seeds in ten want two or three kills. An attempt can miss, so four more than wanted are
  // allowed.
  const int wanted = rng.Chance(30) ? static_cast<int>(rng.Range(2, 3)) : 1;
  int landed = 0;
  std::string after_kills;
  for (int attempt = 0; landed < wanted && attempt < wanted + 4; ++attempt) {
    // The window is 1.3 times the reference time, halved on each further attempt up to three
    // times: 800000 us gives 1040000, 520000, 260000, then 130000. As it rests on a measured time,
    // the same seed can kill at another point in another run.
    const uint64_t top = static_cast<uint64_t>(length.count()) * 13 / 10 >> std::min(attempt, 3);
    KillPoint point;
    switch (rng.Below(10)) {
      case 0:
      case 1: point.delay_us = rng.Range(0, 3000); break;
      case 2:
      case 3:  // the moment a repository file appears
        // main.map is listed twice to double its chance. If the chosen file already exists, KillAt
        // returns without starting the engine and the attempt is spent.
        point.file =
            g.dir + "/" +
            rng.Pick(std::vector<std::string>{"main.map", "main.map", "main.mapdata", "main.dir",
                                              "server.dir", "main.mapmerge", "mapdata_already_encrypt.txt"});
        point.delay_us = rng.Range(0, 400);
        break;
      case 4:  // the first store, or (in an upgrade) a repository file replaced
        point.file = g.dir + "/" + rng.Pick(std::vector<std::string>{"main.mapdata", "main.map", "main.dir"});
        // main.mapdata is watched for growth, the other two for a replacement, which KillAt
        // refuses when the file is not there yet.
        point.grows = point.file.ends_with("main.mapdata");
        point.replaced = !point.grows;
        point.delay_us = rng.Range(0, 400);
        break;
      default: point.delay_us = rng.Range(0, std::max<uint64_t>(top, 1));
    }
    if (KillAt(run.EngineArgs(g, target), g.dir + ".out", point)) {
      ++landed;
      struct stat map {
      }, data{};
      bool has_map = ::stat((g.dir + "/main.map").c_str(), &map) == 0;
      bool has_data = ::stat((g.dir + "/main.mapdata").c_str(), &data) == 0;
      after_kills += " kill " + std::to_string(landed) + " " + point.Describe() + ": main.map " +
                     (has_map ? std::to_string(map.st_size) : std::string("absent")) + ", main.mapdata " +
                     (has_data ? std::to_string(data.st_size) : std::string("absent")) + ";";
    }
  }
  run.result().made += ";" + after_kills;
  if (landed == 0) return run.result();
  // Counts the seed, not the kills that landed, so it pairs with kills_correct, which is also 0 or
  // 1.
  run.result().kills = 1;
  // Divergences of the earlier sessions are in the list too; comparing counts shows whether the
  // check after the kills added any.
  const size_t diverged = run.result().divergences.size();
  const int status = Run(run.EngineArgs(g, target), g.dir + ".out");
  // data_before was taken ahead of the first kill, and the killed sessions may have added data of
  // their own, so exact appends are not demanded.
  run.Check(step + " after " + std::to_string(landed) + " kill(s)", &g, target, status, data_before, false);
  if (run.result().divergences.size() == diverged) {
    run.result().kills_correct = 1;
    // A data file shorter than before the kills counts as rebuilt. In a fresh install data_before
    // is 0, so this stays false.
    run.result().kills_rebuilt = SeedRun::DataLength(g) < data_before;
  }
  return run.result();
}

std::string PublishTree(const Setup& setup, const std::string& source, const std::string& folder,
                        uint32_t version, const std::string& previous) {
  std::vector<std::string> args = {setup.build_dir + "/tools/publish/brimvale-publish"};
  // An empty previous folder means a first version with fixed block settings. An update is given
  // none.
  if (previous.empty()) {
    args.insert(args.end(), {"build", source, folder, "--block-threshold", "20000", "--block-size", "4096"});
  } else {
    args.insert(args.end(), {"update", previous, source, folder});
  }
  args.insert(args.end(), {"--release", Hex(version), "--level", "1"});
  if (int rc = Run(args); rc != 0) return "brimvale-publish ended with " + std::to_string(rc);
  return "";
}

std::string InstallFrom(const Setup& setup, const std::string& folder, const std::string& game) {
  // A local object, so the server stays up until the engine has ended and the function returns.
  PatchServer server(folder);
  if (server.port() == 0) return "the patch server did not start";
  if (int rc = Run({setup.build_dir + "/tools/patch/brimvale-patch", "--dir", game, "--quiet", "--server",
                    "127.0.0.1:" + std::to_string(server.port())});
      rc != 0)
    return "brimvale-patch ended with " + std::to_string(rc);
  return "";
}

}  // namespace brimvale::testing::random_game
