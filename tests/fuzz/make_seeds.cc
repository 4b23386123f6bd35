// Writes seed inputs for the fuzz targets: make_seeds DIR_FILE_CORPUS DIR_TREE_CORPUS.
#include <cstdio>
#include <string>
#include <vector>

#include "patch/repo_builder.h"

using brimvale::patch::kNone;
using brimvale::testing::RepoBuilder;

namespace {

RepoBuilder Sample() {
  RepoBuilder b;
  uint32_t data = b.AddDir(kNone, "data");
  b.AddItem(data, "hero", {.code = 2, .size = 10});
  b.AddVacant(data);
  uint32_t sub = b.AddDir(data, "sub");
  b.AddItem(sub, "tool.exe", {.code = 37});
  b.AddItem(kNone, "big", {.code = 36, .state = brimvale::patch::MY_STATE_BLOCKS, .location = 0});
  b.AddBlock({.size = 100});
  b.AddBlockEnd();
  b.AddLevel({1, 2});
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR_FILE_CORPUS DIR_TREE_CORPUS\n", argv[0]);
    return 2;
  }
  RepoBuilder b = Sample();
  RepoBuilder::WriteFile(std::string(argv[1]) + "/sample", b.Build());
  RepoBuilder::WriteFile(std::string(argv[1]) + "/sample-no-end-mark", b.Build(false));

  std::vector<uint8_t> raw(brimvale::patch::kDirHeaderSize);
  b.header().Serialize(raw.data());
  raw.push_back(static_cast<uint8_t>(b.block_count()));
  raw.push_back(static_cast<uint8_t>(b.levels().size() / brimvale::patch::kLevelEntrySize));
  raw.insert(raw.end(), b.blocks().begin(), b.blocks().end());
  raw.insert(raw.end(), b.levels().begin(), b.levels().end());
  raw.insert(raw.end(), b.tree().begin(), b.tree().begin() + b.tree_size());
  raw[20] = 1;  // level count
  RepoBuilder::WriteFile(std::string(argv[2]) + "/sample", raw);
  return 0;
}
