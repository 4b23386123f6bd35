// Grouping small files: per directory and payload kind, within the limits, and on an update
// only what has to be sent again.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/tools/publish/fixture.h"
#include "tools/publish/group_plan.h"

namespace brimvale::tools::publish {
namespace {

namespace pf = brimvale::patch;

// A first version's tree of small files: DIRS directories, FILES[d] sizes each.
SourceTree SmallFiles(const std::vector<std::vector<std::pair<std::string, uint64_t>>>& dirs) {
  // Builds the tree by hand, without files or hashes: sizes, classes, codes and parent links are
  // filled in directly.
  SourceTree tree;
  for (size_t d = 0; d < dirs.size(); ++d) {
    Entry dir;
    dir.is_dir = true;
    dir.name = dir.rel = "d" + std::to_string(d);
    // Entries refer to each other by index, because push_back may move the vector's elements and
    // leave a pointer or reference dangling.
    int dir_index = static_cast<int>(tree.entries.size());
    tree.entries.push_back(dir);
    tree.top.push_back(dir_index);
    for (const auto& [name, size] : dirs[d]) {
      Entry e;
      e.name = e.rel = name;
      e.parent = dir_index;
      size_t stem = 0;
      e.code = static_cast<uint8_t>(pf::code_for_file_name(name.data(), name.size(), &stem));
      e.stem = name.substr(0, stem);
      e.size = size;
      e.cls = size == 0 ? Class::kEmpty : Class::kSmall;
      // The index is taken before the push, so it is the place where the new entry is about to
      // land.
      tree.entries[dir_index].children.push_back(static_cast<int>(tree.entries.size()));
      tree.entries.push_back(e);
    }
  }
  return tree;
}

// Turns member indices into names, keeping the order of groups and members, so a comparison checks
// the order as well as the contents.
std::vector<std::vector<std::string>> Names(const SourceTree& tree, const std::vector<Group>& groups) {
  std::vector<std::vector<std::string>> names;
  for (const Group& g : groups) {
    names.emplace_back();
    for (int m : g.members) names.back().push_back(tree.entries[m].name);
  }
  return names;
}

TEST(PublishGroups, AFirstVersionGroupsPerDirectoryAndPayloadKind) {
  std::vector<Placeholder> none;
  // ".png" is stored raw, ".txt" compressed: they never share a blob.
  SourceTree tree = SmallFiles({{{"a.txt", 10}, {"b.png", 10}, {"c.txt", 10}, {"d.png", 10}, {"e.txt", 0}},
                                {{"f.txt", 10}, {"g.txt", 10}},
                                {{"lone.txt", 10}, {"lone.png", 10}}});
  // The third directory has two files but only one of each kind. Either group would have a single
  // member, so neither is made.
  std::vector<Group> groups = PlanGroups(nullptr, &tree, &none);
  EXPECT_EQ(Names(tree, groups), (std::vector<std::vector<std::string>>{
                                     {"a.txt", "c.txt"}, {"b.png", "d.png"}, {"f.txt", "g.txt"}}));
  EXPECT_FALSE(groups[0].raw);
  EXPECT_TRUE(groups[1].raw);
  // The link has to hold both ways: a group lists its members, and each member stores its group's
  // number and its own position there.
  for (size_t g = 0; g < groups.size(); ++g) {
    for (size_t k = 0; k < groups[g].members.size(); ++k) {
      const Entry& e = tree.entries[groups[g].members[k]];
      EXPECT_EQ(e.group, static_cast<int>(g));
      EXPECT_EQ(e.group_index, k);
    }
  }
  for (const Entry& e : tree.entries) {
    if (e.name == "lone.txt" || e.name == "lone.png" || e.name == "e.txt") {
      EXPECT_EQ(e.group, -1) << e.name;
    }
  }
}

TEST(PublishGroups, LimitsOfPayloadAndCount) {
  std::vector<Placeholder> none;
  const uint64_t quarter = kGroupPayloadLimit / 4;
  // Payload: four quarters fill a group exactly; the fifth starts the next one.
  SourceTree by_payload = SmallFiles({{{"1.txt", quarter}, {"2.txt", quarter}, {"3.txt", quarter},
                                       {"4.txt", quarter}, {"5.txt", 1}, {"6.txt", quarter}}});
  // Four quarters reach the limit exactly and still fit. The one byte of 5.txt would exceed it, so
  // it opens a second group, where 6.txt fits as well (1 + quarter).
  EXPECT_EQ(Names(by_payload, PlanGroups(nullptr, &by_payload, &none)),
            (std::vector<std::vector<std::string>>{{"1.txt", "2.txt", "3.txt", "4.txt"}, {"5.txt", "6.txt"}}));
  // Count: 1024 members at most.
  std::vector<std::pair<std::string, uint64_t>> many;
  // Two files over the limit rather than one, because a remainder of one would not form a group
  // and there would be nothing to count. At one byte each, the count closes the first group, not
  // the payload.
  for (unsigned i = 0; i < kGroupMaxItems + 2; ++i) many.emplace_back("f" + std::to_string(i) + ".txt", 1);
  SourceTree by_count = SmallFiles({many});
  std::vector<Group> groups = PlanGroups(nullptr, &by_count, &none);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].members.size(), kGroupMaxItems);
  EXPECT_EQ(groups[1].members.size(), 2u);
}

using PublishGroupUpdate = PlanFixture;

TEST_F(PublishGroupUpdate, AnUnchangedGroupStaysWhole) {
  Publish({{"keep/a.txt", "a"}, {"keep/b.txt", "b"}, {"keep/c.txt", "c"}});
  // Makes sure the first version really was grouped, with a.txt as the head. Otherwise the checks
  // below would say nothing about groups.
  ASSERT_EQ(Node("keep/a.txt")->state, pf::MY_STATE_LIST_FIRST);
  Next({{"keep/a.txt", "a"}, {"keep/b.txt", "b"}, {"keep/c.txt", "c"}, {"keep/new.txt", "n"}});
  // Adding a file to the directory does not reopen the old group, so nothing of it is sent again.
  EXPECT_TRUE(PlanUpdateGroups().empty());
  EXPECT_TRUE(placeholders_.empty());
  for (const char* rel : {"keep/a.txt", "keep/b.txt", "keep/c.txt"}) EXPECT_FALSE(At(rel).rewrite) << rel;
  EXPECT_TRUE(At("keep/new.txt").rewrite);  // alone: a group of one travels as an item
  EXPECT_EQ(At("keep/new.txt").group, -1);
}

TEST_F(PublishGroupUpdate, ChangedAndRemovedMembersLeavePlaceholdersAndTravelInNewGroups) {
  Publish({{"g/a.txt", "a"}, {"g/b.txt", "b"}, {"g/c.txt", "c"}, {"g/d.txt", "d"}, {"g/e.txt", "e"}});
  // The old offsets are noted here to be compared with the placeholders and with the node that
  // b.txt replaces.
  const uint32_t b = Node("g/b.txt")->offset, d = Node("g/d.txt")->offset;
  Next({{"g/a.txt", "a"}, {"g/b.txt", "B!"}, {"g/c.txt", "c"}, {"g/e.txt", "e"}, {"g/f.txt", "f"}});
  std::vector<Group> groups = PlanUpdateGroups();
  // The old group keeps its head and unchanged members.
  for (const char* rel : {"g/a.txt", "g/c.txt", "g/e.txt"}) {
    EXPECT_FALSE(At(rel).rewrite) << rel;
    EXPECT_FALSE(At(rel).is_new) << rel;
  }
  // One placeholder for each old member that no longer holds: b.txt changed and d.txt is gone. The
  // removed flag tells the two apart.
  ASSERT_EQ(placeholders_.size(), 2u);
  EXPECT_EQ(placeholders_[0].offset, b);
  EXPECT_FALSE(placeholders_[0].removed);
  EXPECT_EQ(placeholders_[1].offset, d);
  EXPECT_TRUE(placeholders_[1].removed);
  EXPECT_TRUE(Node("g/d.txt")->matched);  // not deleted as an ordinary item
  // The changed member's content moves to a new node, grouped with the new file only.
  EXPECT_TRUE(At("g/b.txt").is_new);
  // The new node remembers the offset of the old one whose content it takes over.
  EXPECT_EQ(At("g/b.txt").replaces, b);
  EXPECT_EQ(Names(tree_, groups), (std::vector<std::vector<std::string>>{{"b.txt", "f.txt"}}));
}

TEST_F(PublishGroupUpdate, AGroupIsSentAgainInFullWhenItsHeadOrARealFileMemberChanges) {
  struct Case {
    const char* what;
    Files v2;
  };
  const Case cases[] = {
      {"the head changed", {{"g/a.txt", "A!"}, {"g/b.txt", "b"}, {"g/c", "c"}}},
      {"the head was removed", {{"g/b.txt", "b"}, {"g/c", "c"}}},
      // Extension code 37 is a real file: an old copy written as a placeholder would replace it.
      {"a real file member changed", {{"g/a.txt", "a"}, {"g/b.txt", "b"}, {"g/c", "C!"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing. Next only writes files, so a g/a.txt left in v2 by the first
    // case would still be scanned in the second, where the head must be missing.
    prev_ = {};
    index_ = {};
    tree_ = {};
    placeholders_.clear();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    Publish({{"g/a.txt", "a"}, {"g/b.txt", "b"}, {"g/c", "c"}});
    ASSERT_EQ(Node("g/a.txt")->state, pf::MY_STATE_LIST_FIRST);
    ASSERT_EQ(Node("g/c")->state, pf::MY_STATE_LIST_MEMBER);
    Next(c.v2);
    std::vector<Group> groups = PlanUpdateGroups();
    EXPECT_TRUE(placeholders_.empty());
    // All files of the new version end up in one group, the unchanged ones included: 3, 2 and 3
    // members for the three cases.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].members.size(), c.v2.size());
    for (const auto& [rel, content] : c.v2) {
      EXPECT_TRUE(At(rel).rewrite) << rel;
      // The files are rewritten under their existing nodes, unlike a changed member that leaves a
      // placeholder and moves to a new node.
      EXPECT_FALSE(At(rel).is_new) << rel;
    }
  }
}

}  // namespace
}  // namespace brimvale::tools::publish
