// The game's settings file and the display-mode list.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launch/client_settings.h"
#include "launch/display_modes.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Places the given attributes in the first system element under the root. The second system
// element, 1 by 2 and fullscreen, is a decoy that must be neither read nor changed, and the
// comment, the entity and the non-ASCII font name are there to show whether a write disturbs its
// surroundings.
std::string Config(const std::string& system_attributes) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<!-- written by the game -->\n"
         "<GameClient version=\"7\">\n"
         "  <audio volume=\"80\" muted=\"false\"/>\n"
         "  <system " +
         system_attributes +
         " vsync=\"1\">\n"
         "    <gamma value=\"1.2\">bright &amp; clear</gamma>\n"
         "  </system>\n"
         "  <system width=\"1\" height=\"2\" fullscreen=\"True\"/>\n"
         "  <chat font=\"\xe5\xae\x8b\xe4\xbd\x93\"/>\n"
         "</GameClient>\n";
}

// Counts the direct entries of the folder without descending, so a leftover file of whatever name
// makes the count differ.
bool FilesInDirectory(const fs::path& dir, size_t expected) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())) ==
         expected;
}

// Writes twice over the same file: the first write must leave the rest of the document alone, the
// second must find and replace the values the first one put there.
TEST(GameClientSettingsTest, RoundTripKeepsEverythingElse) {
  TempDir dir;
  dir.Write("GameClient.config", Config("width=\"800\" height=\"600\" fullscreen=\"False\""));
  const std::string path = dir.file("GameClient.config");
  ::chmod(path.c_str(), 0640);

  GameClientSettings settings;
  ASSERT_TRUE(ReadGameClientSettings(path, &settings));
  EXPECT_EQ(settings.width, 800u);
  EXPECT_EQ(settings.height, 600u);
  EXPECT_FALSE(settings.fullscreen);

  ASSERT_TRUE(WriteGameClientSettings({1280, 1024, true}, path));
  const std::string written = dir.Read("GameClient.config");
  for (const char* kept : {"<!-- written by the game -->", "<GameClient version=\"7\">",
                           "<audio volume=\"80\" muted=\"false\"/>", "vsync=\"1\"",
                           "<gamma value=\"1.2\">bright &amp; clear</gamma>",
                           "<system width=\"1\" height=\"2\" fullscreen=\"True\"/>",
                           "<chat font=\"\xe5\xae\x8b\xe4\xbd\x93\"/>"}) {
    // The surrounding text is searched for literally, so an element that was parsed and printed
    // again with other spacing, quoting or entity form would fail here. The decoy system element
    // is among the strings.
    EXPECT_NE(written.find(kept), std::string::npos) << kept << "\n" << written;
  }
  // The three attributes are matched as one string, which also pins their order and the single
  // spaces between them.
  EXPECT_NE(written.find("width=\"1280\" height=\"1024\" fullscreen=\"True\""), std::string::npos) << written;

  GameClientSettings back;
  ASSERT_TRUE(ReadGameClientSettings(path, &back));
  EXPECT_EQ(back.width, 1280u);
  EXPECT_EQ(back.height, 1024u);
  EXPECT_TRUE(back.fullscreen);

  // The new values differ in length from the old ones in both directions: 1024 shrinks to 768 and
  // True grows to False, so the text behind them has to move.
  ASSERT_TRUE(WriteGameClientSettings({1024, 768, false}, path));
  EXPECT_NE(dir.Read("GameClient.config").find("width=\"1024\" height=\"768\" fullscreen=\"False\""),
            std::string::npos);
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mode was set to 0640 before the first write. A write that replaces the file with a new one
  // has to carry the mode over, or the file would end up with the default permissions.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_TRUE(FilesInDirectory(dir.path(), 1));  // no temporary file left
}

// The file keeps its own formatting: only the three values change, in place.
TEST(GameClientSettingsTest, WriteChangesOnlyTheThreeValuesInTheFilesOwnText) {
  // The first case has height before width, mixed white space and a quoted '>' that must not end
  // the tag. In the second, the names in the DOCTYPE, the comment, the CDATA section and the deep
  // element are passed over. The first system directly under the root is changed, its missing
  // fullscreen goes in after height, and the system nested inside it stays as it was.
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"tabs, line ends and single quotes",
       "<?xml version='1.0'?>\r\n<Game>\r\n\t<system  fullscreen = 'false'\theight='600'\r\n\t\twidth='800' "
       "x='>'/>\r\n"
       "\t<other a='1'   b=\"2\"/>\r\n</Game>\r\n",
       "<?xml version='1.0'?>\r\n<Game>\r\n\t<system  fullscreen = 'True'\theight='1024'\r\n\t\twidth='1280' "
       "x='>'/>\r\n"
       "\t<other a='1'   b=\"2\"/>\r\n</Game>\r\n"},
      {"missing attribute added after the last one; deeper and commented systems skipped",
       "<!DOCTYPE g [ <!ENTITY e \"<system>\"> ]>\n<g>\n<!-- <system width=\"1\"/> -->\n<![CDATA[<system>]]>"
       "<deep><system width=\"2\" height=\"2\" fullscreen=\"True\"/></deep>\n"
       "   <system width=\"3\"   height=\"4\" >\n  <system width=\"5\"/>\n   </system>\n</g>",
       "<!DOCTYPE g [ <!ENTITY e \"<system>\"> ]>\n<g>\n<!-- <system width=\"1\"/> -->\n<![CDATA[<system>]]>"
       "<deep><system width=\"2\" height=\"2\" fullscreen=\"True\"/></deep>\n"
       "   <system width=\"1280\"   height=\"1024\" fullscreen=\"True\" >\n  <system width=\"5\"/>\n   "
       "</system>\n</g>"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("GameClient.config", c.before);
    ASSERT_TRUE(WriteGameClientSettings({1280, 1024, true}, dir.file("GameClient.config")));
    // The whole text is compared, so line ends, tabs and the kind of quotes count as well.
    EXPECT_EQ(dir.Read("GameClient.config"), c.after);
  }
  // The usual file: the same bytes apart from the values.
  dir.Write("GameClient.config", Config("width=\"800\" height=\"600\" fullscreen=\"False\""));
  ASSERT_TRUE(WriteGameClientSettings({1280, 1024, true}, dir.file("GameClient.config")));
  EXPECT_EQ(dir.Read("GameClient.config"), Config("width=\"1280\" height=\"1024\" fullscreen=\"True\""));
}

TEST(GameClientSettingsTest, FullscreenIsTrueOnlyForTrueInAnyCase) {
  const struct {
    const char* value;
    bool fullscreen;
  } cases[] = {{"True", true}, {"TRUE", true},   {"true", true}, {"tRuE", true},  {"1", false},
               {"yes", false}, {"False", false}, {"", false},    {"True ", false}};
  TempDir dir;
  for (const auto& c : cases) {
    dir.Write("GameClient.config",
              Config(std::string("width=\"1280\" height=\"1024\" fullscreen=\"") + c.value + "\""));
    GameClientSettings settings;
    // Starts from the opposite of the expected value, so a read that stores nothing cannot pass by
    // luck.
    settings.fullscreen = !c.fullscreen;
    // The read succeeds for every row: a value that is present but is not "true" means windowed,
    // not an error. Even the empty string counts as present, and "True " with its trailing space
    // is not trimmed.
    EXPECT_TRUE(ReadGameClientSettings(dir.file("GameClient.config"), &settings)) << c.value;
    EXPECT_EQ(settings.fullscreen, c.fullscreen) << c.value;
  }
}

TEST(GameClientSettingsTest, IncompleteOrUnusableAttributes) {
  // The return value and the stored sizes are checked apart. Width and height are stored only as a
  // pair, so a good width next to a bad height leaves both alone, while a missing fullscreen fails
  // the read after the sizes are stored. 99999999999 does not fit in 32 bits and is refused like
  // text.
  const struct {
    const char* attributes;
    bool ok;
    uint32_t width;
    uint32_t height;
  } cases[] = {
      {"width=\"1280\" height=\"1024\"", false, 1280, 1024},  // no fullscreen: sizes still stored
      {"width=\"1280\" fullscreen=\"True\"", false, 1, 2},    // no height: nothing stored
      {"height=\"1024\" fullscreen=\"True\"", false, 1, 2},
      {"width=\"abc\" height=\"1024\" fullscreen=\"True\"", false, 1, 2},  // not a number: as if missing
      {"width=\"1280\" height=\"\" fullscreen=\"True\"", false, 1, 2},
      {"width=\"-1280\" height=\"1024\" fullscreen=\"True\"", false, 1, 2},
      {"width=\"99999999999\" height=\"1024\" fullscreen=\"True\"", false, 1, 2},
      {"width=\" 1280px\" height=\"+1024\" fullscreen=\"True\"", true, 1280, 1024},  // read like %d
  };
  TempDir dir;
  for (const auto& c : cases) {
    dir.Write("GameClient.config", Config(c.attributes));
    // 1 and 2 mark untouched fields: rows that expect them say that the read stored neither size.
    GameClientSettings settings{1, 2, false};
    EXPECT_EQ(ReadGameClientSettings(dir.file("GameClient.config"), &settings), c.ok) << c.attributes;
    EXPECT_EQ(settings.width, c.width) << c.attributes;
    EXPECT_EQ(settings.height, c.height) << c.attributes;
  }
}

TEST(GameClientSettingsTest, FailsWithoutTheFileOrTheElementAndTouchesNothing) {
  TempDir dir;
  const std::string path = dir.file("GameClient.config");
  GameClientSettings settings;
  EXPECT_FALSE(ReadGameClientSettings(path, &settings));
  // A write needs an existing document to edit; it does not create one, as the next check
  // confirms.
  EXPECT_FALSE(WriteGameClientSettings(settings, path));
  EXPECT_FALSE(fs::exists(path));

  // Each document lacks a usable system element directly under the root. The fourth does have one
  // with good attributes, but the element is never closed, so the document as a whole must be
  // checked before its values are taken.
  const std::string documents[] = {
      "<GameClient><System width=\"800\" height=\"600\" fullscreen=\"True\"/></GameClient>",  // case matters
      "<system width=\"800\" height=\"600\" fullscreen=\"True\"/>",  // root is not looked at
      "<GameClient><video><system width=\"800\" height=\"600\" fullscreen=\"True\"/></video></GameClient>",
      "<GameClient><system width=\"800\" height=\"600\" fullscreen=\"True\"></GameClient>",  // not
                                                                                             // well-formed
      "",
  };
  for (const std::string& document : documents) {
    dir.Write("GameClient.config", document);
    GameClientSettings untouched{1, 2, true};
    EXPECT_FALSE(ReadGameClientSettings(path, &untouched)) << document;
    EXPECT_EQ(untouched.width, 1u);
    EXPECT_FALSE(WriteGameClientSettings({1280, 1024, false}, path)) << document;
    // The refused write must leave the file byte for byte as it was, including the empty one.
    EXPECT_EQ(dir.Read("GameClient.config"), document);
  }
  // Checked after all the refused writes, so a temporary file left by one of them would show up
  // here.
  EXPECT_TRUE(FilesInDirectory(dir.path(), 1));
}

// A write that runs out of room (here: the file-size limit of a child process) leaves the old
// file whole and no temporary file behind.
TEST(GameClientSettingsTest, FailedWriteLeavesTheFileWhole) {
  TempDir dir;
  std::string original = Config("width=\"800\" height=\"600\" fullscreen=\"False\"");
  // The padding takes the document well past the 1024-byte limit set below, so the write cannot
  // complete.
  original += "<!--" + std::string(4000, 'x') + "-->\n";
  dir.Write("GameClient.config", original);
  const std::string path = dir.file("GameClient.config");

  // The limit is set in a child because it applies to the whole process and, with the hard limit
  // lowered too, an unprivileged process could not raise it again for the tests that follow.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Going over the limit normally kills the process with SIGXFSZ. With that signal ignored, the
    // write call fails with an error instead, which is the path under test. The child leaves
    // through _exit, so it does not run the destructor of the parent's temporary folder.
    struct rlimit limit = {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(WriteGameClientSettings({1280, 1024, true}, path) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child's exit code is turned round: 0 means the write reported failure, 1 that it claimed
  // success. WIFEXITED rules out a child that died from a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(dir.Read("GameClient.config"), original);
  EXPECT_TRUE(FilesInDirectory(dir.path(), 1));
}

// Renaming a new file over the path would replace the link itself and leave the real file with its
// old values. So both are checked: the link is still a link, and the new width is in the file it
// points to.
TEST(GameClientSettingsTest, WritesThroughALinkToTheRealFile) {
  TempDir dir;
  dir.Write("real/GameClient.config", Config("width=\"800\" height=\"600\" fullscreen=\"False\""));
  fs::create_symlink(dir.path() / "real" / "GameClient.config", dir.path() / "GameClient.config");
  ASSERT_TRUE(WriteGameClientSettings({1280, 1024, true}, dir.file("GameClient.config")));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "GameClient.config"));
  EXPECT_NE(dir.Read("real/GameClient.config").find("width=\"1280\""), std::string::npos);
}

// Keeps the given order and the duplicates, since sorting and removing them is the job of the code
// under test.
std::vector<DisplayMode> Modes(std::initializer_list<std::pair<uint32_t, uint32_t>> sizes) {
  std::vector<DisplayMode> modes;
  for (auto [w, h] : sizes) modes.push_back(DisplayMode{w, h});
  return modes;
}

TEST(DisplayModesTest, FiltersOrdersAndDeduplicates) {
  using Set = DisplayModeSet;
  // A mode needs at least 1024 by 768: 1023 x 1024 and 2048 x 767 each miss by one. In the fourth
  // case, 800 x 600 and 1280 x 720 drop out and the second 1600 x 1200 is folded into the first,
  // leaving five modes ordered by width and then by height, so 1280 x 768 comes before 1280 x
  // 1024.
  const struct {
    std::vector<DisplayMode> reported;
    Set expected;
  } cases[] = {
      // one size at three refresh rates
      {Modes({{1024, 768}, {1024, 768}, {1024, 768}}), Set{{1024, 768}}},
      // too low or too narrow: the fallback
      {Modes({{1280, 720}, {800, 600}, {1023, 1024}, {2048, 767}}), Set{{1024, 768}}},
      {{}, Set{{1024, 768}}},
      {Modes({{1600, 1200},
              {1280, 1024},
              {800, 600},
              {1280, 768},
              {1280, 720},
              {1152, 864},
              {1600, 1200},
              {1024, 768}}),
       Set{{1024, 768}, {1152, 864}, {1280, 768}, {1280, 1024}, {1600, 1200}}},
      // no 1024 x 768 among usable modes: none is added
      {Modes({{1920, 1080}}), Set{{1920, 1080}}},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayModesFrom(c.reported), c.expected);

  std::vector<std::string> texts;
  // Uses the fourth case by its index, so a case inserted before it would change what is tested
  // here.
  for (const DisplayMode& mode : DisplayModesFrom(cases[3].reported)) texts.push_back(DisplayModeText(mode));
  // The separator is the multiplication sign U+00D7, not the letter x, with no spaces around it.
  EXPECT_EQ(texts, (std::vector<std::string>{"1024\u00D7768", "1152\u00D7864", "1280\u00D7768",
                                             "1280\u00D71024", "1600\u00D71200"}));
}

TEST(DisplayModesTest, ItemDataPacksHeightAboveWidth) {
  // Height goes into the upper 16 bits and width into the lower: 1024 * 65536 + 1280 = 67110144.
  // Each size therefore has to stay below 65536 to come back unchanged.
  EXPECT_EQ(DisplayModeItemData({1280, 1024}), (1024u << 16) | 1280u);
  EXPECT_EQ(DisplayModeFromItemData(DisplayModeItemData({1600, 1200})), (DisplayMode{1600, 1200}));
}

TEST(DisplayModesTest, NoDisplayGivesTheFallback) {
  const char* saved = std::getenv("DISPLAY");
  // Copied before the variable is removed, because the pointer from getenv may no longer be valid
  // after unsetenv.
  std::string display = saved ? saved : "";
  ::unsetenv("DISPLAY");
  EXPECT_TRUE(platform::QueryScreenModes().empty());
  // The query itself reports no modes; the single 1024 x 768 entry is added a step later, as with
  // the empty list above.
  EXPECT_EQ(EnumerateDisplayModes(), (DisplayModeSet{{1024, 768}}));
  // Puts the variable back for later tests in the same process. If it was not set at the start, it
  // stays unset.
  if (saved) ::setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace brimvale
