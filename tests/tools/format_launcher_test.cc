// The publisher's releases as a launcher that does exactly what the repository formats say
// would read them: a model of the merge, the download walk and the group extraction taken
// step by step from the formats, with none of our engine's own choices (it writes the deleted
// placeholders it passes, links a new node only when the merge copies it for itself, follows
// the installed tree's links). Fresh installs, upgrades one version at a time and across
// versions, and an upgrade of an installation whose groups were still pending each end
// exactly at the source tree, with the installed tree linked as the published one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "support/temp_dir.h"
#include "tests/tools/repo_reader.h"
#include "tools/common/lzma_decoder.h"
#include "tools/publish/publisher.h"

namespace brimvale::testing {
namespace {

namespace pf = brimvale::patch;
using namespace pf::item_node;
using Files = std::map<std::string, std::string>;

constexpr size_t kDirFirstChild = pf::dir_node::kFirstChild;

uint8_t StateOf(const std::vector<uint8_t>& t, uint32_t o) { return t[o + kState] & pf::MY_STATE_MASK; }
uint32_t At32(const std::vector<uint8_t>& t, uint32_t o, size_t field) { return pf::Load32(&t[o + field]); }
bool IsDir(const std::vector<uint8_t>& t, uint32_t o) { return t[o] == pf::kKindDirectory; }
bool Deleted(const std::vector<uint8_t>& t, uint32_t o) { return t[o + kFlags] & pf::MY_FLAG_DELETED; }
size_t NodeLength(const std::vector<uint8_t>& t, uint32_t o) {
  const size_t name = o + (IsDir(t, o) ? pf::dir_node::kName : kName);
  return name + std::strlen(reinterpret_cast<const char*>(&t[name])) + 1 - o;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The walk of the formats: siblings from START, a directory's children before its next sibling
// (deleted directories too), vacant nodes skipped. VISIT gets (offset, path).
void Walk(const std::vector<uint8_t>& t, uint32_t start, const std::string& prefix,
          const std::function<void(uint32_t, const std::string&)>& visit) {
  for (uint32_t o = start; o != pf::kNone; o = At32(t, o, kNext)) {
    if (t[o] == pf::kKindVacant) continue;
    const bool dir = IsDir(t, o);
    std::string name(reinterpret_cast<const char*>(&t[o + (dir ? pf::dir_node::kName : kName)]));
    if (!dir) name += pf::extension_for_code(t[o]);
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    visit(o, path);
    if (dir) Walk(t, At32(t, o, kDirFirstChild), path, visit);
  }
}

// One installation as such a launcher keeps it: its tree, the data file's items by node, the
// real files by lower-case path.
struct Installation {
  std::vector<uint8_t> tree;
  uint32_t tree_size = 0;
  std::map<uint32_t, std::string> data;
  std::map<std::string, std::pair<std::string, std::string>> disk;  // lower path -> (path, bytes)
  std::string fault;
};

class FormatLauncher {
 public:
  explicit FormatLauncher(Installation* in) : in_(*in) {}

  // A fresh install: the published tree as the map, then the download walk.
  void Install(const RepoImage& server, bool groups = true) {
    in_ = Installation{server.tree, server.header.tree_size, {}, {}, ""};
    Download(server, groups);
  }

  // The version upgrade's merge of the server tree into the installed one, then the walk.
  void Upgrade(const RepoImage& server) {
    local_size_ = in_.tree_size;
    server_ = &server.tree;
    Walk(server.tree, 0, "", [&](uint32_t o, const std::string& path) { Merge(o, path); });
    in_.tree_size = server.header.tree_size;
    Download(server, true);
  }

 private:
  void Copy(uint32_t o) { std::memcpy(&in_.tree[o], &(*server_)[o], NodeLength(*server_, o)); }

  // A node behind the installed tree's end is linked from its predecessor in the server tree.
  void Link(uint32_t o) {
    const std::vector<uint8_t>& s = *server_;
    const uint32_t parent = At32(s, o, kParent);
    uint32_t scan = 0;
    if (parent != pf::kNone) {
      if (At32(s, parent, kDirFirstChild) == o) {
        pf::Store32(&in_.tree[parent + kDirFirstChild], o);
        return;
      }
      scan = At32(s, parent, kDirFirstChild);
    }
    for (; scan != pf::kNone; scan = At32(s, scan, kNext)) {
      if (At32(s, scan, kNext) == o) {
        pf::Store32(&in_.tree[scan + kNext], o);
        return;
      }
    }
  }

  void Merge(uint32_t o, const std::string& path) {
    const std::vector<uint8_t>& s = *server_;
    const bool is_new = o >= local_size_;
    if (IsDir(s, o)) {
      if (is_new) {
        Copy(o);
        Link(o);
      } else if (Deleted(s, o) != Deleted(in_.tree, o)) {
        in_.tree[o + kFlags] = s[o + kFlags];
      }
      return;
    }
    // The node at O as the installed tree has it, behind its end too (zeros, or a head the
    // merge of a member already copied there): the same revision is an unchanged item.
    if (!IsDir(in_.tree, o) && At32(s, o, kRevision) == At32(in_.tree, o, kRevision)) return;
    Copy(o);
    if (is_new) Link(o);
    if (StateOf(s, o) == pf::MY_STATE_LIST_MEMBER) {
      uint32_t head = At32(s, o, kLocation);
      for (int guard = 0; StateOf(s, head) == pf::MY_STATE_LIST_MEMBER && guard < 2000; ++guard)
        head = At32(s, head, kLocation);
      Copy(head);  // not linked: a new head must have come first in the walk
    }
    if (Deleted(s, o)) in_.disk.erase(Lower(path));
  }

  bool Real(uint32_t o) const {
    return in_.tree[o] == pf::kCodeNoExtension || (in_.tree[o + kState] & pf::MY_FLAG_EXTRACT);
  }

  void WriteItem(uint32_t o, const std::string& path, const std::string& bytes) {
    if (Real(o)) {
      in_.disk[Lower(path)] = {path, bytes};
      in_.tree[o + kState] = pf::MY_STATE_DONE;
    } else {
      in_.data[o] = bytes;
      in_.tree[o + kState] = pf::MY_STATE_MAPDATA;
    }
  }

  bool Unpack(const std::string& pack, uint32_t at, uint32_t packed, uint32_t size, bool raw,
              std::string* out) {
    if (uint64_t{at} + packed > pack.size()) return false;
    if (raw) {
      *out = pack.substr(at, packed);
      return true;
    }
    std::vector<uint8_t> decoded;
    if (!brimvale::tools::lzma_decode_raw(reinterpret_cast<const uint8_t*>(pack.data()) + at, packed, size,
                                          &decoded))
      return false;
    out->assign(decoded.begin(), decoded.end());
    return true;
  }

  // The download walk over the installed tree, by its own links.
  void Download(const RepoImage& server, bool groups) {
    std::map<uint32_t, std::string> paths;
    std::vector<uint32_t> fetch;
    Walk(in_.tree, in_.tree_size ? 0 : pf::kNone, "", [&](uint32_t o, const std::string& path) {
      paths[o] = path;
      if (IsDir(in_.tree, o)) return;
      const uint8_t state = StateOf(in_.tree, o);
      if (Deleted(in_.tree, o)) {
        if (state != pf::MY_STATE_LIST_FIRST) return;
        if (At32(in_.tree, o, kPacked) <= pf::kGroupHeaderSize) {
          in_.tree[o + kState] = pf::MY_STATE_DONE;
          return;
        }
      }
      if (state == pf::MY_STATE_MAPDATA || state == pf::MY_STATE_DONE || state == pf::MY_STATE_LIST_MEMBER)
        return;
      if (!(in_.tree[o + kState] & (pf::MY_FLAG_REQUIRED | pf::MY_FLAG_EXTRACT))) return;
      if (state == pf::MY_STATE_LIST_FIRST && !groups) return;
      fetch.push_back(o);
    });
    for (uint32_t o : fetch) {
      const uint32_t location = At32(in_.tree, o, kLocation), packed = At32(in_.tree, o, kPacked);
      const uint32_t size = At32(in_.tree, o, kSize);
      const bool raw = pf::code_is_raw(in_.tree[o]);
      if (StateOf(in_.tree, o) == pf::MY_STATE_NEED) {
        std::string bytes;
        if (!Unpack(server.pack, location, packed, size, raw, &bytes)) return Fail("item " + paths[o]);
        WriteItem(o, paths[o], bytes);
        continue;
      }
      // A group: the head's content, then each chained member's, by the installed links.
      if (packed < pf::kGroupHeaderSize || uint64_t{location} + packed > server.pack.size())
        return Fail("blob of " + paths[o]);
      const auto* header = reinterpret_cast<const uint8_t*>(server.pack.data()) + location;
      std::string payload;
      if (!Unpack(server.pack, location + 8, packed - 8, pf::Load32(header), raw, &payload))
        return Fail("payload of " + paths[o]);
      size_t at = 0;
      auto take = [&](uint32_t m) {
        const uint32_t n = At32(in_.tree, m, kSize);
        if (at + n > payload.size()) return false;
        if (n == 0) {
          if (m == o && StateOf(in_.tree, m) != pf::MY_STATE_MAPDATA)
            in_.tree[m + kState] = pf::MY_STATE_DONE;
          return true;
        }
        WriteItem(m, paths.count(m) ? paths[m] : "?", payload.substr(at, n));
        at += n;
        return true;
      };
      if (!take(o)) return Fail("head of " + paths[o]);
      int count = 1;
      for (uint32_t m = pf::Load32(header + 4); m != pf::kNone; ++count) {
        if (m >= in_.tree_size || count > 1024) return Fail("chain of " + paths[o]);
        const uint32_t next = At32(in_.tree, m, kPacked);  // read before the write sets its state
        if (!take(m)) return Fail("member of " + paths[o]);
        m = next;
      }
    }
  }

  void Fail(const std::string& what) {
    if (in_.fault.empty()) in_.fault = what;
  }

  Installation& in_;
  uint32_t local_size_ = 0;
  const std::vector<uint8_t>* server_ = nullptr;
};

// Every way the installation differs from the source tree and the published tree's links.
std::string Differences(const Installation& in, const RepoImage& server, const Files& source) {
  std::string out = in.fault.empty() ? "" : "fault: " + in.fault + "\n";
  std::set<std::string> live_real, seen;
  std::set<uint32_t> deleted_dirs;
  Walk(in.tree, in.tree_size ? 0 : pf::kNone, "", [&](uint32_t o, const std::string& path) {
    const uint32_t parent = At32(in.tree, o, kParent);
    const bool deleted = Deleted(in.tree, o) || deleted_dirs.count(parent);
    if (IsDir(in.tree, o)) {
      if (deleted) deleted_dirs.insert(o);
      return;
    }
    if (deleted) return;
    seen.insert(path);
    auto src = source.find(path);
    if (src == source.end()) {
      out += "live item not in the source: " + path + "\n";
      return;
    }
    const bool real = in.tree[o] == pf::kCodeNoExtension || (server.tree[o + kState] & pf::MY_FLAG_EXTRACT);
    const uint8_t state = StateOf(in.tree, o);
    if (real) {
      live_real.insert(Lower(path));
      auto f = in.disk.find(Lower(path));
      if (src->second.empty() ? (f != in.disk.end() && !f->second.second.empty())
                              : (f == in.disk.end() || f->second.second != src->second))
        out += "real file differs: " + path + "\n";
    } else if (!src->second.empty() &&
               (state != pf::MY_STATE_MAPDATA || !in.data.count(o) || in.data.at(o) != src->second)) {
      out += "data-file item differs: " + path + "\n";
    }
  });
  for (const auto& [path, content] : source)
    if (!seen.count(path)) out += "source file not reached by the walk: " + path + "\n";
  for (const auto& [lower, file] : in.disk)
    if (!live_real.count(lower)) out += "real file no live item names: " + file.first + "\n";
  // The installed tree is the published one, but for what a session sets.
  for (const NodeInfo& n : server.nodes) {
    const size_t length = NodeLength(server.tree, n.offset);
    for (size_t i = 0; i < length; ++i) {
      const bool session_field = !n.is_dir && (i == kState || (i >= kLocation && i < kPacked + 4));
      if (!session_field && in.tree[n.offset + i] != server.tree[n.offset + i]) {
        out +=
            "installed node differs from the published one: " + n.path + " byte " + std::to_string(i) + "\n";
        break;
      }
    }
  }
  return out;
}

// Folders of small files, compressed and raw, with real files among them, at the top too.
Files Version1() {
  Files t;
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 12; ++i)
      t["d" + std::to_string(d) + "/f" + std::to_string(i) + ".txt"] =
          "text " + std::to_string(d * 100 + i) + std::string(50 + i, 'a' + d);
    for (int i = 0; i < 6; ++i)
      t["d" + std::to_string(d) + "/real" + std::to_string(i)] = "real " + std::to_string(d * 10 + i);
    for (int i = 0; i < 4; ++i)
      t["d" + std::to_string(d) + "/p" + std::to_string(i) + ".png"] =
          std::string(30, static_cast<char>(0x80 + i));
  }
  for (int i = 0; i < 5; ++i) t["top" + std::to_string(i)] = "top " + std::to_string(i);
  t["Brimvale.exe"] = "MZ game";
  // Too large for a group, each alone, before a small file that stays as it is.
  t["solo/a1.txt"] = std::string(70000, 'x');
  t["solo/a2.txt"] = std::string(70000, 'y');
  t["solo/zz.txt"] = "stays";
  return t;
}

// First files, real files and pictures changed, files removed and added.
Files Version2() {
  Files t = Version1();
  t["d0/f0.txt"] = "first changed";
  t["d0/real0"] = "first real changed";
  t["d0/p0.png"] = std::string(33, '\x90');
  t["d1/real3"] = "a real member changed";
  t.erase("d1/real4");
  t.erase("d2/f0.txt");
  t["d2/new.txt"] = "new";
  t["top0"] = "node 0 changed";
  t["top2"] = "a top member changed";
  t["newdir/a.txt"] = "a";
  t["newdir/b"] = "b";
  // Small now: a group of nodes that were alone, whose folder's last node is unchanged.
  t["solo/a1.txt"] = "small 1";
  t["solo/a2.txt"] = "small 2";
  return t;
}

// Every file of one folder's groups changed (they are given up), more of the same.
Files Version3() {
  Files t = Version2();
  for (int i = 0; i < 12; ++i) t["d1/f" + std::to_string(i) + ".txt"] = "all changed " + std::to_string(i);
  t["d0/f0.txt"] = "first changed again";
  t["d1/real4"] = "back";
  t["newdir/a.txt"] = "a2";
  t.erase("d2/real0");
  return t;
}

class FormatLauncherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::vector<Files> versions = {Version1(), Version2(), Version3()};
    for (size_t k = 0; k < versions.size(); ++k) {
      for (const auto& [path, content] : versions[k])
        dir_->Write("src" + std::to_string(k) + "/" + path, content);
      tools::PublishOptions options;
      options.version = 0x00010001 + static_cast<uint32_t>(k);
      options.jobs = 2;
      options.level = 1;
      tools::PublishSummary summary;
      std::string error;
      const std::string src = dir_->file("src" + std::to_string(k)),
                        out = dir_->file("out" + std::to_string(k));
      const bool ok = k == 0 ? tools::publish_build(src, out, options, &summary, &error)
                             : tools::publish_update(dir_->file("out" + std::to_string(k - 1)), src, out,
                                                     options, &summary, &error);
      ASSERT_TRUE(ok) << error;
      ASSERT_TRUE(images_[k].Load(out)) << images_[k].error;
      sources_[k] = versions[k];
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  static TempDir* dir_;
  static RepoImage images_[3];
  static Files sources_[3];
};

TempDir* FormatLauncherTest::dir_ = nullptr;
RepoImage FormatLauncherTest::images_[3];
Files FormatLauncherTest::sources_[3];

TEST_F(FormatLauncherTest, FreshInstallsOfEveryVersion) {
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    Installation in;
    FormatLauncher(&in).Install(images_[k]);
    EXPECT_EQ(Differences(in, images_[k], sources_[k]), "");
  }
}

TEST_F(FormatLauncherTest, UpgradesOneVersionAtATimeAndAcrossOne) {
  Installation in;
  FormatLauncher launcher(&in);
  launcher.Install(images_[0]);
  for (int k = 1; k < 3; ++k) {
    SCOPED_TRACE(k);
    launcher.Upgrade(images_[k]);
    EXPECT_EQ(Differences(in, images_[k], sources_[k]), "");
  }
  Installation skipping;
  FormatLauncher(&skipping).Install(images_[0]);
  FormatLauncher(&skipping).Upgrade(images_[2]);
  EXPECT_EQ(Differences(skipping, images_[2], sources_[2]), "");
}

// An installation of version 1 that fetched its single items but none of its groups.
TEST_F(FormatLauncherTest, AnUpgradeCompletesGroupsThatWereStillPending) {
  for (int k = 1; k < 3; ++k) {
    SCOPED_TRACE(k);
    Installation in;
    FormatLauncher launcher(&in);
    launcher.Install(images_[0], /*groups=*/false);
    launcher.Upgrade(images_[k]);
    EXPECT_EQ(Differences(in, images_[k], sources_[k]), "");
  }
}

}  // namespace
}  // namespace brimvale::testing
