/*
 * Runs extraction end to end against a small made-up release: each test adds items, groups or
 * blocks to a builder, serves their packed bytes from a loopback server, and fetches them through
 * a download walk. Content must be added before Open, which builds the image and hands the packs
 * to the server; later changes go straight to the client's in-memory tree. A walk queues items and
 * then finishes, and the test compares node states in memory, the same states in main.map, the
 * bytes in main.mapdata and the real files. Offsets returned by the builder stay usable as tree
 * offsets after Open.
 */
#include "patch/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/patch_log.h"
#include "loopback_server.h"
#include "patch/engine_state.h"
#include "patch/hosts.h"
#include "patch/pipeline.h"
#include "patch/protocol.h"
#include "patch/repository.h"
#include "patch/session.h"
#include "repo_builder.h"
#include "support/temp_dir.h"

namespace brimvale::patch {
namespace {

using namespace item_node;
using testing::ItemSpec;
using testing::RepoBuilder;
using testing::ScopedChdir;
using testing::TempDir;

// Both the image header and the server get this version in SetUp. A test that needs another one
// has to change both before Open.
constexpr uint32_t kVersion = 0x06020007;  // scrambled data file
// The state an item starts in, and the one expected after a failed fetch, so the next walk picks
// it up again.
constexpr uint8_t kNeed = MY_STATE_NEED | MY_FLAG_REQUIRED;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A cycle of 23 consecutive byte values starting at the seed: Text(3, 'a') is "abc". Different
// seeds give different content, so bytes stored in the wrong item's place show up in a comparison.
std::vector<uint8_t> Text(size_t size, char seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + (i % 23));
  return v;
}

// Raw codes travel as they are, so their packed size equals their content size; tests that count
// packed bytes rely on that.
std::vector<uint8_t> Pack(uint8_t code, const std::vector<uint8_t>& content) {
  return code_is_raw(code) ? content : RepoBuilder::Encode(content.data(), content.size());
}

// Describes a group's head as well as its members. State, location and links are not given here
// because Group works them out.
struct Member {
  std::string name;
  uint8_t code;
  std::vector<uint8_t> content;
};

// The extraction a session runs: a download pipeline with one decode thread or several.
class ExtractTest : public ::testing::TestWithParam<unsigned> {
 protected:
  // The engine state is reset before the timeouts and the host table are set, so the settings made
  // here are the ones the test runs with. The single host entry points at the loopback server's
  // own port.
  void SetUp() override {
    reset_patch_log_for_testing();
    create_patch_log();
    reset_engine_state();
    NetworkTimeouts t;
    t.receive_ms = 200;
    set_network_timeouts(t);
    HostTable hosts;
    hosts.count = 1;
    hosts.entries[0] = {"127.0.0.1", server_.port(), 0, 1};
    set_host_table(hosts);
    server_.version = kVersion;
    builder_.header().version = kVersion;
    set_decode_threads(GetParam());
  }
  // The walk goes first because it holds a pointer to client_ and a pipeline built on it. The
  // content checks are cleared so that one test's callbacks do not run in the next.
  void TearDown() override {
    walk_.reset();
    set_content_checks({});
    client_disconnect(&client_);
    client_close(&client_);
    reset_engine_state();
    destroy_patch_log();
  }

  // The offset is taken before the bytes are appended, so it is where they start: two packed items
  // of 5 bytes each land at 0 and 5.
  uint32_t AddPacked(const std::vector<uint8_t>& packed) {
    uint32_t at = static_cast<uint32_t>(pack_.size());
    pack_.insert(pack_.end(), packed.begin(), packed.end());
    return at;
  }

  // An item fetched on its own, its packed content in the pack.
  uint32_t Item(uint32_t parent, const std::string& name, uint8_t code, const std::vector<uint8_t>& content,
                uint8_t state = kNeed, uint64_t mtime = 0) {
    // The node carries both sizes: the content's length after decoding, and the number of bytes to
    // fetch from the pack.
    std::vector<uint8_t> packed = Pack(code, content);
    ItemSpec spec{.code = code,
                  .state = state,
                  .size = static_cast<uint32_t>(content.size()),
                  .mtime = mtime,
                  .location = AddPacked(packed),
                  .packed = static_cast<uint32_t>(packed.size())};
    return builder_.AddItem(parent, name, spec);
  }

  // A group blob: the head's content and the members' in chain order. Returns the head.
  uint32_t Group(uint32_t parent, const Member& head, const std::vector<Member>& members,
                 uint8_t head_state = MY_STATE_LIST_FIRST | MY_FLAG_REQUIRED) {
    // The head goes in before its members, which need its offset as their location. Its own
    // location and packed size are filled in at the end, when the blob exists.
    uint32_t h = builder_.AddItem(
        parent, head.name,
        {.code = head.code, .state = head_state, .size = static_cast<uint32_t>(head.content.size())});
    std::vector<uint8_t> payload = head.content;
    std::vector<uint32_t> nodes;
    for (const Member& m : members) {
      // A member has no place of its own in the pack: its location field holds the head's node
      // offset until its content is stored.
      nodes.push_back(builder_.AddItem(parent, m.name,
                                       {.code = m.code,
                                        .state = MY_STATE_LIST_MEMBER,
                                        .size = static_cast<uint32_t>(m.content.size()),
                                        .location = h}));
      payload.insert(payload.end(), m.content.begin(), m.content.end());
    }
    // A member's packed-size field serves as the link to the next one. With members A and B, A
    // gets B's offset and B gets kNone, which ends the chain.
    for (size_t i = 0; i < nodes.size(); ++i)
      Store32(builder_.node(nodes[i]) + kPacked, i + 1 < nodes.size() ? nodes[i + 1] : kNone);
    // The blob opens with 8 bytes that are not encoded: the payload's unpacked size, then the
    // first member's offset, or kNone without members. A head of 50 bytes with members of 40 and
    // 30 gives 120 in the first field.
    std::vector<uint8_t> blob(8);
    Store32(blob.data(), static_cast<uint32_t>(payload.size()));
    Store32(blob.data() + 4, nodes.empty() ? kNone : nodes[0]);
    // The head's code alone decides whether the whole payload is encoded; the members' codes have
    // no say in it.
    std::vector<uint8_t> body = Pack(head.code, payload);
    blob.insert(blob.end(), body.begin(), body.end());
    Store32(builder_.node(h) + kLocation, AddPacked(blob));
    // The packed size includes the 8 bytes in front of the body, since they are fetched with it.
    Store32(builder_.node(h) + kPacked, static_cast<uint32_t>(blob.size()));
    return h;
  }

  // The server gets copies of the packs here, so content added afterwards would not be served. The
  // file names are relative and land in the temporary directory because chdir_ has made it the
  // current one.
  void Open() {
    std::vector<uint8_t> image = builder_.Build();
    server_.pack = pack_;
    server_.packblock = packblock_;
    ASSERT_EQ(client_open_image(&client_, image.data(), image.size()), 0);
    RepoBuilder::WriteFile("main.map", builder_.MapImage());
    client_.map =
        SysCreateFileA("main.map", platform::Access::kReadWrite, platform::Disposition::kOpenExisting);
    // Unlike main.map, which was just written, the data file may or may not exist. Content a test
    // put there beforehand is kept, which is how an upgrade is set up.
    client_.mapdata =
        SysCreateFileA("main.mapdata", platform::Access::kReadWrite, platform::Disposition::kOpenAlways);
    ASSERT_TRUE(client_.map.valid() && client_.mapdata.valid());
    uint32_t version = 0;
    ASSERT_EQ(client_reconnect(&client_, true, &version), kResultSuccess);
  }

  // A fetching download walk: items and block files are handed to its pipeline until Finish.
  struct Walk {
    // Clearing the batch keeps items left by a failed walk out of this one. Setting bytes_fetched
    // to 0 also leaves counting mode, which kNone in that field stands for.
    explicit Walk(PatchClient* c) : client(c), pipeline(c), active(&pipeline) {
      reset_batch();
      client->bytes_fetched = 0;
    }
    // Queueing kNone sends what is still batched, and only then is the pipeline finished. If that
    // last request fails, pipeline.Finish is not called and the walk counts as failed.
    int Finish() { return queue_item(client, kNone) == 0 && pipeline.Finish() == 0 ? 0 : -1; }
    PatchClient* client;
    // The pipeline is declared before active, which is given its address, and is therefore
    // destroyed after it.
    DownloadPipeline pipeline;
    ActivePipeline active;
  };
  // The new Walk is constructed before the assignment destroys an old one, so walk_ must be empty
  // here or two walks would overlap. Fetch resets it on success and on failure for that reason.
  void StartWalk() { walk_ = std::make_unique<Walk>(&client_); }
  // Fetches the items, in this order, in one walk: 0, or -1 when the walk failed.
  int Fetch(std::initializer_list<uint32_t> items) {
    StartWalk();
    for (uint32_t item : items)
      if (queue_item(&client_, item) != 0) {
        walk_.reset();
        return -1;
      }
    const int rc = walk_->Finish();
    walk_.reset();
    return rc;
  }

  uint8_t State(uint32_t offset) { return client_.tree[offset + kState]; }
  uint32_t Location(uint32_t offset) { return Load32(client_.tree.data() + offset + kLocation); }
  // Reads the file on disk instead of client_.tree. Comparing it with State tells whether a change
  // was written back or made only in memory; a node has the same offset in both.
  uint8_t MapState(uint32_t offset) { return static_cast<uint8_t>(dir_.Read("main.map")[offset + kState]); }
  // The item's content in the data file, unscrambled.
  std::vector<uint8_t> Stored(uint32_t offset) {
    // Place and size come from the in-memory node. A range that reaches past the end of the file
    // gives an empty result, and the 64-bit sum keeps a location near 4 GiB from wrapping round.
    const uint8_t* n = client_.tree.data() + offset;
    std::string data = dir_.Read("main.mapdata");
    uint32_t at = Load32(n + kLocation), size = Load32(n + kSize);
    if (uint64_t{at} + size > data.size()) return {};
    std::vector<uint8_t> v(data.begin() + at, data.begin() + at + size);
    unscramble_bytes(v.data(), v.size());
    return v;
  }
  std::vector<uint8_t> File(const std::string& name) { return Bytes(dir_.Read(name)); }

  // The order matters: chdir_ is initialized from dir_, and walk_ comes last so that it is
  // destroyed before the client it points to.
  TempDir dir_;
  ScopedChdir chdir_{dir_.path()};
  testing::FakePatchServer server_;
  RepoBuilder builder_;
  std::vector<uint8_t> pack_, packblock_;
  PatchClient client_;
  std::unique_ptr<Walk> walk_;
};

// Covers both destinations in one walk. Codes 2 and 12 go to the data file; code 37 becomes a real
// file under its own name, and MY_FLAG_EXTRACT makes one of GameClient, with .config appended for
// code 26.
TEST_P(ExtractTest, ItemsGoToTheDataFileOrToRealFiles) {
  uint32_t data = builder_.AddDir(kNone, "data");
  uint32_t sub = builder_.AddDir(data, "sub");
  const std::vector<uint8_t> tex = Text(3000, 'a'), txt = Text(5000, 'k');
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, the E of ELF would become part of the escape.
  const std::vector<uint8_t> elf = Bytes(
      "\x7f"
      "ELF-native-game");
  uint32_t raw = Item(data, "hero", 2, tex);
  uint32_t packed = Item(sub, "notes", 12, txt);
  uint32_t exe = Item(sub, "game.bin", 37, elf, kNeed, 1700000000);
  uint32_t config =
      Item(kNone, "GameClient", 26, Bytes("<config/>"), MY_STATE_NEED | MY_FLAG_EXTRACT, 1600000000);
  Open();
  StartWalk();
  for (uint32_t item : {raw, packed, exe, config}) ASSERT_EQ(queue_item(&client_, item), 0);
  // Nothing has been requested yet: the four items wait in the batch, and Finish sends them as a
  // single range request.
  EXPECT_EQ(batch_items(), 4u);
  ASSERT_EQ(walk_->Finish(), 0);
  EXPECT_EQ(batch_items(), 0u);
  EXPECT_EQ(server_.range_requests, 1);

  EXPECT_EQ(State(raw), MY_STATE_MAPDATA);
  EXPECT_EQ(State(packed), MY_STATE_MAPDATA);
  EXPECT_EQ(MapState(packed), MY_STATE_MAPDATA);
  EXPECT_EQ(Stored(raw), tex);
  EXPECT_EQ(Stored(packed), txt);
  // The raw item was queued first and its content starts the data file, so the first four bytes
  // would read "abcd" if they were not scrambled.
  std::string scrambled = dir_.Read("main.mapdata");
  EXPECT_NE(scrambled.substr(0, 4), std::string(tex.begin(), tex.begin() + 4));

  EXPECT_EQ(State(exe), MY_STATE_DONE);
  EXPECT_EQ(MapState(exe), MY_STATE_DONE);
  EXPECT_EQ(File("data/sub/game.bin"), elf);
  struct stat st {};
  ASSERT_EQ(::stat("data/sub/game.bin", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // a native executable stays runnable
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(File("GameClient.config"), Bytes("<config/>"));
  ASSERT_EQ(::stat("GameClient.config", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_mtime, 1600000000);
  // The four items fill the pack without gaps, so the packed bytes fetched must add up to its
  // whole length.
  EXPECT_EQ(client_.bytes_fetched, pack_.size());
}

// The file is compared directly, not through Stored, which would unscramble bytes that were never
// scrambled.
TEST_P(ExtractTest, PlainDataFileUpToTheScramblingVersion) {
  builder_.header().version = kLastPlainVersion;
  server_.version = kLastPlainVersion;
  uint32_t a = Item(kNone, "a", 12, Text(100, 'x'));
  Open();
  ASSERT_EQ(Fetch({a}), 0);
  EXPECT_EQ(File("main.mapdata"), Text(100, 'x'));
}

// Two limits meet here: an item of more than 131,072 packed bytes is not batched, and a batch
// holds no more than 262,144 bytes. The contents are raw, so their lengths are the packed sizes.
TEST_P(ExtractTest, BatchLimitsAtTheirEdges) {
  const std::vector<uint8_t> big(131072, 'b'), bigger(131073, 'c');
  uint32_t edge = Item(kNone, "edge", 0, big);
  uint32_t alone = Item(kNone, "alone", 0, bigger);
  uint32_t second = Item(kNone, "second", 0, big);
  uint32_t one = Item(kNone, "one", 0, Bytes("1"));
  Open();
  StartWalk();
  ASSERT_EQ(queue_item(&client_, edge), 0);
  EXPECT_EQ(batch_items(), 1u);  // 131,072 packed bytes are batched
  ASSERT_EQ(queue_item(&client_, alone), 0);
  EXPECT_EQ(server_.data_requests, 1);  // 131,073 go alone, at once
  EXPECT_EQ(batch_items(), 1u);
  // The batch still holds the first item, so this one brings it to 131,072 + 131,072 = 262,144
  // bytes, exactly the limit.
  ASSERT_EQ(queue_item(&client_, second), 0);
  EXPECT_EQ(batch_bytes(), 262144u);  // exactly 256 KiB: no early flush
  EXPECT_EQ(server_.range_requests, 0);
  ASSERT_EQ(queue_item(&client_, one), 0);  // one byte more flushes first
  EXPECT_EQ(server_.range_requests, 1);
  EXPECT_EQ(batch_items(), 1u);
  // The flush took the two large items; this one waits in the new batch and keeps its state until
  // Finish sends the second range request.
  EXPECT_EQ(State(one), kNeed);
  ASSERT_EQ(walk_->Finish(), 0);
  EXPECT_EQ(server_.range_requests, 2);
  EXPECT_EQ(Stored(edge), big);
  EXPECT_EQ(Stored(alone), bigger);
  EXPECT_EQ(Stored(second), big);
  EXPECT_EQ(Stored(one), Bytes("1"));
}

// The contents are the decimal digits of the index, 2,990 bytes in all, so the byte limit is far
// away and only the item count can cause the flush.
TEST_P(ExtractTest, ABatchHoldsAtMost1024Items) {
  std::vector<uint32_t> items;
  for (int i = 0; i < 1025; ++i)
    items.push_back(Item(kNone, "i" + std::to_string(i), 3, Bytes(std::to_string(i))));
  Open();
  StartWalk();
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(queue_item(&client_, items[i]), 0);
  EXPECT_EQ(server_.range_requests, 0);
  ASSERT_EQ(queue_item(&client_, items[1024]), 0);
  EXPECT_EQ(server_.range_requests, 1);
  EXPECT_EQ(server_.last_range_count, 1024);
  ASSERT_EQ(walk_->Finish(), 0);
  // Samples both ends and the middle of the full batch, and the item that opened the next one.
  for (int i : {0, 511, 1023, 1024}) EXPECT_EQ(Stored(items[i]), Bytes(std::to_string(i))) << i;
}

// Without a Walk no pipeline is active, so queueing an item and flushing with kNone both fail, and
// the server sees no request.
TEST_P(ExtractTest, FetchingNeedsADownloadWalk) {
  uint32_t a = Item(kNone, "a", 12, Text(10, 'a'));
  Open();
  EXPECT_EQ(queue_item(&client_, a), -1);
  EXPECT_EQ(queue_item(&client_, kNone), -1);
  EXPECT_EQ(server_.range_requests + server_.data_requests, 0);
}

// The discarded bytes and the wanted ones are both 5 long and adjacent in the pack. If the first 5
// were not passed over, the second item would be stored as "junk!".
TEST_P(ExtractTest, SkippedBytesInABatchDoNotShiftTheNextItem) {
  // An item the batch fetches but discards (a block file's location and packed size).
  uint32_t discarded = Item(kNone, "big.bin", 37, Bytes("junk!"), MY_STATE_BLOCKS | MY_FLAG_REQUIRED);
  uint32_t next = Item(kNone, "next", 3, Bytes("right"));
  // In the blocks state the item's location is a block index. It is 0 here, as the item is the
  // first in the pack, and this end record makes that an empty block list.
  builder_.AddBlockEnd();
  Open();
  ASSERT_EQ(Fetch({discarded, next}), 0);
  EXPECT_EQ(Stored(next), Bytes("right"));
  EXPECT_EQ(State(discarded), MY_STATE_BLOCKS | MY_FLAG_REQUIRED);
}

// Members are cut from the decoded payload by adding up the sizes before them. In the first group
// "first" starts at 0, "hollow" takes nothing and "last" starts at 700.
TEST_P(ExtractTest, GroupsWriteHeadAndMembersFromOnePayload) {
  uint32_t dir = builder_.AddDir(kNone, "ui");
  // The head has size 0: the members' data starts at the payload's start.
  uint32_t head = Group(dir, {"empty", 12, {}},
                        {{"first", 12, Text(700, 'f')}, {"hollow", 12, {}}, {"last", 10, Text(90, 'l')}});
  // A raw head code leaves the payload of 67 bytes unencoded: the atlas is bytes 0 to 63 and the
  // icon the last 3.
  uint32_t raw = Group(dir, {"atlas", 2, Text(64, 'r')}, {{"icon", 3, Bytes("png")}});
  Open();
  // Members were added right after their head under the same parent, so the sibling links reach
  // them in order. The group's own chain runs through the packed-size fields instead.
  uint32_t first = Load32(client_.tree.data() + head + kNext);
  uint32_t hollow = Load32(client_.tree.data() + first + kNext);
  uint32_t last = Load32(client_.tree.data() + hollow + kNext);
  ASSERT_EQ(Fetch({head, raw}), 0);
  EXPECT_EQ(State(head), MY_STATE_DONE);
  EXPECT_EQ(MapState(head), MY_STATE_DONE);
  EXPECT_EQ(Stored(first), Text(700, 'f'));
  EXPECT_EQ(MapState(first), MY_STATE_MAPDATA);
  EXPECT_EQ(State(hollow), MY_STATE_LIST_MEMBER);  // size 0: left alone
  EXPECT_EQ(Stored(last), Text(90, 'l'));
  EXPECT_EQ(Stored(raw), Text(64, 'r'));
  uint32_t icon = Load32(client_.tree.data() + raw + kNext);
  EXPECT_EQ(Stored(icon), Bytes("png"));
}

// Live items only are checked and stored: a deleted placeholder left in a group's chain
// (what an update of the release leaves of a changed file) takes its bytes from the payload,
// and they are passed over.
TEST_P(ExtractTest, DeletedPlaceholdersOfAGroupAreNeitherCheckedNorStored) {
  uint32_t head =
      Group(kNone, {"head", 12, Text(50, 'h')}, {{"old", 12, Text(40, 'o')}, {"live", 12, Text(30, 'l')}});
  Open();
  const uint32_t old = Load32(client_.tree.data() + head + kNext);
  const uint32_t live = Load32(client_.tree.data() + old + kNext);
  // Marked only in the client's tree: the served blob still has the placeholder's 40 bytes,
  // between the head's 50 and the live member's 30.
  client_.tree[old + kFlags] |= MY_FLAG_DELETED;
  // The check is a lambda without captures, so what it records has to be static. The lock is there
  // because checks may run on several decode threads, and the set is cleared because the test body
  // runs once for each thread count.
  static std::mutex mutex;
  static std::set<uint32_t> checked;
  checked.clear();
  ContentChecks checks;
  checks.item = [](const PatchClient*, uint32_t offset, const uint8_t*, size_t) {
    std::lock_guard<std::mutex> lock(mutex);
    checked.insert(offset);
    return 0;
  };
  set_content_checks(checks);
  ASSERT_EQ(Fetch({head}), 0);
  EXPECT_EQ(checked, (std::set<uint32_t>{head, live}));
  EXPECT_EQ(Stored(head), Text(50, 'h'));
  EXPECT_EQ(Stored(live), Text(30, 'l'));
  EXPECT_EQ(State(old), MY_STATE_LIST_MEMBER);
  // 50 + 30 bytes. Storing the placeholder as well would have made it 120.
  EXPECT_EQ(File("main.mapdata").size(), 80u);  // no dead bytes
}

// A group's nodes change together or not at all: the head's content is in order here, yet its
// state must stay as it was because a member fails.
TEST_P(ExtractTest, AGroupThatFailsWritesNoNodeBack) {
  uint32_t head = Group(kNone, {"head", 12, Text(50, 'h')}, {{"m", 12, Text(40, 'm')}});
  Open();
  // The member's node claims more than the payload carries.
  uint32_t member = Load32(client_.tree.data() + head + kNext);
  // The payload has 50 + 40 = 90 bytes, but head and member now claim 50 + 41 = 91.
  Store32(client_.tree.data() + member + kSize, 41);
  const std::string map_before = dir_.Read("main.map");
  EXPECT_EQ(Fetch({head}), -1);
  EXPECT_EQ(State(head), MY_STATE_LIST_FIRST | MY_FLAG_REQUIRED);  // also in memory
  EXPECT_EQ(State(member), MY_STATE_LIST_MEMBER);
  EXPECT_EQ(dir_.Read("main.map"), map_before);
}

TEST_P(ExtractTest, ContentThatDoesNotDecodeIsReportedToTheChecks) {
  uint32_t broken = Item(kNone, "broken", 12, Text(100, 'b'));
  // Flipping a bit turns the leading 0 into 0x40, which the decoder does not accept. It has to
  // happen before Open copies the pack to the server.
  pack_[Load32(builder_.node(broken) + kLocation)] ^= 0x40;  // a stream's first byte is 0
  Open();
  static std::atomic<uint32_t> reported{0};
  // kNone is no item's offset, so a report left from the run with the other thread count cannot
  // pass for a new one.
  reported = kNone;
  ContentChecks checks;
  checks.undecodable_item = [](const PatchClient*, uint32_t offset) {
    reported = offset;
    return -1;
  };
  set_content_checks(checks);
  EXPECT_EQ(Fetch({broken}), -1);
  EXPECT_EQ(reported, broken);
  EXPECT_EQ(MapState(broken), kNeed);
}

// The rule is asked for group heads only. It keeps the local file when the node's checksum equals
// the recorded one and lets it be replaced when they differ.
TEST_P(ExtractTest, ConfigurationFileRuleKeepsLocalFilesOfGroupHeads) {
  dir_.Write("GameClient.config", "<local/>");
  dir_.Write("CustomKeys.xml", "<keys/>");
  uint32_t kept = Group(kNone, {"GameClient", 26, Bytes("<server/>")}, {{"after", 12, Bytes("tail")}},
                        MY_STATE_LIST_FIRST | MY_FLAG_REQUIRED | MY_FLAG_EXTRACT);
  Store32(builder_.node(kept) + kChecksum, 0x1234);
  uint32_t keys = Group(kNone, {"customkeys", 8, Bytes("<new-keys/>")}, {},
                        MY_STATE_LIST_FIRST | MY_FLAG_REQUIRED | MY_FLAG_EXTRACT);
  Store32(builder_.node(keys) + kChecksum, 0x99);
  // Same name, code and checksum as the kept head, but fetched as an item of its own, so the local
  // file is overwritten.
  uint32_t alone = Item(kNone, "GameClient", 26, Bytes("<alone/>"), MY_STATE_NEED | MY_FLAG_EXTRACT);
  Store32(builder_.node(alone) + kChecksum, 0x1234);
  Open();
  set_config_file_rule(keep_local_config_file);
  // Equal to the checksum in the head's node, so the local file stays. The keys are recorded with
  // 0x98 against 0x99 in their node, so they are written.
  record_config_file_checksum("gameclient", 26, 0x1234);
  record_config_file_checksum("CustomKeys", 8, 0x98);  // the new version changed the keys

  ASSERT_EQ(Fetch({kept}), 0);
  EXPECT_EQ(State(kept), MY_STATE_DONE);
  EXPECT_EQ(dir_.Read("GameClient.config"), "<local/>");
  // The member's content starts after the 9 bytes of "<server/>", although those are not written
  // anywhere.
  uint32_t after = Load32(client_.tree.data() + kept + kNext);
  EXPECT_EQ(Stored(after), Bytes("tail"));  // the kept head's bytes still count as consumed

  ASSERT_EQ(Fetch({keys}), 0);
  EXPECT_EQ(dir_.Read("customkeys.xml"), "<new-keys/>");  // checksum differs: written

  ASSERT_EQ(Fetch({alone}), 0);  // alone: always written
  EXPECT_EQ(dir_.Read("GameClient.config"), "<alone/>");

  // No recorded checksum keeps GameClient.config whatever its checksum.
  reset_engine_state();
  set_config_file_rule(keep_local_config_file);
  // 1 means the local file is kept and 0 that the content is written; the member is not a
  // configuration file the rule protects.
  EXPECT_EQ(keep_local_config_file(&client_, kept), 1);
  EXPECT_EQ(keep_local_config_file(&client_, after), 0);
}

// An empty item fetched alone is stored like any other: at the data file's end, or as an
// empty real file with its times; an empty head is done, an empty member left alone. On a
// fresh install and on an upgrade that empties items that had content.
TEST_P(ExtractTest, EmptyItems) {
  constexpr uint64_t kTime = 1650000000;
  const uint8_t need_extract = kNeed | MY_FLAG_EXTRACT;
  const std::vector<uint8_t> filler = Text(100, 'f');
  // The fresh install has to come first, as it expects no data file yet. The upgrade round then
  // overwrites what the first one left behind.
  for (bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "upgrade" : "fresh install");
    // What an upgrade finds: the old content in the data file and in the real files.
    const std::string old_data = upgrade ? std::string(37, 'o') : std::string();
    if (upgrade) {
      dir_.Write("main.mapdata", old_data);
      dir_.Write("empty.bin", "old content");
      dir_.Write("extracted.txt", "old content");
    }
    // A new builder starts the tree again, so the offsets from the previous round are no longer
    // valid.
    builder_ = RepoBuilder();
    builder_.header().version = kVersion;
    pack_.assign(16, 'x');  // no pack location is 0
    const uint32_t before = Item(kNone, "before", 12, filler);
    const uint32_t ordinary = Item(kNone, "ordinary", 12, {}, kNeed, kTime);
    const uint32_t code37 = Item(kNone, "empty.bin", 37, {}, kNeed, kTime);
    const uint32_t extract = Item(kNone, "extracted", 12, {}, need_extract, kTime);
    const uint32_t head = Group(kNone, {"head", 12, {}}, {{"m", 12, Bytes("member")}});
    const uint32_t group = Group(kNone, {"group", 12, Bytes("four")}, {{"member", 12, {}}});
    const uint32_t member = Load32(builder_.node(group) + kNext);
    // Noted before the fetch, because an item that does not go to the data file must keep the
    // location it had. For the member that is its head's offset.
    std::map<uint32_t, uint32_t> locations;
    for (uint32_t o : {ordinary, code37, extract, head, member})
      locations[o] = Load32(builder_.node(o) + kLocation);
    Open();
    ASSERT_EQ(Fetch({before, ordinary, code37, extract, head, group}), 0);

    // The empty item is given the place right behind the filler: 100 on a fresh install, 37 + 100
    // = 137 on an upgrade. The group contents follow from the same position, since it takes up no
    // bytes.
    const uint64_t data_end = old_data.size() + filler.size();
    EXPECT_EQ(Stored(before), filler);
    EXPECT_EQ(dir_.Read("main.mapdata").size(), data_end + 6 + 4);  // the member's and the group head's
    struct Expected {
      uint32_t item;
      uint8_t state;
      uint64_t location;
      const char* file;  // the real file, or null for none
    };
    const Expected table[] = {
        {ordinary, MY_STATE_MAPDATA, data_end, nullptr},
        {code37, MY_STATE_DONE, locations[code37], "empty.bin"},
        {extract, MY_STATE_DONE, locations[extract], "extracted.txt"},
        {head, MY_STATE_DONE, locations[head], nullptr},
        {member, MY_STATE_LIST_MEMBER, locations[member], nullptr},
    };
    for (const Expected& e : table) {
      SCOPED_TRACE(std::string(node_name(client_.tree.data() + e.item)));
      EXPECT_EQ(State(e.item), e.state);
      EXPECT_EQ(MapState(e.item), e.state);
      EXPECT_EQ(Location(e.item), e.location);
      if (!e.file) continue;
      struct stat st {};
      ASSERT_EQ(::stat(e.file, &st), 0);
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(st.st_mtime, static_cast<time_t>(kTime));
      EXPECT_EQ(st.st_atime, static_cast<time_t>(kTime));
    }
    // These items are not meant to be real files, so no empty file may appear under the names they
    // would have had.
    for (const char* none : {"ordinary.txt", "head.txt", "member.txt"})
      EXPECT_FALSE(platform::PathExists(none)) << none;
    // The next round opens the same client_ again and rewrites the files it holds, so they are
    // closed here.
    client_disconnect(&client_);
    client_close(&client_);
  }
}

// A real file is replaced, never written through: a hard link to a file outside the game
// directory leaves that file as it was.
TEST_P(ExtractTest, RealFilesReplaceHardLinksInsteadOfWritingThroughThem) {
  // Hard links cannot cross file systems, so this directory has to be on the same one as dir_.
  TempDir outside;
  outside.Write("shared.exe", "outside content");
  const std::vector<uint8_t> fresh = Bytes("MZ new game");
  uint32_t alone = Item(kNone, "game.exe", 37, fresh, kNeed, 1700000000);
  uint32_t head = Group(kNone, {"GameTool", 28, Bytes("MZ tool")}, {{"lib.exe", 37, Bytes("MZ member")}},
                        MY_STATE_LIST_FIRST | MY_FLAG_REQUIRED | MY_FLAG_EXTRACT);
  // The three names cover a real file fetched alone, a group head with .dll appended for code 28,
  // and a group member. All start as links to the same outside file.
  for (const char* name : {"game.exe", "GameTool.dll", "lib.exe"})
    ASSERT_EQ(::link(outside.file("shared.exe").c_str(), dir_.file(name).c_str()), 0) << name;
  Open();
  ASSERT_EQ(Fetch({alone, head}), 0);
  EXPECT_EQ(outside.Read("shared.exe"), "outside content");
  EXPECT_EQ(File("game.exe"), fresh);
  EXPECT_EQ(dir_.Read("GameTool.dll"), "MZ tool");
  EXPECT_EQ(dir_.Read("lib.exe"), "MZ member");
  struct stat st {};
  ASSERT_EQ(::stat("game.exe", &st), 0);
  // A link count of 1 shows that the name now belongs to a file of its own; equal content alone
  // would not prove it.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mtime, 1700000000);
  // Nothing is left beside them.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// A block file's location is the index of its first block record, and its blocks run on to the
// next end record. Only marked blocks are fetched, each decoded to its own offset in the file.
TEST_P(ExtractTest, BlockFiles) {
  const std::vector<uint8_t> b0 = Text(1000, 'A'), b1 = Text(1000, 'B'), b2 = Text(500, 'C');
  // Block content goes into packblock_, not pack_. The offset is taken before the insert so that
  // it points at the start of this block's bytes.
  auto add_block = [&](const std::vector<uint8_t>& content, uint32_t file_offset, bool fetch) {
    std::vector<uint8_t> packed = RepoBuilder::Encode(content.data(), content.size());
    uint32_t at = static_cast<uint32_t>(packblock_.size());
    packblock_.insert(packblock_.end(), packed.begin(), packed.end());
    return builder_.AddBlock(
        {.state = static_cast<uint8_t>(fetch ? MY_STATE_BLOCKS | MY_FLAG_REQUIRED : MY_STATE_DONE),
         .file_offset = file_offset,
         .size = static_cast<uint32_t>(content.size()),
         .pack_offset = at,
         .packed = static_cast<uint32_t>(packed.size())});
  };
  uint32_t first = add_block(b0, 0, true);
  add_block(b1, 1000, false);
  uint32_t third = add_block(b2, 2000, true);
  builder_.AddBlockEnd();
  // The second file's only block is already done, so the walk has nothing to request for it.
  uint32_t present = add_block(b0, 0, false);
  builder_.AddBlockEnd();
  uint32_t dir = builder_.AddDir(kNone, "video");
  uint32_t file = builder_.AddItem(
      dir, "intro",
      {.code = 38, .state = MY_STATE_BLOCKS | MY_FLAG_REQUIRED, .size = 2500, .location = first});
  uint32_t done = builder_.AddItem(kNone, "ready",
                                   {.code = 38, .state = MY_STATE_BLOCKS, .size = 4096, .location = present});
  Open();

  // Counting mode only counts the marked blocks (and creates the file).
  client_.bytes_fetched = kNone;
  client_.bytes_to_fetch = 0;
  ASSERT_EQ(extract_block_file(&client_, "video\\intro.video", file), 0);
  // A block record is 17 bytes long, with the state in its first byte and the packed size at byte
  // 13. Only the first and third are marked, so only theirs are added up.
  uint32_t marked =
      Load32(client_.blocks.data() + 17 * first + 13) + Load32(client_.blocks.data() + 17 * third + 13);
  EXPECT_EQ(client_.bytes_to_fetch, marked);
  EXPECT_EQ(server_.data_requests, 0);
  EXPECT_TRUE(platform::FileExists("video/intro.video"));

  StartWalk();
  ASSERT_EQ(extract_block_file(&client_, "video\\intro.video", file), 0);
  // Every block present: the file is still created and gets its length.
  ASSERT_EQ(extract_block_file(&client_, "ready.video", done), 0);
  ASSERT_EQ(walk_->Finish(), 0);
  walk_.reset();
  EXPECT_EQ(client_.bytes_fetched, marked);
  // One data request for each marked block. The middle block is not fetched, so bytes 1000 to 1999
  // are left out of the comparison below.
  EXPECT_EQ(server_.data_requests, 2);
  std::vector<uint8_t> content = File("video/intro.video");
  ASSERT_EQ(content.size(), 2500u);
  EXPECT_TRUE(std::equal(b0.begin(), b0.end(), content.begin()));
  EXPECT_TRUE(std::equal(b2.begin(), b2.end(), content.begin() + 2000));
  EXPECT_EQ(client_.blocks[17 * first], MY_STATE_DONE);
  // In main.map the block records follow the tree area, so a block's state is found at
  // kTreeAreaSize plus 17 times its index.
  EXPECT_EQ(static_cast<uint8_t>(dir_.Read("main.map")[kTreeAreaSize + 17 * third]), MY_STATE_DONE);
  EXPECT_EQ(File("ready.video").size(), 4096u);

  // Without the network a marked block fails.
  client_.blocks[17 * first] = MY_STATE_BLOCKS | MY_FLAG_REQUIRED;
  // The block was marked again in memory, so the walk has a reason to ask for it and must fail
  // instead of leaving the file as it is.
  set_network_enabled(false);
  StartWalk();
  EXPECT_EQ(extract_block_file(&client_, "video\\intro.video", file), -1);
}

// A block file shared with a file outside the game directory is not patched through the link:
// it becomes a file of its own, every block fetched.
TEST_P(ExtractTest, ABlockFileThatIsAHardLinkBecomesAFileOfItsOwn) {
  TempDir outside;
  const std::vector<uint8_t> b0 = Text(1000, 'A'), b1 = Text(1000, 'B');
  outside.Write("shared.video", std::string(b0.begin(), b0.end()) + std::string(1000, 'x'));
  uint32_t first = 0;
  for (const auto* content : {&b0, &b1}) {
    std::vector<uint8_t> packed = RepoBuilder::Encode(content->data(), content->size());
    // The first block is recorded as done and only the second as missing. Patching just the second
    // would be enough for an ordinary file, so a correct first half shows that both were fetched.
    uint32_t index = builder_.AddBlock(
        {.state = static_cast<uint8_t>(content == &b0 ? MY_STATE_DONE : MY_STATE_BLOCKS | MY_FLAG_REQUIRED),
         .file_offset = content == &b0 ? 0u : 1000u,
         .size = 1000,
         .pack_offset = static_cast<uint32_t>(packblock_.size()),
         .packed = static_cast<uint32_t>(packed.size())});
    if (content == &b0) first = index;
    packblock_.insert(packblock_.end(), packed.begin(), packed.end());
  }
  builder_.AddBlockEnd();
  builder_.AddItem(
      kNone, "intro",
      {.code = 38, .state = MY_STATE_BLOCKS | MY_FLAG_REQUIRED, .size = 2000, .location = first});
  ASSERT_EQ(::link(outside.file("shared.video").c_str(), dir_.file("intro.video").c_str()), 0);
  Open();
  // The session's walks: counting, then fetching.
  WalkContext walk;
  walk.client = &client_;
  walk.recursive = true;
  walk.callback = download_item;
  // kNone makes the first walk count only. StartWalk then sets the field to 0, and the same
  // WalkContext walks the tree again to fetch.
  client_.bytes_fetched = kNone;
  ASSERT_EQ(walk_tree(&walk, nullptr, kNone), 0);
  StartWalk();
  ASSERT_EQ(walk_tree(&walk, nullptr, kNone), 0);
  ASSERT_EQ(walk_->Finish(), 0);
  EXPECT_EQ(outside.Read("shared.video"), std::string(b0.begin(), b0.end()) + std::string(1000, 'x'));
  std::vector<uint8_t> expected = b0;
  expected.insert(expected.end(), b1.begin(), b1.end());
  EXPECT_EQ(File("intro.video"), expected);
}

TEST_P(ExtractTest, ContentThatDoesNotMatchItsSizeFailsTheItem) {
  uint32_t short_stream = Item(kNone, "short", 12, Text(100, 's'));
  uint32_t short_raw = Item(kNone, "raw", 3, Bytes("abc"));
  Open();
  // The sizes are raised only in the client's tree: 101 against 100 decoded bytes, and 4 against 3
  // raw ones. Neither may leave any bytes in the data file.
  Store32(client_.tree.data() + short_stream + kSize, 101);
  Store32(client_.tree.data() + short_raw + kSize, 4);
  EXPECT_EQ(Fetch({short_stream}), -1);
  EXPECT_EQ(Fetch({short_raw}), -1);
  EXPECT_EQ(State(short_stream), kNeed);
  EXPECT_EQ(MapState(short_raw), kNeed);
  EXPECT_EQ(File("main.mapdata").size(), 0u);
}

TEST_P(ExtractTest, FailedDataFileWritesLeaveTheItemInItsFetchState) {
  uint32_t a = Item(kNone, "a", 12, Text(100, 'a'));
  uint32_t g = Group(kNone, {"g", 12, Text(10, 'g')}, {});
  Open();
  // A data file that cannot be written: the append's failure must not mark the item stored.
  client_.mapdata =
      SysCreateFileA("main.mapdata", platform::Access::kRead, platform::Disposition::kOpenExisting);
  // An item alone and a group are both tried, as each must keep its fetch state when its content
  // cannot be appended.
  EXPECT_EQ(Fetch({a}), -1);
  EXPECT_EQ(Fetch({g}), -1);
  EXPECT_EQ(State(a), kNeed);
  EXPECT_EQ(MapState(a), kNeed);
  EXPECT_EQ(MapState(g), MY_STATE_LIST_FIRST | MY_FLAG_REQUIRED);
  // 30 is the code for content that could not go into the data file, here and at the 4 GiB limit;
  // a real file that cannot be written gives 29.
  EXPECT_EQ(final_code(0), 30u);
}

// Locations are 32-bit. Content may end exactly at 4 GiB, but may not start there.
TEST_P(ExtractTest, DataFileLocationsStayBelow4GiB) {
  uint32_t a = Item(kNone, "a", 12, Text(16, 'a'));
  uint32_t b = Item(kNone, "b", 12, Text(16, 'b'));
  uint32_t g = Group(kNone, {"g", 12, Text(10, 'g')}, {});
  Open();
  // Leaves room for exactly 16 bytes: the first item goes to 0xFFFFFFF0 and ends at 0x100000000, a
  // start that no longer fits the field.
  ASSERT_TRUE(client_.mapdata.Truncate(0x100000000ull - 16));  // sparse
  ASSERT_EQ(Fetch({a}), 0);
  EXPECT_EQ(Load32(client_.tree.data() + a + kLocation), 0xFFFFFFF0u);
  // The data file now ends at 4 GiB: nothing more may start there.
  EXPECT_EQ(Fetch({b}), -1);
  EXPECT_EQ(Fetch({g}), -1);
  EXPECT_EQ(State(b), kNeed);
  EXPECT_EQ(final_code(0), 30u);
  uint64_t size = 0;
  ASSERT_TRUE(client_.mapdata.Size(&size));
  // The size is unchanged, so the two refused contents were not appended either.
  EXPECT_EQ(size, 0x100000000ull);
}

// Content larger than the decoder's window: pieces of 3 MiB recur with a few bytes changed,
// so that the stream refers back across the window's wrap.
std::vector<uint8_t> FarRepeats(size_t size, uint32_t seed) {
  // Pseudo-random bytes hardly compress by themselves, so the matches worth finding are the
  // repeats 3 MiB back. The top byte of x is used because the low bits of such a generator repeat
  // after a short cycle.
  std::vector<uint8_t> piece(3u << 20);
  uint32_t x = seed;
  for (uint8_t& byte : piece) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(x >> 24);
  }
  std::vector<uint8_t> v(size);
  // Every 4096th byte is replaced by the low byte of its page number: offset 4096 gets 1 and
  // offset 8192 gets 2. The repeats thus differ slightly, and data written at the wrong distance
  // is noticed.
  for (size_t i = 0; i < size; ++i) v[i] = i % 4096 ? piece[i % piece.size()] : static_cast<uint8_t>(i >> 12);
  return v;
}

// Items alone larger than the window are written into the data file as they decode, each at
// the place it was given when its unit started: in the order fetched, with no gap.
TEST_P(ExtractTest, LargeItemsDecodeInPiecesIntoTheirPlaces) {
  // 20 MiB, and 16 MiB plus a single byte for a size just over that mark.
  const std::vector<uint8_t> first = FarRepeats(20u << 20, 1), second = FarRepeats((16u << 20) + 1, 2);
  const std::vector<uint8_t> small = Text(5000, 's'), tail = Text(700, 't');
  uint32_t s = Item(kNone, "small", 12, small);
  uint32_t a = Item(kNone, "a", 12, first);
  uint32_t b = Item(kNone, "b", 12, second);
  uint32_t t = Item(kNone, "tail", 12, tail);
  Open();
  ASSERT_EQ(Fetch({s, a, b, t}), 0);
  EXPECT_EQ(Stored(a), first);
  EXPECT_EQ(Stored(b), second);
  EXPECT_EQ(Stored(s), small);
  EXPECT_EQ(Stored(t), tail);
  for (uint32_t item : {s, a, b, t}) EXPECT_EQ(MapState(item), MY_STATE_MAPDATA);
  // The large ones went at once; the batch followed at the walk's end.
  EXPECT_EQ(Location(a), 0u);
  EXPECT_EQ(Location(b), first.size());
  // The small item was queued first but waited in the batch, so it is stored behind both large
  // ones: queue order and storage order differ here.
  EXPECT_EQ(Location(s), first.size() + second.size());
  EXPECT_EQ(File("main.mapdata").size(), first.size() + second.size() + small.size() + tail.size());
}

// One that fails halfway marks nothing from it on, though what came after it may already be
// written in its place; the next walk stores both after what was left.
TEST_P(ExtractTest, ALargeItemThatFailsHalfwayLeavesItAndWhatFollowsToFetch) {
  const std::vector<uint8_t> first = FarRepeats(20u << 20, 3), second = FarRepeats(17u << 20, 4);
  // Even packed this is too big for a batch, so it is requested ahead of the two large items and
  // is done before the failure.
  const std::vector<uint8_t> before = FarRepeats(1u << 20, 5);
  uint32_t earlier = Item(kNone, "earlier", 12, before);
  uint32_t a = Item(kNone, "a", 12, first);
  uint32_t b = Item(kNone, "b", 12, second);
  Open();
  // The stream ends short: a's bytes stop two thirds in.
  const uint32_t packed = Load32(client_.tree.data() + a + kPacked);
  // Divided before multiplying, so the product cannot overflow. The request now covers two thirds
  // of the stream, and decoding runs out of input.
  Store32(client_.tree.data() + a + kPacked, packed / 3 * 2);
  EXPECT_EQ(Fetch({earlier, a, b}), -1);
  EXPECT_EQ(MapState(earlier), MY_STATE_MAPDATA);
  EXPECT_EQ(Stored(earlier), before);
  for (uint32_t item : {a, b}) {
    EXPECT_EQ(State(item), kNeed);
    EXPECT_EQ(MapState(item), kNeed);
  }
  Store32(client_.tree.data() + a + kPacked, packed);
  ASSERT_EQ(Fetch({a, b}), 0);
  EXPECT_EQ(Stored(a), first);
  EXPECT_EQ(Stored(b), second);
  // Only a lower bound is checked, because how much the failed walk left behind in the data file
  // is not fixed.
  EXPECT_GE(Location(a), before.size());
}

TEST_P(ExtractTest, RealFilesThatCannotBeWrittenOrLeaveTheGameDirectory) {
  // Code 37 uses the name as it is, so this item would be written to the parent of the game
  // directory; it is refused and stays to be fetched.
  uint32_t up = Item(kNone, "..", 37, Bytes("evil"));
  uint32_t blocked = Item(kNone, "blocked.exe", 37, Bytes("MZ"));
  uint32_t member_blocked = Group(kNone, {"g", 12, Bytes("head")}, {{"blocked2.exe", 37, Bytes("MZ")}});
  uint32_t emptied = Item(kNone, "was_folder.exe", 37, Bytes("MZ"));
  // A folder with something in it stands where the file belongs and is not cleared away, so the
  // write fails. An empty one is removed.
  dir_.Write("blocked.exe/inside", "");
  dir_.Write("blocked2.exe/inside", "");
  ASSERT_TRUE(platform::CreateDirectory(dir_.file("was_folder.exe")));
  Open();
  EXPECT_EQ(Fetch({up}), -1);
  EXPECT_EQ(State(up), kNeed);
  EXPECT_EQ(Fetch({blocked}), -1);
  EXPECT_EQ(final_code(0), 29u);
  EXPECT_EQ(MapState(blocked), kNeed);
  // The group's head could be stored, but its member cannot be written, so the head's state in
  // main.map must not change.
  EXPECT_EQ(Fetch({member_blocked}), -1);
  EXPECT_EQ(MapState(member_blocked), MY_STATE_LIST_FIRST | MY_FLAG_REQUIRED);
  EXPECT_EQ(dir_.Read("blocked.exe/inside"), "");
  // An empty folder where a file now belongs makes way.
  ASSERT_EQ(Fetch({emptied}), 0);
  EXPECT_EQ(dir_.Read("was_folder.exe"), "MZ");
}

// Runs each test with one decode thread and with four; SetUp passes the number on. The names are
// spelled out because gtest accepts only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(DecodeThreads, ExtractTest, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return info.param == 1 ? std::string("OneThread") : std::string("FourThreads");
                         });

}  // namespace
}  // namespace brimvale::patch
