// A published first version and the scanned, hashed source of the next one, for the tests of
// the planning units.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "support/temp_dir.h"
#include "tools/publish/group_plan.h"
#include "tools/publish/match.h"
#include "tools/publish/previous.h"
#include "tools/publish/source_scan.h"

namespace brimvale::tools::publish {

class PlanFixture : public ::testing::Test {
 protected:
  using Files = std::map<std::string, std::string>;

  // Publishes V1 (block files above 3000 bytes, 1000-byte blocks) and loads it as the previous
  // version.
  void Publish(const Files& v1) {
    ASSERT_GE(sodium_init(), 0);
    for (const auto& [path, content] : v1) dir_.Write("v1/" + path, content);
    PublishOptions options;
    options.version = 0x00010001;
    options.block_threshold = 3000;
    options.block_size = 1000;
    options.jobs = 1;
    options.level = 0;
    PublishSummary summary;
    std::string error;
    ASSERT_TRUE(publish_build(dir_.file("v1"), dir_.file("out1"), options, &summary, &error)) << error;
    ASSERT_TRUE(LoadPrevious(dir_.file("out1"), &prev_, &error)) << error;
    ASSERT_TRUE(IndexPrevious(prev_, &index_, &error)) << error;
  }

  // Scans and hashes V2 and matches it against the previous version.
  void Next(const Files& v2, const std::vector<std::string>& extract = default_extract_patterns()) {
    for (const auto& [path, content] : v2) dir_.Write("v2/" + path, content);
    tree_.root = dir_.file("v2");
    std::string error;
    ASSERT_TRUE(ScanSource(extract, 3000, &tree_, &error)) << error;
    ASSERT_TRUE(HashSource(1000, 2, nullptr, 0, &tree_, &error)) << error;
    MatchPrevious(prev_, &index_, &tree_);
  }

  // The groups of the update, as the publisher plans them after the match.
  std::vector<Group> PlanUpdateGroups() {
    PrevGroups previous{&prev_, &index_, {}, {}};
    std::string error;
    EXPECT_TRUE(ReadPrevGroups(prev_, index_, &previous.groups, &error)) << error;
    std::vector<Group> groups = PlanGroups(&previous, &tree_, &placeholders_);
    retired_ = previous.retired;
    return groups;
  }

  // Turns the previous version's group of the file at PATH into the layout of older
  // publishers, whose head was the group's first file: that file's node carries the blob (in
  // memory, and the blob's header in the pack on disk) and the anchor becomes vacant.
  void AsOldLayout(const std::string& path) {
    const uint32_t a = Anchor(path)->offset, head = Node(path)->offset;
    std::vector<uint8_t>& tree = prev_.image.tree;
    const uint32_t location = patch::Load32(&tree[a + patch::item_node::kLocation]);
    const uint32_t second = patch::Load32(&tree[head + patch::item_node::kPacked]);
    std::memcpy(&tree[head + patch::item_node::kState], &tree[a + patch::item_node::kState], 1);
    std::memcpy(&tree[head + patch::item_node::kLocation], &tree[a + patch::item_node::kLocation], 8);
    tree[a] = patch::kKindVacant;
    for (uint32_t m = second; m != patch::kNone; m = patch::Load32(&tree[m + patch::item_node::kPacked]))
      patch::Store32(&tree[m + patch::item_node::kLocation], head);
    std::fstream pack(dir_.file("out1/main.pack"), std::ios::in | std::ios::out | std::ios::binary);
    pack.seekp(location + 4);
    pack.write(reinterpret_cast<const char*>(&second), 4);  // little-endian, as the machine
    pack.close();
    index_ = {};
    std::string error;
    ASSERT_TRUE(IndexPrevious(prev_, &index_, &error)) << error;
  }

  Entry& At(const std::string& rel) {
    for (Entry& e : tree_.entries) {
      if (e.rel == rel) return e;
    }
    ADD_FAILURE() << "no entry " << rel;
    static Entry none;
    return none;
  }
  int IndexOf(const std::string& rel) { return static_cast<int>(&At(rel) - tree_.entries.data()); }
  // The previous node at a "/"-separated engine path (a group's anchor, which shares its first
  // member's path, with ANCHOR).
  const PrevNode* Node(const std::string& path, bool anchor = false) {
    for (const PrevNode& n : index_.nodes) {
      if (n.anchor == anchor && index_.PathOf(n.offset) == path) return &n;
    }
    return nullptr;
  }
  const PrevNode* Anchor(const std::string& path) { return Node(path, true); }

  testing::TempDir dir_;
  Previous prev_;
  PrevIndex index_;
  SourceTree tree_;
  std::vector<Placeholder> placeholders_;
  std::vector<uint32_t> retired_;  // anchors the last PlanUpdateGroups gave up
};

}  // namespace brimvale::tools::publish
