// Grouping small files: per directory and payload kind, within the limits, and on an update
// only what has to be sent again.
#include <gtest/gtest.h>

#include "tests/tools/publish/fixture.h"
#include "tools/publish/group_plan.h"

namespace brimvale::tools::publish {
namespace {

namespace pf = brimvale::patch;

// A first version's tree of small files: DIRS directories, FILES[d] sizes each.
SourceTree SmallFiles(const std::vector<std::vector<std::pair<std::string, uint64_t>>>& dirs) {
  SourceTree tree;
  for (size_t d = 0; d < dirs.size(); ++d) {
    Entry dir;
    dir.is_dir = true;
    dir.name = dir.rel = "d" + std::to_string(d);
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
      tree.entries[dir_index].children.push_back(static_cast<int>(tree.entries.size()));
      tree.entries.push_back(e);
    }
  }
  return tree;
}

std::vector<std::vector<std::string>> Names(const SourceTree& tree, const std::vector<Group>& groups) {
  std::vector<std::vector<std::string>> names;
  for (const Group& g : groups) {
    names.emplace_back();
    for (int m : g.members) names.back().push_back(tree.entries[m].name);
  }
  return names;
}

TEST(PublishGroups, AFirstVersionGroupsPerDirectoryAndPayloadKind) {
  // ".png" is stored raw, ".txt" compressed: they never share a blob.
  SourceTree tree = SmallFiles({{{"a.txt", 10}, {"b.png", 10}, {"c.txt", 10}, {"d.png", 10}, {"e.txt", 0}},
                                {{"f.txt", 10}, {"g.txt", 10}},
                                {{"lone.txt", 10}, {"lone.png", 10}}});
  std::vector<Group> groups = PlanGroups(nullptr, nullptr, &tree);
  EXPECT_EQ(Names(tree, groups), (std::vector<std::vector<std::string>>{
                                     {"a.txt", "c.txt"}, {"b.png", "d.png"}, {"f.txt", "g.txt"}}));
  EXPECT_FALSE(groups[0].raw);
  EXPECT_TRUE(groups[1].raw);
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
  const uint64_t quarter = kGroupPayloadLimit / 4;
  // Payload: four quarters fill a group exactly; the fifth starts the next one.
  SourceTree by_payload = SmallFiles({{{"1.txt", quarter}, {"2.txt", quarter}, {"3.txt", quarter},
                                       {"4.txt", quarter}, {"5.txt", 1}, {"6.txt", quarter}}});
  EXPECT_EQ(Names(by_payload, PlanGroups(nullptr, nullptr, &by_payload)),
            (std::vector<std::vector<std::string>>{{"1.txt", "2.txt", "3.txt", "4.txt"}, {"5.txt", "6.txt"}}));
  // Count: 1024 members at most.
  std::vector<std::pair<std::string, uint64_t>> many;
  for (unsigned i = 0; i < kGroupMaxItems + 2; ++i) many.emplace_back("f" + std::to_string(i) + ".txt", 1);
  SourceTree by_count = SmallFiles({many});
  std::vector<Group> groups = PlanGroups(nullptr, nullptr, &by_count);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].members.size(), kGroupMaxItems);
  EXPECT_EQ(groups[1].members.size(), 2u);
}

using PublishGroupUpdate = PlanFixture;

TEST_F(PublishGroupUpdate, AnIntactGroupStaysAndAChangedMemberResendsItsGroup) {
  Publish({{"keep/a.txt", "a"}, {"keep/b.txt", "b"}, {"edit/a.txt", "a"}, {"edit/b.txt", "b"}, {"edit/c.txt", "c"}});
  ASSERT_EQ(Node("keep/a.txt")->state, pf::MY_STATE_LIST_FIRST);
  Next({{"keep/a.txt", "a"}, {"keep/b.txt", "b"}, {"edit/a.txt", "a"}, {"edit/b.txt", "B!"}, {"edit/c.txt", "c"},
        {"edit/new.txt", "n"}});
  std::vector<Group> groups = PlanGroups(&prev_, &index_, &tree_);
  EXPECT_FALSE(At("keep/a.txt").rewrite);
  EXPECT_FALSE(At("keep/b.txt").rewrite);
  EXPECT_EQ(At("keep/a.txt").group, -1);
  // The engine rewrites a whole group: every member of the changed one travels again.
  EXPECT_EQ(Names(tree_, groups),
            (std::vector<std::vector<std::string>>{{"a.txt", "b.txt", "c.txt", "new.txt"}}));
  EXPECT_EQ(tree_.entries[groups[0].members[0]].rel, "edit/a.txt");
  EXPECT_TRUE(At("edit/a.txt").rewrite);
}

}  // namespace
}  // namespace brimvale::tools::publish
