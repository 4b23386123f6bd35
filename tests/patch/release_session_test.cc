// Signed releases in real sessions: the publisher's folders signed with Debian's minisign,
// served by the real patch server, installed with a release key; then servers that hand out
// tampered bytes (a pack, a packblock, main.dir or the manifest), a replayed older release, a
// manifest of another version and an expired one, each refused with 39 and nothing wrong
// marked done; and verify and repair of an installed game.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bootstrap/minisign_fixture.h"
#include "core/patch_log.h"
#include "patch/engine_state.h"
#include "patch/fault_proxy.h"
#include "patch/format.h"
#include "patch/hosts.h"
#include "patch/release_check.h"
#include "patch/release_manifest.h"
#include "patch/session.h"
#include "patch/session_support.h"
#include "patch/verify.h"
#include "support/temp_dir.h"
#include "tests/tools/repo_reader.h"
#include "patch/streams.h"

namespace brimvale::patch {
namespace {

namespace fs = std::filesystem;
using testing::MinisignKey;
using testing::Patchd;
using testing::TempDir;
using testing::Tree;

constexpr uint32_t kV1 = 0x06020009;  // data file scrambled
// One above kV1, so pub2 is an upgrade of pub1, and pub1 offered after pub2 is a rollback.
constexpr uint32_t kV2 = 0x0602000a;

Tree Tree1() {
  return {
      {"Brimvale.exe", testing::Content(3000, 1)},      {"bin/tool.dll", testing::Content(2000, 7)},
      {"data/a.txt", testing::Content(700, 2)},         {"data/b.txt", testing::Content(900, 3)},
      {"data/tex.png", testing::Content(150000, 4)},     // raw in the pack, fetched alone
      {"data/big.assets", testing::Content(300000, 5)},  // block file of 65,536-byte blocks
  };
}
Tree Tree2() {
  Tree t = Tree1();
  t["data/b.txt"] = testing::Content(910, 8);  // a group's member
  return t;
}

// Eight padded digits, so kV1 becomes "0x06020009"; with the terminator that takes 11 of the 16
// bytes.
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// The published and signed folders, made once for the whole suite.
struct Releases {
  Releases() {
    const std::string root = dir.path().string();
    testing::WriteTree(root + "/src1", Tree1());
    testing::WriteTree(root + "/src2", Tree2());
    if (!key.ok() || !other.ok()) {
      failure = "minisign -G failed";
    } else if (!testing::PublishBuild(root + "/src1", root + "/pub1", Hex(kV1)) ||
               !testing::PublishUpdate(root + "/pub1", root + "/src2", root + "/pub2", Hex(kV2))) {
      failure = "publishing failed";
    } else if (!Sign("pub1") || !Sign("pub2")) {
      failure = "minisign -S failed";
    }
    ok = failure.empty();
  }
  bool Sign(const std::string& folder, const MinisignKey* signer = nullptr) {
    return (signer ? *signer : key)
        .Sign(dir.file(folder + "/main.release"), dir.file(folder + "/main.release.minisig"));
  }
  // A copy of a published folder to tamper with.
  std::string Copy(const std::string& from, const std::string& to) {
    fs::remove_all(dir.file(to));
    fs::copy(dir.file(from), dir.file(to), fs::copy_options::recursive);
    return dir.file(to);
  }

  // Must stay declared before the keys, whose initializers take their paths from it.
  TempDir dir;
  MinisignKey key{dir.file("release")};
  MinisignKey other{dir.file("other")};
  bool ok = false;
  std::string failure;
};
// Made once for the whole run; removed when the test program ends.
std::unique_ptr<Releases> g_releases;

// XOR keeps the file's length and always changes the byte as long as mask is not zero. An offset
// past the end fails the test and leaves the file as it was.
void FlipByte(const std::string& path, uint64_t at, uint8_t mask = 0x20) {
  std::string bytes = testing::ReadAll(path);
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(bytes[at] ^ mask);
  testing::WriteAll(path, bytes);
}

// The engine's decoding of a raw LZMA stream; false when it fails.
bool EngineDecodes(const std::vector<uint8_t>& stream, uint32_t size, std::vector<uint8_t>* out) {
  FileReader reader = make_file_reader(stream.data(), nullptr, stream.size());
  BufOutput chunks;
  if (open_buf_output(&chunks) != 0 || decode_stream(&reader, &chunks, size) != 0 || chunks.total != size)
    return false;
  out->resize(size);
  gather_chunks(&chunks, out->data());
  return true;
}

// A byte of the LZMA stream at [at, at + packed) whose flip still decodes to size bytes, but
// other ones: what a server that changes content (not one that breaks it) hands out.
uint64_t DecodableFlip(const std::string& file, uint32_t at, uint32_t packed, uint32_t size) {
  const std::string bytes = testing::ReadAll(file);
  const auto* stream = reinterpret_cast<const uint8_t*>(bytes.data() + at);
  // The undamaged stream is decoded first, to have something to compare each attempt with.
  std::vector<uint8_t> copy(stream, stream + packed), original, decoded;
  EXPECT_TRUE(EngineDecodes(copy, size, &original));
  for (uint32_t i = 16; i < packed; ++i) {
    // One bit is flipped at a time and put back if the stream breaks or decodes to the same bytes,
    // so the copy differs from the original in a single place. The returned offset counts from the
    // start of the file, and the caller has to flip it with the same mask, 0x01, for the result to
    // hold.
    copy[i] ^= 0x01;
    if (EngineDecodes(copy, size, &decoded) && decoded != original) return at + i;
    copy[i] ^= 0x01;
  }
  ADD_FAILURE() << "no decodable flip";
  return at;
}

class ReleaseSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_releases) g_releases = std::make_unique<Releases>();
  }
  void SetUp() override {
    ASSERT_TRUE(g_releases->ok) << g_releases->failure;
    reset_patch_log_for_testing();
    reset_engine_state();
    set_release_key(g_releases->key.PublicLine());
  }
  void TearDown() override {
    set_host_table(HostTable{});
    destroy_patch_log();
  }

  // Serves the folder with a server of its own (tampered folders share their version, so a
  // reload could not be told from the old one) and runs one session.
  int SessionAgainst(const std::string& folder) {
    server_.reset();
    server_ = std::make_unique<Patchd>(folder);
    EXPECT_NE(server_->port(), 0);
    return SessionOn(server_->port());
  }
  int Session(const std::string& pub) { return SessionAgainst(g_releases->dir.file(pub)); }
  // The same through a proxy that can cut a reply.
  int SessionThrough(testing::FaultProxy* proxy) { return SessionOn(proxy->port()); }
  int SessionOn(uint16_t port) {
    testing::UseOneHost(port);
    create_patch_log();
    SessionParams params;
    return patch_thread(&params);
  }

  std::string Log() const { return testing::ReadAll(game_.file("launcher.log")); }

  // What the installation holds measured against a release: findings other than "not
  // installed" would be wrong content marked done.
  std::vector<std::string> WrongDone(const std::string& pub) {
    ReleaseManifest manifest;
    std::string error;
    EXPECT_TRUE(parse_release_manifest(testing::ReadAll(g_releases->dir.file(pub + "/main.release")),
                                       &manifest, &error));
    VerifyReport report;
    std::vector<std::string> wrong;
    if (verify_installation(&manifest, &report, nullptr) != 0) return wrong;  // nothing installed
    for (const VerifyFinding& f : report.findings) {
      if (f.what.rfind("not installed", 0) != 0) wrong.push_back(f.path + ": " + f.what);
    }
    return wrong;
  }

  // Has to come before chdir_, which takes its path; members are destroyed in reverse, so chdir_
  // and the server go before the folder does.
  TempDir game_;
  testing::ScopedChdir chdir_{game_.path()};
  std::unique_ptr<Patchd> server_;
};

TEST_F(ReleaseSessionTest, SignedReleasesInstallAndUpgradeAndAreKept) {
  ASSERT_EQ(Session("pub1"), 0) << Log();
  EXPECT_EQ(testing::VerifyInstall(game_.dir(), Tree1()), "");
  EXPECT_EQ(testing::ReadAll("main.release"), testing::ReadAll(g_releases->dir.file("pub1/main.release")));
  EXPECT_NE(Log().find("release 0x06020009 verified"), std::string::npos) << Log();

  ASSERT_EQ(Session("pub2"), 0) << Log();
  EXPECT_EQ(testing::VerifyInstall(game_.dir(), Tree2()), "");
  EXPECT_EQ(testing::ReadAll("main.release"), testing::ReadAll(g_releases->dir.file("pub2/main.release")));
  EXPECT_EQ(testing::Run({testing::PatchBinary(), "--dir", game_.dir(), "--verify", "--quiet",
                          "--release-key", g_releases->key.PublicLine()}),
            0);
  // A session at the installed version checks the kept release and fetches nothing.
  ASSERT_EQ(Session("pub2"), 0) << Log();
}

// A release made by an update keeps the old nodes of changed files, deleted, in their groups'
// chains: a fresh install passes them over and checks and installs live items only.
TEST_F(ReleaseSessionTest, AFreshInstallOfAnUpdatedReleaseInstallsAndVerifies) {
  ASSERT_EQ(Session("pub2"), 0) << Log();
  EXPECT_EQ(testing::VerifyInstall(game_.dir(), Tree2()), "");
  EXPECT_EQ(WrongDone("pub2"), std::vector<std::string>{});
  EXPECT_EQ(testing::Run({testing::PatchBinary(), "--dir", game_.dir(), "--verify", "--quiet",
                          "--release-key", g_releases->key.PublicLine()}),
            0);
}

TEST_F(ReleaseSessionTest, TamperedOrUnsignedServersAreRefusedWith39AndNothingWrongIsDone) {
  testing::RepoImage image;
  ASSERT_TRUE(image.Load(g_releases->dir.file("pub1"))) << image.error;
  const uint32_t tex = image.items.at("data/tex.png");
  const uint32_t big = image.items.at("data/big.assets");
  const uint8_t* block = image.block(image.u32(big, item_node::kLocation) + 1);
  const std::string pub = g_releases->dir.file("pub1");

  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> tamper;
    const char* log;
  };
  const Case cases[] = {
      {"a byte of the pack",
       [&](const std::string& f) { FlipByte(f + "/main.pack", image.u32(tex, item_node::kLocation) + 1000); },
       "release check fail, item hash: data\\tex.png"},
      {"a byte of the packblock",
       [&](const std::string& f) {
         FlipByte(f + "/main.packblock",
                  DecodableFlip(pub + "/main.packblock", Load32(block + block_entry::kPackOffset),
                                Load32(block + block_entry::kPackedSize), Load32(block + block_entry::kSize)),
                  0x01);
       },
       "release check fail, block hash: data\\big.assets block 1"},
      {"main.dir with its checksum made good again",
       [&](const std::string& f) {
         std::string dir = testing::ReadAll(f + "/main.dir");
         auto* bytes = reinterpret_cast<uint8_t*>(dir.data());
         bytes[40] ^= 1;  // reserved header bytes: a valid directory file, another one
         Store32(bytes + 32, dir_image_checksum(bytes, dir.size()));
         testing::WriteAll(f + "/main.dir", dir);
       },
       "release check fail, directory-file hash: main.dir differs from the signed release"},
      {"a byte of the manifest", [&](const std::string& f) { FlipByte(f + "/main.release", 200); },
       "release check fail, signature: bad signature"},
      {"signed with another key",
       [&](const std::string& f) {
         ASSERT_TRUE(g_releases->other.Sign(f + "/main.release", f + "/main.release.minisig"));
       },
       "release check fail, signature: signed with another key"},
      {"no signature", [&](const std::string& f) { fs::remove(f + "/main.release.minisig"); },
       "release check fail, signature: the server offers no signed release"},
      {"the manifest of another version",
       [&](const std::string& f) {
         fs::copy_file(g_releases->dir.file("pub2/main.release"), f + "/main.release",
                       fs::copy_options::overwrite_existing);
         fs::copy_file(g_releases->dir.file("pub2/main.release.minisig"), f + "/main.release.minisig",
                       fs::copy_options::overwrite_existing);
       },
       "release check fail, version: the manifest names 0x0602000a, the directory file 0x06020009"},
      {"an expired manifest",
       [&](const std::string& f) {
         ReleaseManifest m;
         std::string error;
         ASSERT_TRUE(parse_release_manifest(testing::ReadAll(f + "/main.release"), &m, &error)) << error;
         m.expires = 1000000000;
         testing::WriteAll(f + "/main.release", write_release_manifest(m));
         ASSERT_TRUE(g_releases->key.Sign(f + "/main.release", f + "/main.release.minisig"));
       },
       "release check fail, expired: expired at 1000000000"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"main.dir", "main.map", "main.mapdata", "main.release", "main.release.minisig"})
      fs::remove(name);
    fs::remove_all("data");
    fs::remove("Brimvale.exe");
    const std::string folder = g_releases->Copy("pub1", "tampered" + std::to_string(n++));
    c.tamper(folder);
    EXPECT_EQ(SessionAgainst(folder), kResultRelease) << Log();
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    EXPECT_EQ(WrongDone("pub1"), std::vector<std::string>{});
    // The honest server afterwards: the next session completes the same installation.
    ASSERT_EQ(Session("pub1"), 0) << Log();
    EXPECT_EQ(testing::VerifyInstall(game_.dir(), Tree1()), "");
  }
}

// The server hands out the same changed byte both times, so the second fetch fails too and the
// session ends with the release result. The log has to show the retry before the final refusal.
TEST_F(ReleaseSessionTest, AContentMismatchIsFetchedOnceMoreBeforeTheSessionEnds) {
  const std::string folder = g_releases->Copy("pub1", "tampered-pack");
  testing::RepoImage image;
  ASSERT_TRUE(image.Load(folder));
  // The item is raw in the pack, so location + 5 is its sixth content byte.
  FlipByte(folder + "/main.pack", image.u32(image.items.at("data/tex.png"), item_node::kLocation) + 5);
  ASSERT_EQ(SessionAgainst(folder), kResultRelease);
  const std::string log = Log();
  const size_t first = log.find("release check, item hash: data\\tex.png, fetching it once more");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_GT(log.find("release check fail, item hash: data\\tex.png"), first) << log;
}

// Content that does not decode is a content failure like a mismatch: fetched once more,
// then 39.
TEST_F(ReleaseSessionTest, ContentThatDoesNotDecodeIsFetchedOnceMoreThenRefusedWith39) {
  const std::string folder = g_releases->Copy("pub1", "undecodable-pack");
  testing::RepoImage image;
  ASSERT_TRUE(image.Load(folder));
  uint32_t head = image.items.at("data/a.txt");
  for (int i = 0; i < 1024 && image.state(head) == MY_STATE_LIST_MEMBER; ++i)
    head = image.u32(head, item_node::kLocation);
  ASSERT_EQ(image.state(head), MY_STATE_LIST_FIRST);
  ASSERT_FALSE(code_is_raw(image.node(head)[item_node::kKind]));
  // An LZMA stream starts with a zero byte.
  FlipByte(folder + "/main.pack", image.u32(head, item_node::kLocation) + kGroupHeaderSize, 0x80);
  ASSERT_EQ(SessionAgainst(folder), kResultRelease);
  const std::string log = Log();
  const size_t first = log.find("does not decode, fetching it once more");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("release check fail, item hash:", first), std::string::npos) << log;
  EXPECT_TRUE(WrongDone("pub1").empty());
}

TEST_F(ReleaseSessionTest, AByteFlippedOnTheWireOnceIsFetchedAgainAndTheSessionSucceeds) {
  // The server's reply, not its folder, is wrong, and only the first time: the second fetch
  // brings the right bytes and nothing of the wrong ones stays.
  server_ = std::make_unique<Patchd>(g_releases->dir.file("pub1"));
  testing::FaultProxy proxy(server_->port());
  proxy.flip_command = static_cast<int>(CMD_READ_PACK);  // data/tex.png, stored raw and fetched alone
  proxy.flip_at = 1000;
  ASSERT_EQ(SessionThrough(&proxy), 0) << Log();
  EXPECT_EQ(proxy.flips(), 1);
  EXPECT_NE(Log().find("release check, item hash: data\\tex.png, fetching it once more"), std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("release check fail"), std::string::npos) << Log();
  EXPECT_EQ(testing::VerifyInstall(game_.dir(), Tree1()), "");
}

TEST_F(ReleaseSessionTest, AReplayedOlderReleaseIsRefusedEvenAfterAFreshDirectoryFile) {
  ASSERT_EQ(Session("pub2"), 0) << Log();
  // The repository is gone (a player's clean-up), the kept release stays: the server's older
  // signed release must not come back.
  for (const char* name : {"main.dir", "main.map", "main.mapdata"}) fs::remove(name);
  EXPECT_EQ(Session("pub1"), kResultRelease) << Log();
  EXPECT_NE(Log().find("release check fail, rollback: 0x06020009 is older than the verified 0x0602000a"),
            std::string::npos)
      << Log();
  // The directory file was opened while its release was checked: nothing of it stays.
  for (const char* name : {"main.dir", "main.map", "main.mapdata"}) EXPECT_FALSE(fs::exists(name)) << name;
  EXPECT_EQ(testing::ReadAll("main.release"), testing::ReadAll(g_releases->dir.file("pub2/main.release")));
}

TEST_F(ReleaseSessionTest, AReleaseReplyCutWhileTheDirectoryFileIsOpenedIsFetchedAgain) {
  // The release is fetched while another thread opens the directory file; the connection is
  // made again only after that, and the session goes on.
  server_ = std::make_unique<Patchd>(g_releases->dir.file("pub1"));
  for (uint32_t cut_after : {4u, 1000u}) {
    SCOPED_TRACE(cut_after);
    for (const char* name : {"main.dir", "main.map", "main.mapdata", "main.release", "main.release.minisig"})
      fs::remove(name);
    testing::FaultProxy proxy(server_->port());
    proxy.cut_command = static_cast<int>(CMD_GET_RELEASE);
    proxy.cut_after = cut_after;
    ASSERT_EQ(SessionThrough(&proxy), 0) << Log();
    EXPECT_EQ(proxy.cuts(), 1);
    EXPECT_EQ(testing::VerifyInstall(game_.dir(), Tree1()), "");
    EXPECT_EQ(testing::ReadAll("main.release"), testing::ReadAll(g_releases->dir.file("pub1/main.release")));
    destroy_patch_log();
  }
}

TEST_F(ReleaseSessionTest, AKeptReleaseThatDoesNotReadPastItsHeaderFailsTheSessionThatFetches) {
  // A session at the installed version reads only the kept release's header; its records are
  // read when something is to be fetched. A signed one that does not read then lists nothing:
  // the fetched item is refused, never taken unchecked, and the kept release is dropped.
  ASSERT_EQ(Session("pub1"), 0) << Log();
  std::string text = testing::ReadAll(game_.file("main.release"));
  text.insert(text.rfind("end "), "unknown 1\n");
  testing::WriteAll(game_.file("main.release"), text);
  ASSERT_TRUE(g_releases->key.Sign(game_.file("main.release"), game_.file("main.release.minisig")));
  ASSERT_EQ(Session("pub1"), 0) << Log();  // nothing to fetch: the header is all it needs

  fs::remove(game_.file("bin/tool.dll"));
  request_repair_on_next_session();
  EXPECT_EQ(Session("pub1"), kResultRelease) << Log();
  EXPECT_NE(Log().find("release check fail, manifest: the kept release, line "), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists(game_.file("bin/tool.dll")));
  // That kept release is gone: the next session checks the server's and completes the repair.
  ASSERT_EQ(Session("pub1"), 0) << Log();
  EXPECT_EQ(testing::VerifyInstall(game_.dir(), Tree1()), "");
  EXPECT_EQ(testing::ReadAll(game_.file("main.release")),
            testing::ReadAll(g_releases->dir.file("pub1/main.release")));
}

TEST_F(ReleaseSessionTest, AReleaseThatCannotBeKeptFailsTheSessionAndIsKeptByTheNextOne) {
  // The release is kept while the download runs; a folder in the way of its temporary file
  // makes that fail, which the session reports when it ends.
  fs::create_directory("main.release.minisig.tmp");
  EXPECT_EQ(Session("pub1"), kResultWriteFile) << Log();
  EXPECT_NE(Log().find("keeping the verified release failed"), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists("main.release"));
  EXPECT_EQ(WrongDone("pub1"), std::vector<std::string>{});

  fs::remove("main.release.minisig.tmp");
  ASSERT_EQ(Session("pub1"), 0) << Log();
  EXPECT_EQ(testing::VerifyInstall(game_.dir(), Tree1()), "");
  EXPECT_EQ(testing::ReadAll("main.release"), testing::ReadAll(g_releases->dir.file("pub1/main.release")));
}

TEST_F(ReleaseSessionTest, WithoutAKeyAnUnsignedFolderInstallsAsBefore) {
  set_release_key("");
  const std::string folder = g_releases->Copy("pub1", "unsigned");
  fs::remove(folder + "/main.release");
  fs::remove(folder + "/main.release.minisig");
  ASSERT_EQ(SessionAgainst(folder), 0) << Log();
  EXPECT_EQ(testing::VerifyInstall(game_.dir(), Tree1()), "");
  // The session succeeded with nothing signed on offer, so there is no manifest to keep.
  EXPECT_FALSE(fs::exists("main.release"));
}

TEST_F(ReleaseSessionTest, VerifyFindsEveryDamageAndRepairHealsIt) {
  ASSERT_EQ(Session("pub1"), 0) << Log();
  ReleaseManifest kept;
  ASSERT_TRUE(load_kept_release(g_releases->key.PublicLine(), &kept));
  for (const ReleaseManifest* manifest :
       {static_cast<const ReleaseManifest*>(&kept), static_cast<const ReleaseManifest*>(nullptr)}) {
    SCOPED_TRACE(manifest ? "against the release" : "against the checksums");
    VerifyReport report;
    ASSERT_EQ(verify_installation(manifest, &report, nullptr), kResultSuccess);
    EXPECT_EQ(report.findings.size(), 0u);
    EXPECT_EQ(report.good, 6u) << report.unchecked << " unchecked of " << report.items;
    EXPECT_EQ(report.with_manifest, manifest != nullptr);
  }

  // A byte in a real file, in the data file, in a block file, and a deleted file.
  FlipByte(game_.file("Brimvale.exe"), 100);
  FlipByte(game_.file("data/big.assets"), 70000);  // block 1
  fs::remove(game_.file("bin/tool.dll"));
  {
    // a.txt lives in the data file: find it through the map.
    PatchClient client;
    ASSERT_EQ(client_open_with_map(&client), kResultSuccess);
    WalkContext walk;
    walk.client = &client;
    walk.recursive = true;
    uint32_t location = kNone;
    walk.callback = [&](PatchClient* c, const char* name, uint32_t offset) {
      if (std::string(name) == "data\\a.txt") location = Load32(node_at(c, offset) + item_node::kLocation);
      return 0;
    };
    ASSERT_EQ(walk_tree(&walk, nullptr, kNone), 0);
    client_close(&client);
    ASSERT_NE(location, kNone);
    FlipByte(game_.file("main.mapdata"), location + 10);
  }
  for (const ReleaseManifest* manifest :
       {static_cast<const ReleaseManifest*>(&kept), static_cast<const ReleaseManifest*>(nullptr)}) {
    SCOPED_TRACE(manifest ? "against the release" : "against the checksums");
    VerifyReport report;
    ASSERT_EQ(verify_installation(manifest, &report, nullptr), kResultSuccess);
    std::vector<std::string> found;
    for (const VerifyFinding& f : report.findings) found.push_back(f.path + ": " + f.what);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{
                         "Brimvale.exe: differs",
                         "bin/tool.dll: missing",
                         "data/a.txt: differs",
                         manifest ? "data/big.assets: differs (1 of 5 blocks)" : "data/big.assets: differs",
                     }));
    EXPECT_EQ(report.good, 2u);
  }

  VerifyReport report;
  ASSERT_EQ(verify_installation(&kept, &report, nullptr), kResultSuccess);
  ASSERT_EQ(mark_for_repair(report), kResultSuccess);
  ASSERT_EQ(Session("pub1"), 0) << Log();
  ASSERT_EQ(verify_installation(&kept, &report, nullptr), kResultSuccess);
  EXPECT_EQ(report.findings.size(), 0u);
  EXPECT_EQ(testing::VerifyInstall(game_.dir(), Tree1()), "");
}

}  // namespace
}  // namespace brimvale::patch

namespace brimvale::patch {
namespace {

TEST_F(ReleaseSessionTest, TheCommandLineAndTheLauncherRepairToo) {
  ASSERT_EQ(Session("pub1"), 0) << Log();
  const std::string key = g_releases->key.PublicLine();
  const std::vector<std::string> verify = {
      testing::PatchBinary(), "--dir", game_.dir(), "--verify", "--quiet", "--release-key", key};
  EXPECT_EQ(testing::Run(verify), 0);

  FlipByte(game_.file("data/big.assets"), 200000);
  EXPECT_EQ(testing::Run(verify), 1);
  const std::string server = "127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(testing::Run({testing::PatchBinary(), "--dir", game_.dir(), "--repair", "--quiet",
                          "--release-key", key, "--server", server}),
            0);
  EXPECT_EQ(testing::Run(verify), 0);

  // The launcher's --repair: the next session verifies and marks before it connects.
  fs::remove(game_.file("bin/tool.dll"));
  FlipByte(game_.file("Brimvale.exe"), 5);
  request_repair_on_next_session();
  ASSERT_EQ(Session("pub1"), 0) << Log();
  EXPECT_NE(Log().find("repair: 2 of 6 items bad or missing, result 0"), std::string::npos) << Log();
  EXPECT_EQ(testing::VerifyInstall(game_.dir(), Tree1()), "");
  EXPECT_EQ(testing::Run(verify), 0);
}

// The output and exit status of a run of the command line.
std::pair<int, std::string> RunWithOutput(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  const pid_t pid = testing::Spawn(args, out[1], out[1]);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {-1, text};
  return {WEXITSTATUS(status), text};
}

// With a key only the kept release that verifies with it and describes main.dir vouches for
// the game: anything else fails, named, instead of a check against main.dir's checksums.
TEST_F(ReleaseSessionTest, WithAKeyVerifyNeedsTheKeptReleaseToHold) {
  ASSERT_EQ(Session("pub1"), 0) << Log();
  const std::string kept = testing::ReadAll("main.release"),
                    signature = testing::ReadAll("main.release.minisig");
  const std::string key = g_releases->key.PublicLine();
  const std::vector<std::string> verify = {testing::PatchBinary(), "--dir", game_.dir(), "--verify",
                                           "--release-key",        key};
  ASSERT_EQ(RunWithOutput(verify).first, 0);

  ASSERT_EQ(Session("pub2"), 0) << Log();  // kept: the release of 0x0602000a
  const std::string server = "127.0.0.1:" + std::to_string(server_->port());
  const std::string kept2 = testing::ReadAll("main.release"),
                    signature2 = testing::ReadAll("main.release.minisig");
  std::string altered = kept2;
  altered[altered.find("item ") + 5] ^= 0x01;  // a hash digit of the first item
  struct Case {
    const char* name;
    std::string manifest, signature;
    const char* says;
  };
  const Case cases[] = {
      {"altered", altered, signature2, "bad main.release: does not verify with the release key"},
      {"missing", "", "", "bad main.release: missing: no signed release to verify against"},
      {"of the version before", kept, signature, "bad main.release: describes another version than main.dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove("main.release");
    fs::remove("main.release.minisig");
    if (!c.manifest.empty()) testing::WriteAll(game_.file("main.release"), c.manifest);
    if (!c.signature.empty()) testing::WriteAll(game_.file("main.release.minisig"), c.signature);
    auto [status, text] = RunWithOutput(verify);
    EXPECT_EQ(status, 1) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    std::vector<std::string> quiet = verify;
    quiet.push_back("--quiet");
    std::tie(status, text) = RunWithOutput(quiet);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, std::string("brimvale-patch: ") + c.says + "\n");
    std::vector<std::string> repair = {testing::PatchBinary(), "--dir", game_.dir(), "--repair",
                                       "--release-key",        key,     "--server",  server};
    EXPECT_EQ(RunWithOutput(repair).first, 1);
  }
}

}  // namespace
}  // namespace brimvale::patch

#include "tools/devhost/devhost.h"

namespace brimvale::patch {
namespace {

TEST_F(ReleaseSessionTest, FromAWebServerTheReleaseFilesBesideMainDirAreChecked) {
  // <base>/current names the folder; the folder is the published one, signed.
  TempDir www;
  fs::create_directories(www.file("releases"));
  testing::WriteAll(www.file("releases/current"), "v1\n");
  fs::copy(g_releases->dir.file("pub1"), www.file("releases/v1"), fs::copy_options::recursive);
  devhost::DevHost host(www.path().string());
  ASSERT_GT(host.Start(), 0);
  const std::vector<std::string> install = {testing::PatchBinary(),
                                            "--dir",
                                            game_.dir(),
                                            "--quiet",
                                            "--url",
                                            host.BaseUrl() + "releases",
                                            "--release-key",
                                            g_releases->key.PublicLine()};
  fs::remove(www.file("releases/v1/main.release.minisig"));
  EXPECT_EQ(testing::Run(install), kResultRelease);
  EXPECT_FALSE(fs::exists(game_.file("main.dir")));
  fs::copy_file(g_releases->dir.file("pub1/main.release.minisig"),
                www.file("releases/v1/main.release.minisig"));
  ASSERT_EQ(testing::Run(install), 0) << Log();
  EXPECT_EQ(testing::VerifyInstall(game_.dir(), Tree1()), "");
  EXPECT_EQ(testing::ReadAll(game_.file("main.release")),
            testing::ReadAll(g_releases->dir.file("pub1/main.release")));
}

}  // namespace
}  // namespace brimvale::patch
