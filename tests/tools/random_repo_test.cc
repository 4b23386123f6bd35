// Random repositories, upgrades and kills, checked by an independent reader of the formats.
// CI runs a few seeds; for long runs set
//   BRIMVALE_RANDOM_REPOS=N     repositories (default 40)
//   BRIMVALE_RANDOM_KILLS=N     killed sessions (default 20)
//   BRIMVALE_RANDOM_SEED=S      the first seed (default 1); seeds S, S+1, ... are run
//   BRIMVALE_RANDOM_JOBS=N      seeds run at once (default 4)
//   BRIMVALE_RANDOM_KEEP=1      keep the work folder of a seed that diverged
// A divergence names its seed; BRIMVALE_RANDOM_SEED=S with a count of 1 replays it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "tools/game_reader.h"
#include "tools/random_game.h"

namespace brimvale::testing {
namespace {

namespace rg = random_game;

// An unset or empty variable gives the fallback. Base 0 lets strtoull take hex and octal too, so
// 0x10 means 16 and 010 means 8. Text that starts with no number gives 0, not the fallback.
uint64_t Setting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

// Worker threads take indexes from one shared counter until it reaches count, and `one` runs on
// several threads at once with the same setup. Results stand in seed order, whichever seed
// finishes first: with first 7 and count 3, results[0..2] hold seeds 7, 8 and 9. A count of 0
// starts no thread and returns an empty vector.
std::vector<rg::SeedResult> RunSeeds(uint64_t count, rg::SeedResult (*one)(const rg::Setup&, uint64_t),
                                     const rg::Setup& setup) {
  const uint64_t first = Setting("BRIMVALE_RANDOM_SEED", 1);
  // At least one job, since with 0 no thread would start and every result would stay at its
  // defaults, which have no divergences and so look like a pass.
  const uint64_t jobs = std::max<uint64_t>(1, Setting("BRIMVALE_RANDOM_JOBS", 4));
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<rg::SeedResult> results(count);
  std::atomic<uint64_t> next{0};
  std::mutex print;
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < std::min(jobs, count); ++t) {
    threads.emplace_back([&] {
      // The increment is atomic, so no two threads get the same seed. Each thread ends on a claim
      // at or past count, which touches no slot.
      for (uint64_t i; (i = next++) < count;) {
        results[i] = one(setup, first + i);
        if (!results[i].divergences.empty()) {
          // Held for the whole report, so that the lines of two diverged seeds don't mix.
          std::lock_guard<std::mutex> lock(print);
          std::fprintf(stderr, "seed %llu diverged: %s\n", static_cast<unsigned long long>(first + i),
                       results[i].made.c_str());
          const std::vector<std::string>& all = results[i].divergences;
          for (size_t k = 0; k < all.size() && k < 30; ++k) std::fprintf(stderr, "  %s\n", all[k].c_str());
          if (all.size() > 30) std::fprintf(stderr, "  ... and %zu more\n", all.size() - 30);
        }
      }
    });
  }
  // The threads hold references to this function's locals, so all must end before it returns.
  for (std::thread& t : threads) t.join();
  return results;
}

// The work folder normally lies in `dir`, and the release key is made from a path there, so `dir`
// has to outlive every use of the setup.
rg::Setup MakeSetup(const TempDir& dir) {
  rg::Setup setup;
  setup.build_dir = BuildDir();
  setup.work = dir.path().string();
  setup.keep = Setting("BRIMVALE_RANDOM_KEEP", 0) != 0;
  if (setup.keep) {
    // A folder of its own that outlives the test, named on standard error.
    std::string kept = (std::filesystem::temp_directory_path() / "brimvale-random-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, hence the mutable data(). If it fails,
    // work stays in the test's own folder, and the message below names that one.
    if (::mkdtemp(kept.data())) setup.work = kept;
    std::fprintf(stderr, "work folders of diverged seeds stay in %s\n", setup.work.c_str());
  }
  if (::access("/usr/bin/minisign", X_OK) == 0) {
    auto key = std::make_shared<MinisignKey>(dir.file("release"));
    if (key->ok()) setup.release_key = key;
  }
  return setup;
}

namespace fs = std::filesystem;
namespace f = formats;

// Opening for both reading and writing keeps the old content; out alone would truncate the file.
// The file must already exist, and a write inside it leaves its length as it was.
void Overwrite(const std::string& path, size_t at, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The offset of the node at a path in the installed directory file.
uint32_t NodeAt(const std::string& game, const std::string& path) {
  // A directory file that can't be read or loaded and a path that isn't in the tree both give
  // kNone. The damages below use the offset found here in main.map as well.
  std::string image;
  f::DirFile dir;
  if (!f::ReadWhole(game + "/main.dir", &image) || !dir.Load(image).empty()) return f::kNone;
  std::string error;
  for (const f::TreeNode& n : f::WalkTree(dir.tree, dir.tree_size, &error))
    if (n.path == path) return n.offset;
  return f::kNone;
}

// Reads a little-endian 32-bit value, or gives kNone when fewer than four bytes remain at `at`.
uint32_t MapField32(const std::string& game, size_t at) {
  std::string map;
  f::ReadWhole(game + "/main.map", &map);
  return at + 4 <= map.size() ? f::Le32(reinterpret_cast<const uint8_t*>(map.data()) + at) : f::kNone;
}

// The reader must see what a faulty engine could leave: each damage of a sound installation is
// reported under its rule, and the sound one passes.
TEST(GameReader, NamesEveryDamageOfASoundInstallation) {
  TempDir dir;
  rg::Setup setup = MakeSetup(dir);
  dir.Write("src/data/a.txt", std::string(3000, 'a') + "quest");
  dir.Write("src/data/b.xml", "<item id=\"7\"/>");
  dir.Write("src/data/c.png", std::string(200, '\x89'));
  dir.Write("src/bin/tool.exe", "MZ" + std::string(1000, '\x01'));
  dir.Write("src/README", "read me");
  dir.Write("src/deep/x/y/z.lua", "return 1");
  dir.Write("src/bin/lib.dll", "MZ library");
  std::string big;
  // 50,000 bytes is above the 20,000 limit, so this file is published in blocks: twelve of 4,096
  // bytes and a last one of 848. The pattern repeats every 251 bytes, which doesn't divide 4,096,
  // so each full block starts 80 bytes further into it and no two are alike.
  for (int i = 0; i < 50000; ++i) big += static_cast<char>(i * 7 % 251);
  dir.Write("src/big.assets", big);
  ASSERT_EQ(rg::PublishTree(setup, dir.file("src"), dir.file("pub"), 0x06020006), "");

  struct Damage {
    const char* name;
    // Text that must occur somewhere in the joined report; further lines are allowed. Empty means
    // that the report itself must be empty.
    const char* reported;
    std::function<void(const std::string& game)> apply;
  };
  const std::vector<Damage> damages = {
      {"nothing", "", [](const std::string&) {}},
      {"a data-file byte", "[content] data/a.txt",
       [](const std::string& g) {
         // The field 34 bytes into the file's node in main.map gives the place of its content in
         // main.mapdata.
         Overwrite(g + "/main.mapdata", MapField32(g, NodeAt(g, "data/a.txt") + 34), "x");
       }},
      {"the data file unscrambled", "[content]",
       [](const std::string& g) {
         std::string data;
         f::ReadWhole(g + "/main.mapdata", &data);
         // The length stays the same, so only a comparison of the content can show this damage.
         for (char& c : data) c = static_cast<char>(f::Unscramble(static_cast<uint8_t>(c)));
         Overwrite(g + "/main.mapdata", 0, data);
       }},
      {"bytes no item holds", "belong to no item",
       [](const std::string& g) {
         std::ofstream(g + "/main.mapdata", std::ios::app | std::ios::binary) << "junk";
       }},
      {"a real file's byte", "[content] bin/tool.exe",
       [](const std::string& g) { Overwrite(g + "/bin/tool.exe", 5, "?"); }},
      {"a real file cut", "[file] README", [](const std::string& g) { fs::resize_file(g + "/README", 3); }},
      {"a real file gone", "[file] bin/lib.dll",
       [](const std::string& g) { fs::remove(g + "/bin/lib.dll"); }},
      {"a real file's time", "[times] bin/tool.exe",
       [](const std::string& g) {
         fs::last_write_time(g + "/bin/tool.exe",
                             fs::last_write_time(g + "/bin/tool.exe") + std::chrono::hours(1));
       }},
      {"a block file's block", "[content] big.assets",
       [](const std::string& g) { Overwrite(g + "/big.assets", 30000, "!"); }},
      {"an item's state", "[state] data/b.xml",
       [](const std::string& g) { Overwrite(g + "/main.map", NodeAt(g, "data/b.xml") + 13, "\x02"); }},
      {"a folder's first child", "[map] tree byte",
       [](const std::string& g) {
         Overwrite(g + "/main.map", NodeAt(g, "deep/x") + 13, "\xff\xff\xff\xff");
       }},
      {"a block still to fetch", "[blocks] entry 0",
       [](const std::string& g) { Overwrite(g + "/main.map", 2048000, "\x46"); }},
      {"the level table cut", "[map] main.map is",
       [](const std::string& g) { fs::resize_file(g + "/main.map", fs::file_size(g + "/main.map") - 8); }},
      {"a stray file", "[file] stray.bin is on disk",
       [](const std::string& g) { std::ofstream(g + "/stray.bin") << "x"; }},
  };
  for (size_t i = 0; i < damages.size(); ++i) {
    const Damage& d = damages[i];
    // Each damage gets a fresh installation, so that none shows up in the report of another.
    const std::string game = dir.file("game" + std::to_string(i));
    ASSERT_EQ(rg::InstallFrom(setup, dir.file("pub"), game), "") << d.name;
    d.apply(game);
    f::GameCheck check;
    check.game = game;
    check.published = dir.file("pub");
    check.source = dir.file("src");
    check.data_length_before = 0;
    check.all_fresh = true;
    std::vector<std::string> found = f::CheckInstalledGame(check);
    std::string all;
    for (const std::string& line : found) all += line + "\n";
    // Needs its own branch because find("") succeeds on any text, and a sound installation with
    // false reports would pass.
    if (*d.reported == 0) {
      EXPECT_EQ(all, "") << d.name;
    } else {
      EXPECT_NE(all.find(d.reported), std::string::npos) << d.name << " gave:\n" << all;
    }
  }
}

// A session whose only pending items are empty (a packed size of 0 each, so nothing to fetch)
// still stores them: in the data file, or as empty real files.
TEST(RandomRepositories, OnlyEmptyItemsPendingAreStored) {
  TempDir dir;
  rg::Setup setup = MakeSetup(dir);
  // One version number picks both the published folder and the source tree. all_fresh also fits
  // the upgraded game, because the update changes both of its files.
  auto check = [&](const std::string& game, const std::string& version) {
    f::GameCheck c;
    c.game = dir.file(game);
    c.published = dir.file("pub" + version);
    c.source = dir.file("src" + version);
    c.all_fresh = true;
    std::string all;
    for (const std::string& line : f::CheckInstalledGame(c)) all += line + "\n";
    return all;
  };
  // A first version of empty files only.
  dir.Write("src0/empty.txt", "");
  dir.Write("src0/bin/tool.exe", "");
  ASSERT_EQ(rg::PublishTree(setup, dir.file("src0"), dir.file("pub0"), 0x06020006), "");
  ASSERT_EQ(rg::InstallFrom(setup, dir.file("pub0"), dir.file("fresh")), "");
  EXPECT_EQ(check("fresh", "0"), "");
  // An update that only empties files.
  dir.Write("src1/data.txt", "content");
  // The same two paths are in src1 and src2, each going from 7 bytes to 0, so the update adds and
  // removes nothing.
  dir.Write("src1/bin/tool.exe", "MZ tool");
  dir.Write("src2/data.txt", "");
  dir.Write("src2/bin/tool.exe", "");
  ASSERT_EQ(rg::PublishTree(setup, dir.file("src1"), dir.file("pub1"), 0x06020006), "");
  ASSERT_EQ(rg::PublishTree(setup, dir.file("src2"), dir.file("pub2"), 0x06020007, dir.file("pub1")), "");
  ASSERT_EQ(rg::InstallFrom(setup, dir.file("pub1"), dir.file("upgraded")), "");
  // Installing into the same folder as the line before makes this an upgrade from pub1 to pub2.
  ASSERT_EQ(rg::InstallFrom(setup, dir.file("pub2"), dir.file("upgraded")), "");
  EXPECT_EQ(check("upgraded", "2"), "");
}

TEST(RandomRepositories, InstallsAndUpgradesHoldTheFormatsRules) {
  TempDir dir;
  const uint64_t count = Setting("BRIMVALE_RANDOM_REPOS", 40);
  std::vector<rg::SeedResult> results = RunSeeds(count, rg::RunRepositorySeed, MakeSetup(dir));
  int sessions = 0, diverged = 0;
  for (const rg::SeedResult& r : results) {
    sessions += r.sessions;
    if (!r.divergences.empty()) {
      ++diverged;
      // Doesn't stop the test, so every diverged seed is named. Only its first divergence is given
      // here; RunSeeds has already printed up to 30. The replay line sets the other test's count
      // to 0 so that just this seed runs.
      ADD_FAILURE() << "seed " << r.seed << " (replay: BRIMVALE_RANDOM_SEED=" << r.seed
                    << " BRIMVALE_RANDOM_REPOS=1 BRIMVALE_RANDOM_KILLS=0): " << r.divergences.front();
    }
  }
  std::printf("random repositories: %llu installed and upgraded (%d sessions), %d diverged\n",
              static_cast<unsigned long long>(count), sessions, diverged);
}

TEST(RandomKills, AKilledSessionIsHealedByTheNextRun) {
  TempDir dir;
  const uint64_t count = Setting("BRIMVALE_RANDOM_KILLS", 20);
  std::vector<rg::SeedResult> results = RunSeeds(count, rg::RunKillSeed, MakeSetup(dir));
  int kills = 0, correct = 0, rebuilt = 0, diverged = 0;
  for (const rg::SeedResult& r : results) {
    // Can exceed the number of seeds, since one seed may kill several sessions, or fall below it
    // when a kill doesn't land. These totals are only printed; what fails the test is a
    // divergence.
    kills += r.kills;
    correct += r.kills_correct;
    rebuilt += r.kills_rebuilt;
    if (!r.divergences.empty()) {
      ++diverged;
      ADD_FAILURE() << "seed " << r.seed << " (replay: BRIMVALE_RANDOM_SEED=" << r.seed
                    << " BRIMVALE_RANDOM_REPOS=0 BRIMVALE_RANDOM_KILLS=1): " << r.divergences.front();
    }
  }
  std::printf(
      "random kills: %llu seeds, %d sessions killed, %d healed correctly (%d by building the repository "
      "again), %d seeds diverged\n",
      static_cast<unsigned long long>(count), kills, correct, rebuilt, diverged);
}

}  // namespace
}  // namespace brimvale::testing
