// Matching the source against the previous version: same path and kind keep the node, what
// changed is rewritten, block files stay put on a small change.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/tools/publish/fixture.h"

namespace brimvale::tools::publish {
namespace {

namespace pf = brimvale::patch;

using PublishMatch = PlanFixture;

// Publishes a first version, matches a second one against it, and checks the marks left on both
// sides: the flags and offsets of the source entries, and the matched flag of the previous nodes.
// Publish has to run before Next, which matches against the prev_ and index_ that Publish fills.
// CheckSmallChange then judges the same matched tree and index.
TEST_F(PublishMatch, SamePathAndKindKeepsTheNodeAndChangesAreSeen) {
  Publish({{"same.txt", "same"},
           {"edit.txt", "old"},
           {"grow.txt", "x"},
           {"Case.txt", "case"},
           {"turns/into_dir.txt", "f"},
           {"flag.cfg", "cfg"},
           {"gone.txt", "bye"}});
  Next({{"same.txt", "same"},
        {"edit.txt", "new"},  // same size, other bytes
        {"grow.txt", "xx"},
        {"case.txt", "case"},                   // only the case differs: a new node
        {"turns/into_dir.txt/inner.txt", "i"},  // the file became a directory
        {"flag.cfg", "cfg"},
        {"added.txt", "new"}},
       {"*.cfg"});  // flag.cfg becomes a real file
  struct Want {
    const char* rel;
    bool is_new, content_changed;
  };
  // flag.cfg has the same bytes in both versions, yet counts as changed because its kind differs;
  // it still keeps its node. "turns" is a directory in both versions, so nothing about it changes.
  for (const Want& w :
       {Want{"same.txt", false, false}, Want{"edit.txt", false, true}, Want{"grow.txt", false, true},
        Want{"case.txt", true, true}, Want{"turns/into_dir.txt", true, true}, Want{"flag.cfg", false, true},
        Want{"added.txt", true, true}, Want{"turns", false, false}}) {
    SCOPED_TRACE(w.rel);
    const Entry& e = At(w.rel);
    EXPECT_EQ(e.is_new, w.is_new);
    EXPECT_EQ(e.content_changed, w.content_changed);
    // The two flags agree only because grouping has not run yet; it can also mark unchanged files
    // for rewriting, as when the head of an older group changes.
    EXPECT_EQ(e.rewrite, w.content_changed);
  }
  EXPECT_EQ(At("same.txt").offset, Node("same.txt")->offset);
  EXPECT_EQ(At("turns").offset, Node("turns")->offset);
  // The old file node of turns/into_dir.txt stays unmatched although a directory now has that very
  // path.
  for (const char* gone : {"Case.txt", "turns/into_dir.txt", "gone.txt"})
    EXPECT_FALSE(Node(gone)->matched) << gone;
  EXPECT_TRUE(Node("same.txt")->matched);
}

TEST_F(PublishMatch, ASmallChangeRefusesAChangedAddedOrRemovedBlockFile) {
  // 5000 bytes is above the fixture's threshold of 3000, so these files are stored as five blocks
  // of 1000.
  const std::string blocks(5000, 'b');
  struct Case {
    const char* what;
    Files v2;
    const char* error;
  };
  const Case cases[] = {
      {"changed", {{"keep.assets", blocks}, {"w.assets", blocks + "!"}}, "w.assets: a block file changed"},
      {"added",
       {{"keep.assets", blocks}, {"w.assets", blocks}, {"n.assets", blocks}},
       "n.assets: a block file was added"},
      {"removed", {{"keep.assets", blocks}}, "v2/w.assets: a block file was removed"},
      {"unchanged", {{"keep.assets", blocks}, {"w.assets", blocks}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prev_ = {};
    index_ = {};
    tree_ = {};
    // Writing V2 only adds files, so without this the n.assets of the "added" case would still be
    // in v2 and spoil the two cases after it.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    Publish({{"keep.assets", blocks}, {"w.assets", blocks}});
    Next(c.v2);
    std::string error;
    // A null error marks the one case that must be accepted.
    EXPECT_EQ(CheckSmallChange(tree_, index_, &error), c.error == nullptr);
    if (c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace brimvale::tools::publish
