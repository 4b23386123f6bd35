// The merge of a server tree into the installed one, node by node, on trees built by hand; and
// two served repositories built by hand for what the publisher does not make: a deleted group
// head that still carries its members' data, and a game settings file arriving as a group head
// with the recorded checksum.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/patch_log.h"
#include "patch/engine_state.h"
#include "patch/extract.h"
#include "patch/hosts.h"
#include "patch/maintenance.h"
#include "patch/repository.h"
#include "patch/session.h"
#include "patch/repo_builder.h"
#include "patch/session_support.h"
#include "support/temp_dir.h"

namespace brimvale::patch {
namespace {

namespace fs = std::filesystem;
using namespace item_node;
using testing::ItemSpec;
using testing::RepoBuilder;
using testing::TempDir;

// The installed repository from local, the server record from server, in a game directory.
class MergeTest : public ::testing::Test {
 protected:
  // Engine state and patch log outlive a single test, so both are reset here; a checksum recorded
  // by an earlier test could otherwise satisfy an expectation in a later one.
  void SetUp() override {
    reset_engine_state();
    reset_patch_log_for_testing();
  }
  void TearDown() override {
    client_close(&installed_);
    client_close(&server_);
  }

  // Writes both builders out as directory files and opens them by relative name, which works
  // because chdir_ has made the temporary directory current. The ASSERT lines leave only this
  // helper when they fail, not the calling test.
  void Open(const RepoBuilder& local, const RepoBuilder& server, bool big = false) {
    local.WriteDir(dir_.file("main.dir"));
    server.WriteDir(dir_.file("server.dir"));
    ASSERT_EQ(client_open_with_map(&installed_), kResultSuccess);
    ASSERT_EQ(client_open(&server_, "server"), 0);
    context_.installed = &installed_;
    context_.server = &server_;
    context_.big = big;
    // Taken before any merge, this is the boundary between nodes the installation already had and
    // nodes the server appended: an offset at or above it is new.
    context_.local_tree_size = installed_.header.tree_size;
  }

  // Every file name a walk of the installed tree reaches.
  std::vector<std::string> LocalNames() {
    std::vector<std::string> names;
    WalkContext walk;
    walk.client = &installed_;
    walk.recursive = true;
    // The name arrives with backslashes between folders and the file extension added, as in
    // data\old.txt, so expectations have to be spelled that way.
    walk.callback = [&](PatchClient*, const char* name, uint32_t) {
      names.push_back(name);
      return 0;
    };
    EXPECT_EQ(walk_tree(&walk, nullptr), 0);
    return names;
  }

  const uint8_t* Local(uint32_t o) { return installed_.tree.data() + o; }
  // The tree area starts at byte 0 of main.map, so a node's tree offset is also its file offset.
  // Comparing this with Local() tells a change that was stored from one made in memory only.
  std::string MapNode(uint32_t o, size_t length) { return ReadAll(dir_.file("main.map")).substr(o, length); }
  static std::string ReadAll(const std::string& path) { return testing::ReadAll(path); }

  TempDir dir_;
  // Built from dir_, so it must be declared after it. Destruction runs in reverse, which ends the
  // directory change before the temporary directory itself goes.
  testing::ScopedChdir chdir_{dir_.path()};
  PatchClient installed_, server_;
  MergeContext context_;
};

TEST_F(MergeTest, ChecksumOnlyChangeFillsAnUnknownChecksumAndNothingElse) {
  RepoBuilder local;
  uint32_t item = local.AddItem(kNone, "hero", {.state = MY_STATE_MAPDATA, .size = 10, .location = 77});
  uint32_t known = local.AddItem(kNone, "known", {.state = MY_STATE_MAPDATA, .size = 4, .checksum = 5});
  // The server tree starts as a copy, so offsets returned by local.AddItem name the same nodes in
  // both trees. Nodes added to the server afterwards land behind them.
  RepoBuilder server = local;
  // The revision is left alone, so the node does not count as changed. The location 999 and the
  // pending state set below are bait: the merge may take 0x1234 for the missing checksum but must
  // leave location 77 and the local state.
  Store32(server.node(item) + kChecksum, 0x1234);
  Store32(server.node(item) + kLocation, 999);
  server.node(item)[kState] = MY_STATE_NEED | MY_FLAG_REQUIRED;
  Store32(server.node(known) + kChecksum, 6);
  Open(local, server);
  ASSERT_EQ(merge_tree(&context_, nullptr, kNone), 0);
  EXPECT_EQ(Load32(Local(item) + kChecksum), 0x1234u);
  EXPECT_EQ(Load32(Local(item) + kLocation), 77u);
  EXPECT_EQ(Local(item)[kState], MY_STATE_MAPDATA);
  EXPECT_EQ(Load32(Local(known) + kChecksum), 5u);  // a known checksum stays
  // The filled-in checksum has to be in main.map as well; a merge that updated only the loaded
  // tree would fail here.
  EXPECT_EQ(MapNode(item, 55), std::string(reinterpret_cast<const char*>(Local(item)), 55));
}

TEST_F(MergeTest, ChangedAndNewNodesArriveLinkedAndPending) {
  RepoBuilder local;
  uint32_t data = local.AddDir(kNone, "data");
  uint32_t old_item = local.AddItem(data, "old", {.state = MY_STATE_MAPDATA, .size = 3});
  uint32_t top = local.AddItem(kNone, "top", {.state = MY_STATE_DONE, .size = 1});
  RepoBuilder server = local;
  // A revision different from the installed one is what makes the merge take over the whole node,
  // state included. The node top keeps its revision and so keeps its local state.
  Store32(server.node(old_item) + kRevision, 2);
  server.node(old_item)[kState] = MY_STATE_NEED | MY_FLAG_REQUIRED;
  uint32_t added = server.AddItem(data, "added", {.size = 8});
  uint32_t sub = server.AddDir(data, "sub");
  uint32_t deep = server.AddItem(sub, "deep", {.size = 9});
  uint32_t top2 = server.AddItem(kNone, "top2", {.size = 2});
  Open(local, server);
  ASSERT_EQ(merge_tree(&context_, nullptr, kNone), 0);
  EXPECT_EQ(Local(old_item)[kState], MY_STATE_NEED | MY_FLAG_REQUIRED);
  EXPECT_EQ(Local(top)[kState], MY_STATE_DONE);  // unchanged: local state kept
  // The walk goes depth first, so the order shows where each new node was linked: added and sub
  // follow old inside data, deep sits under sub, and top2 comes after top. The folder sub has no
  // entry of its own, since only files are reported.
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"data\\old.txt", "data\\added.txt", "data\\sub\\deep.txt",
                                                    "top.txt", "top2.txt"}));
  // The links are in main.map too, so that a reopened repository walks the same tree.
  client_close(&installed_);
  ASSERT_EQ(client_open_with_map(&installed_), kResultSuccess);
  EXPECT_EQ(LocalNames().size(), 5u);
  (void)added, (void)deep, (void)top2;
}

// A changed member brings its group head once; the checksum recorded for the settings-file
// rule is the installed head's, whichever of head and member the walk meets first.
TEST_F(MergeTest, ChangedMemberTakesOverItsHeadOnceAndRecordsTheInstalledChecksum) {
  for (bool member_first : {false, true}) {
    SCOPED_TRACE(member_first ? "member first" : "head first");
    // The fixture's SetUp runs once per test, not once per round, so the second round has to
    // restore the starting state by hand.
    reset_engine_state();
    client_close(&installed_);
    client_close(&server_);
    // Opening the installed repository uses an existing main.map, so the merged map of the first
    // round would otherwise stand in for the tree built below. Removing a file that does not exist
    // is not an error, which covers the first round.
    fs::remove(dir_.file("main.map"));
    RepoBuilder local;
    uint32_t member = 0, head = 0;
    if (member_first) member = local.AddItem(kNone, "part", {.state = MY_STATE_MAPDATA, .size = 4});
    head = local.AddItem(kNone, "GameClient",
                         {.code = 26, .state = MY_STATE_DONE, .size = 5, .checksum = 0xAAAA});
    if (!member_first) member = local.AddItem(kNone, "part", {.state = MY_STATE_MAPDATA, .size = 4});
    RepoBuilder server = local;
    for (uint32_t o : {head, member}) Store32(server.node(o) + kRevision, 2);
    server.node(head)[kState] = MY_STATE_LIST_FIRST | MY_FLAG_REQUIRED;
    Store32(server.node(head) + kChecksum, 0xBBBB);
    Store32(server.node(head) + kPacked, 40);
    server.node(member)[kState] = MY_STATE_LIST_MEMBER;
    // For a group member the location field holds the tree offset of its head instead of a
    // position in the data, and the packed size is kNone because its bytes travel inside the
    // head's blob.
    Store32(server.node(member) + kLocation, head);
    Store32(server.node(member) + kPacked, kNone);
    Open(local, server);
    ASSERT_EQ(merge_tree(&context_, nullptr, kNone), 0);
    // The installed value must be recorded before the head's node is overwritten. If the head were
    // taken over a second time, the value read then would already be the server's 0xBBBB.
    EXPECT_EQ(recorded_game_client_checksum(), 0xAAAAu);
    EXPECT_EQ(Local(head)[kState], MY_STATE_LIST_FIRST | MY_FLAG_REQUIRED);
    EXPECT_EQ(Load32(Local(head) + kChecksum), 0xBBBBu);
  }
}

// A member below the local tree size whose new group head was appended: the head is linked
// when the member brings it.
TEST_F(MergeTest, NewGroupHeadBehindTheLocalTreeIsLinked) {
  RepoBuilder local;
  uint32_t dir = local.AddDir(kNone, "ui");
  uint32_t member = local.AddItem(dir, "icon", {.state = MY_STATE_MAPDATA, .size = 4});
  RepoBuilder server = local;
  // Added to the server only, so its offset lies past the local tree size, while the member that
  // points to it lies below.
  uint32_t head = server.AddItem(dir, "sheet",
                                 {.state = MY_STATE_LIST_FIRST | MY_FLAG_REQUIRED, .size = 6, .packed = 30});
  Store32(server.node(member) + kRevision, 2);
  server.node(member)[kState] = MY_STATE_LIST_MEMBER;
  Store32(server.node(member) + kLocation, head);
  Store32(server.node(member) + kPacked, kNone);
  Open(local, server);
  ASSERT_EQ(merge_tree(&context_, nullptr, kNone), 0);
  // The head can be reached in two ways, through the member's location and as a child of ui in the
  // server tree. Its single entry here shows that it was linked, and linked once.
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"ui\\icon.txt", "ui\\sheet.txt"}));
  EXPECT_EQ(Local(head)[kState], MY_STATE_LIST_FIRST | MY_FLAG_REQUIRED);
}

TEST_F(MergeTest, DeletedItemRemovesItsRealFile) {
  RepoBuilder local;
  uint32_t dir = local.AddDir(kNone, "bin");
  uint32_t tool = local.AddItem(dir, "tool", {.code = 27, .state = MY_STATE_DONE, .size = 3});
  RepoBuilder server = local;
  // Deletion is a flag on a node that stays in the tree, so other offsets do not move. The new
  // revision is still needed for the merge to notice the node.
  server.node(tool)[kFlags] |= MY_FLAG_DELETED;
  Store32(server.node(tool) + kRevision, 2);
  testing::WriteAll(dir_.file("bin/tool.exe"), "old");
  Open(local, server);
  ASSERT_EQ(merge_tree(&context_, nullptr, kNone), 0);
  EXPECT_FALSE(fs::exists(dir_.file("bin/tool.exe")));
  EXPECT_TRUE(Local(tool)[kFlags] & MY_FLAG_DELETED);
}

// A kill just after the merged node reached main.map must not keep the deleted item's file, as
// the next session finds the node unchanged and deletes nothing: the file goes first, so a store
// that fails (or is cut short) comes after the file is gone.
TEST_F(MergeTest, DeletedItemsFileGoesBeforeItsNodeIsStored) {
  RepoBuilder local;
  uint32_t tool = local.AddItem(kNone, "tool", {.code = 27, .state = MY_STATE_DONE, .size = 3});
  RepoBuilder server = local;
  server.node(tool)[kFlags] |= MY_FLAG_DELETED;
  Store32(server.node(tool) + kRevision, 2);
  testing::WriteAll(dir_.file("tool.exe"), "old");
  Open(local, server);
  installed_.map = platform::File();  // every store of a node fails
  // The nonzero result proves that the store failed. That makes the missing file below evidence of
  // the order: with the deletion placed after the store, tool.exe would still exist.
  EXPECT_NE(merge_tree(&context_, nullptr, kNone), 0);
  EXPECT_FALSE(fs::exists(dir_.file("tool.exe")));
}

// On a big change main.map keeps the old tree until main.mapmerge replaces it whole.
TEST_F(MergeTest, BigChangeMergesInMemoryAndWritesTheMergedMap) {
  RepoBuilder local;
  uint32_t item = local.AddItem(kNone, "hero", {.state = MY_STATE_MAPDATA, .size = 10});
  RepoBuilder server = local;
  Store32(server.node(item) + kRevision, 2);
  server.node(item)[kState] = MY_STATE_NEED | MY_FLAG_REQUIRED;
  // Only the server has block entries, so the two found in the merged map later can come from
  // nowhere but its table.
  server.AddBlock({.size = 5});
  server.AddBlockEnd();
  Open(local, server, /*big=*/true);
  // Read after Open, because opening the installed repository is what creates main.map.
  const std::string map_before = ReadAll(dir_.file("main.map"));
  ASSERT_EQ(merge_tree(&context_, nullptr, kNone), 0);
  EXPECT_EQ(ReadAll(dir_.file("main.map")), map_before);
  // Success is 1 here, unlike merge_tree, which returns 0.
  ASSERT_EQ(merge_mapfile_for_bigversion_change(&context_), 1);
  std::string merged = ReadAll(dir_.file(kMapMergeFile));
  ASSERT_EQ(merged.size(), kTreeAreaSize + 2 * kBlockEntrySize);
  EXPECT_EQ(static_cast<uint8_t>(merged[item + kState]), MY_STATE_NEED | MY_FLAG_REQUIRED);
  // The 34 bytes are the whole server table: one block entry and its end entry, 17 bytes each,
  // directly behind the tree area.
  EXPECT_EQ(merged.substr(kTreeAreaSize),
            std::string(reinterpret_cast<const char*>(server_.blocks.data()), 34));
}

// --- served repositories built by hand ---

std::vector<uint8_t> Lzma(const std::string& text) {
  return RepoBuilder::Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A group blob: header (payload length, first member), then the compressed payload.
std::vector<uint8_t> GroupBlob(const std::string& payload, uint32_t first_member) {
  std::vector<uint8_t> blob(kGroupHeaderSize);
  // This is the length before compression: for "HELLOmember" it is 11, whatever the packed size. A
  // head's packed size, in contrast, covers this header plus the compressed bytes.
  Store32(blob.data(), static_cast<uint32_t>(payload.size()));
  Store32(blob.data() + 4, first_member);
  std::vector<uint8_t> packed = Lzma(payload);
  blob.insert(blob.end(), packed.begin(), packed.end());
  return blob;
}

void WriteFolder(const std::string& folder, const RepoBuilder& b, const std::vector<uint8_t>& pack) {
  fs::create_directories(folder);
  b.WriteDir(folder + "/main.dir");
  RepoBuilder::WriteFile(folder + "/main.pack", pack);
  RepoBuilder::WriteFile(folder + "/main.packblock", {});
}

class HandMadeServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_engine_state();
    create_patch_log();
  }
  void TearDown() override {
    set_host_table(HostTable{});
    destroy_patch_log();
  }
  // The link moves before the server starts or reloads, because the server reads the repository
  // through it. Set version_ to the new version before calling this, as Reload waits until the
  // server greets with that number.
  void Serve(const std::string& folder) {
    testing::PointLink(link_, folder);
    if (!server_)
      server_ = std::make_unique<testing::Patchd>(link_);
    else
      ASSERT_TRUE(server_->Reload(version_));
    HostTable hosts;
    hosts.count = 1;
    hosts.entries[0] = {"127.0.0.1", server_->port(), 0, 1};
    set_host_table(hosts);
  }
  int Session() {
    create_patch_log();
    SessionParams params;
    return patch_thread(&params);
  }
  // Opens the repository afresh from the game directory, so it sees what the session stored. The
  // whole byte is returned, flags included; comparing it with a bare state therefore also checks
  // that no flag is left.
  uint8_t StateOfInstalled(uint32_t o) {
    PatchClient c;
    EXPECT_EQ(client_open_with_map(&c), kResultSuccess);
    uint8_t state = c.tree[o + kState];
    client_close(&c);
    return state;
  }

  TempDir work_, game_;
  testing::ScopedChdir chdir_{game_.path()};
  std::string link_ = work_.file("repo");
  std::unique_ptr<testing::Patchd> server_;
  uint32_t version_ = 0x06030001;
};

TEST_F(HandMadeServedTest, DeletedGroupHeadDeliversMembersWithoutItsOwnFile) {
  RepoBuilder b;
  b.header().version = version_;
  uint32_t dir = b.AddDir(kNone, "cfg");
  uint32_t head = b.AddItem(
      dir, "gone",
      {.code = 37, .state = MY_STATE_LIST_FIRST | MY_FLAG_REQUIRED, .flags = MY_FLAG_DELETED, .size = 5});
  uint32_t member = b.AddItem(dir, "keep", {.state = MY_STATE_LIST_MEMBER, .size = 6});
  Store32(b.node(member) + kLocation, head);
  Store32(b.node(member) + kPacked, kNone);
  // The payload is the head's 5 bytes followed by the member's 6. The deleted head's bytes still
  // have to be skipped: a member cut from the start would receive "HELLOm".
  std::vector<uint8_t> blob = GroupBlob("HELLOmember", member);
  Store32(b.node(head) + kLocation, 0);
  Store32(b.node(head) + kPacked, static_cast<uint32_t>(blob.size()));
  WriteFolder(work_.file("v1"), b, blob);
  Serve(work_.file("v1"));
  ASSERT_EQ(Session(), 0);
  EXPECT_FALSE(fs::exists(game_.file("cfg/gone")));
  // The head ends as done although no file was written for it, so it does not stay pending.
  EXPECT_EQ(StateOfInstalled(head), MY_STATE_DONE);
  EXPECT_EQ(StateOfInstalled(member), MY_STATE_MAPDATA);
  std::string data = testing::ReadAll(game_.file("main.mapdata"));
  // The version is past the last one with a plain data file, so the bytes are scrambled on disk.
  // The member is the file's entire content, which also shows that "HELLO" was not stored there.
  unscramble_bytes(reinterpret_cast<uint8_t*>(data.data()), data.size());
  EXPECT_EQ(data, "member");
}

// The player's GameClient.config stays when the new version's head carries the checksum the
// installed one had; a member of the same group still arrives.
TEST_F(HandMadeServedTest, SettingsFileAsGroupHeadWithRecordedChecksumIsKept) {
  RepoBuilder v1;
  v1.header().version = version_;
  uint32_t config = v1.AddItem(kNone, "GameClient",
                               {.code = 26,
                                .state = MY_STATE_NEED | MY_FLAG_EXTRACT | MY_FLAG_REQUIRED,
                                .size = 4,
                                .checksum = 0xC0C0});
  uint32_t other = v1.AddItem(kNone, "other", {.size = 3});
  std::vector<uint8_t> pack = Lzma("cfg1");
  Store32(v1.node(config) + kLocation, 0);
  Store32(v1.node(config) + kPacked, static_cast<uint32_t>(pack.size()));
  std::vector<uint8_t> other_packed = Lzma("abc");
  // The two compressed items lie back to back in the pack, so this one begins where the first
  // ends.
  Store32(v1.node(other) + kLocation, static_cast<uint32_t>(pack.size()));
  Store32(v1.node(other) + kPacked, static_cast<uint32_t>(other_packed.size()));
  pack.insert(pack.end(), other_packed.begin(), other_packed.end());
  WriteFolder(work_.file("v1"), v1, pack);
  Serve(work_.file("v1"));
  ASSERT_EQ(Session(), 0);
  ASSERT_EQ(testing::ReadAll(game_.file("GameClient.config")), "cfg1");
  // The node's checksum 0xC0C0 is a made-up number unrelated to any content, so whether the file
  // is kept depends on the recorded value and not on these bytes.
  testing::WriteAll(game_.file("GameClient.config"), "player's settings");

  // The copy carries the checksum 0xC0C0 over unchanged, which is the condition for keeping the
  // player's file.
  RepoBuilder v2 = v1;
  version_ = 0x06030002;
  v2.header().version = version_;
  for (uint32_t o : {config, other}) Store32(v2.node(o) + kRevision, 2);
  v2.node(config)[kState] = MY_STATE_LIST_FIRST | MY_FLAG_EXTRACT | MY_FLAG_REQUIRED;
  v2.node(other)[kState] = MY_STATE_LIST_MEMBER;
  Store32(v2.node(other) + kLocation, config);
  Store32(v2.node(other) + kPacked, kNone);
  Store32(v2.node(other) + kSize, 3);
  std::vector<uint8_t> pack2 = pack;
  // Split by the node sizes 4 and 3, the payload gives "cfg2" to the head and "xyz" to the member.
  // The blob goes behind the version 1 pack, so the head's location is the old pack's length.
  std::vector<uint8_t> blob = GroupBlob("cfg2xyz", other);
  Store32(v2.node(config) + kLocation, static_cast<uint32_t>(pack2.size()));
  Store32(v2.node(config) + kPacked, static_cast<uint32_t>(blob.size()));
  pack2.insert(pack2.end(), blob.begin(), blob.end());
  WriteFolder(work_.file("v2"), v2, pack2);
  Serve(work_.file("v2"));
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(testing::ReadAll(game_.file("GameClient.config")), "player's settings");
  // The skipped head still counts as done, while the member from the same blob is stored in the
  // data file. Had the head been written out, the settings file would now read "cfg2".
  EXPECT_EQ(StateOfInstalled(config), MY_STATE_DONE);
  EXPECT_EQ(StateOfInstalled(other), MY_STATE_MAPDATA);
}

}  // namespace
}  // namespace brimvale::patch
