// Random game trees and their upgrades, published with the real brimvale-publish, served by the
// real brimvale-patchd on loopback, installed and upgraded with the real brimvale-patch (some of
// them killed with SIGKILL at a random moment and run again), and each result held against the
// source tree by the independent reader of game_reader.h and by brimvale-patch --verify.
// A seed gives the same trees, versions, options and kill delay every time, so a divergence
// can be replayed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap/minisign_fixture.h"

namespace brimvale::testing::random_game {

struct SeedResult {
  uint64_t seed = 0;
  std::string made;                      // what the seed published, in one line
  int sessions = 0;                      // engine runs checked
  int kills = 0, kills_correct = 0;      // SIGKILLs that landed, and how many were healed
  int kills_rebuilt = 0;                 // healed ones whose repository was built again (all refetched)
  std::vector<std::string> divergences;  // "step: what" lines
};

// Paths of the tools and the folder that work folders are made in.
struct Setup {
  std::string build_dir;  // holds tools/publish/brimvale-publish, ...
  std::string work;       // an existing folder; each seed works in a folder of its own below
  bool keep = false;      // leave a seed's folder when it diverged
  std::shared_ptr<MinisignKey> release_key;  // signs the releases of some seeds; none: no seed is signed
};

// One random repository with two upgrades: a fresh install of the first version upgraded
// twice, fresh installs of the later ones, and (for some seeds) a signed release.
SeedResult RunRepositorySeed(const Setup& setup, uint64_t seed);

// One random repository installed or upgraded by a session killed with SIGKILL at a random
// moment (sometimes more than once), then run to its end.
SeedResult RunKillSeed(const Setup& setup, uint64_t seed);

// Publishes the tree at `source` into `folder` as version `version` (a first version: blocks
// above 20,000 bytes, of 4,096), and installs a published folder into `game` from the patch server. Each
// returns
// "" when it worked, else why not.
// With `previous`, the tree is published as the version after that folder's.
std::string PublishTree(const Setup& setup, const std::string& source, const std::string& folder,
                        uint32_t version, const std::string& previous = "");
std::string InstallFrom(const Setup& setup, const std::string& folder, const std::string& game);

}  // namespace brimvale::testing::random_game
