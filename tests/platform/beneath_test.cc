// Files below a root without following links, through the kernel's resolver and through the
// component walk: links placed in the tree never carry a write, a mode change, a rename or a
// delete outside it, and a link standing where a file or folder is written gives way to a
// real one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/beneath.h"
#include "platform/descriptor_posix.h"
#include "support/temp_dir.h"

namespace brimvale::platform {
namespace {

namespace fs = std::filesystem;
using brimvale::testing::TempDir;

// RecordReplaced is a plain function and cannot capture the fixture, so it finds the running
// test's list through this pointer. It is null between tests.
std::vector<std::string>* g_replaced = nullptr;
void RecordReplaced(const std::string& path) {
  if (g_replaced) g_replaced->push_back(path);
}

bool IsLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }

// Param: true runs through openat2, false through the component walk.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs, so it must cope with options
    // and callback not having been set.
    if (GetParam() && !KernelResolverAvailable()) GTEST_SKIP() << "no openat2 here";
    BeneathOptions options;
    options.use_kernel_resolver = GetParam();
    SetBeneathOptions(options);
    g_replaced = &replaced_;
    SetLinkReplacedCallback(RecordReplaced);
    // The links made by the tests lead to these files or their folder. Their modes are set
    // outright, whatever the umask, so that ExpectOutsideUntouched can compare them.
    outside_.Write("secret.txt", "outside");
    outside_.Write("folder/kept.txt", "kept");
    ::chmod(outside_.file("secret.txt").c_str(), 0644);
    ::chmod(outside_.file("folder/kept.txt").c_str(), 0644);
  }
  void TearDown() override {
    SetBeneathOptions({});
    SetLinkReplacedCallback(nullptr);
    g_replaced = nullptr;
  }

  std::string game(const std::string& name) const { return game_.file(name); }
  void Link(const std::string& name, const std::string& target) const {
    fs::create_directories(fs::path(game(name)).parent_path());
    fs::create_symlink(target, game(name));
  }
  // Catches changed text, an added file, a removed one and a changed mode. The list of names is
  // sorted because directory iteration has no fixed order.
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(outside_.Read("secret.txt"), "outside");
    EXPECT_EQ(outside_.Read("folder/kept.txt"), "kept");
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside_.path()))
      names.push_back(fs::relative(e.path(), outside_.path()).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "folder/kept.txt", "secret.txt"}));
    for (const char* name : {"secret.txt", "folder/kept.txt"}) {
      struct stat st;
      ASSERT_EQ(::stat(outside_.file(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    }
  }
  // Sets mode 0600 and writes text that differs from what lies outside, so an open that slipped
  // through a link would show up in ExpectOutsideUntouched both as changed content and as a mode
  // other than 0644.
  bool WriteFile(const std::string& path, const std::string& text,
                 Disposition disposition = Disposition::kCreateAlways) {
    File file = OpenBeneath(path, Access::kReadWrite, disposition, 0755, root());
    if (!file.valid()) return false;
    return file.SetMode(0600) && file.Write(text.data(), text.size());
  }

  TempDir game_;
  TempDir outside_;
  int root() const { return Descriptor(root_); }
  // Must be declared after game_, whose path it opens. Calls that take this descriptor as their
  // root do not depend on the current directory.
  UniqueHandle root_{::open(game_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::vector<std::string> replaced_;
};

TEST_P(BeneathTest, WritesReplaceALinkAtTheFileOrOnTheWay) {
  struct Case {
    const char* link;
    std::string target;
    const char* write;
    Disposition disposition;
  };
  // The target of d.txt does not exist, so following the link would create missing.txt outside,
  // where the list of names would show it. c.txt uses kCreateNew, which succeeds because the link
  // does not count as an existing file.
  const std::vector<Case> cases = {
      {"a.txt", outside_.file("secret.txt"), "a.txt", Disposition::kCreateAlways},
      {"b.txt", outside_.file("secret.txt"), "b.txt", Disposition::kOpenAlways},
      {"c.txt", outside_.file("secret.txt"), "c.txt", Disposition::kCreateNew},
      {"d.txt", outside_.file("missing.txt"), "d.txt", Disposition::kCreateAlways},  // dangling
      {"data", outside_.file("folder"), "data/kept.txt", Disposition::kCreateAlways},
      {"sub/deep", outside_.file("folder"), "sub/deep/kept.txt", Disposition::kOpenAlways},
      {"e.txt", outside_.file("folder"), "e.txt", Disposition::kCreateAlways},  // folder link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    replaced_.clear();
    Link(c.link, c.target);
    ASSERT_TRUE(WriteFile(c.write, "inside", c.disposition)) << errno;
    EXPECT_FALSE(IsLink(game(c.link)));
    EXPECT_EQ(game_.Read(c.write), "inside");
    // What is reported is the link's own path, not the file written: writing data/kept.txt reports
    // data.
    EXPECT_EQ(replaced_, std::vector<std::string>{c.link});
    ExpectOutsideUntouched();
  }
}

TEST_P(BeneathTest, ExistingOnlyWritesFindNothingWhereALinkStood) {
  Link("a.txt", outside_.file("secret.txt"));
  Link("data", outside_.file("folder"));
  for (const char* path : {"a.txt", "data/kept.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(OpenBeneath(path, Access::kReadWrite, Disposition::kOpenExisting, 0644, root()).valid());
    // Both files exist outside, so ENOENT shows that the lookup did not go through the link.
    EXPECT_EQ(errno, ENOENT);
  }
  EXPECT_FALSE(
      OpenBeneath("data/kept.txt", Access::kWrite, Disposition::kTruncateExisting, 0644, root()).valid());
  ExpectOutsideUntouched();
}

TEST_P(BeneathTest, ReadsAndChecksSeeNoFileAndLeaveTheLink) {
  Link("a.txt", outside_.file("secret.txt"));
  Link("data", outside_.file("folder"));
  for (const char* path : {"a.txt", "data/kept.txt"}) {
    SCOPED_TRACE(path);
    File file = OpenBeneath(path, Access::kRead, Disposition::kOpenExisting, 0644, root());
    EXPECT_FALSE(file.valid());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(FileExistsBeneath(path, root()));
    uint64_t size = 0;
    EXPECT_FALSE(FileSizeBeneath(path, &size, root()));
  }
  EXPECT_FALSE(DirectoryExistsBeneath("data", root()));
  EXPECT_TRUE(IsLinkBeneath("data", root()));
  EXPECT_TRUE(IsLink(game("a.txt")));
  EXPECT_TRUE(IsLink(game("data")));
  // Unlike writes, reads and checks must not replace a link, so no report may have arrived.
  EXPECT_TRUE(replaced_.empty());
  ExpectOutsideUntouched();
}

TEST_P(BeneathTest, DeletesRemoveOnlyTheLinkItself) {
  Link("a.txt", outside_.file("secret.txt"));
  Link("data", outside_.file("folder"));
  EXPECT_TRUE(DeleteBeneath("data/kept.txt", root()));  // not in the tree: nothing to do
  // A link is not a folder, even when it points to one, so this fails and leaves it standing.
  EXPECT_FALSE(RemoveEmptyDirectoryBeneath("data", root()));
  EXPECT_TRUE(IsLink(game("data")));
  EXPECT_TRUE(DeleteBeneath("a.txt", root()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(game("a.txt"))));
  EXPECT_TRUE(DeleteBeneath("data", root()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(game("data"))));
  EXPECT_TRUE(DeleteBeneath("never/was.txt", root()));
  // Only links that were really removed are reported; the delete below data is not.
  EXPECT_EQ(replaced_, (std::vector<std::string>{"a.txt", "data"}));
  ExpectOutsideUntouched();
}

TEST_P(BeneathTest, RenameReplacesALinkAtItsTarget) {
  Link("main.map", outside_.file("secret.txt"));
  game_.Write("main.mapbk", "backup");
  ASSERT_TRUE(RenameBeneath("main.mapbk", "main.map", root()));
  EXPECT_FALSE(IsLink(game("main.map")));
  EXPECT_EQ(game_.Read("main.map"), "backup");
  // Here the link is on the way to the target: it becomes a real folder, and x.txt moves into
  // that.
  Link("moved", outside_.file("folder"));
  game_.Write("x.txt", "x");
  ASSERT_TRUE(RenameBeneath("x.txt", "moved/x.txt", root()));
  EXPECT_FALSE(IsLink(game("moved")));
  EXPECT_EQ(game_.Read("moved/x.txt"), "x");
  EXPECT_EQ(replaced_, (std::vector<std::string>{"main.map", "moved"}));
  ExpectOutsideUntouched();
}

TEST_P(BeneathTest, FoldersAreMadeInPlaceOfLinks) {
  Link("data", outside_.file("folder"));
  Link("data2", outside_.file("secret.txt"));
  // Backslashes separate folders too. The last part, line.txt, names a file to come, so only data
  // and text are made.
  ASSERT_TRUE(CreateDirectoriesBeneath("data\\text\\line.txt", false, root()));
  ASSERT_TRUE(CreateDirectoryBeneath("data2", root()));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(game("data/text"))));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(game("data2"))));
  EXPECT_EQ(replaced_, (std::vector<std::string>{"data", "data2"}));
  ASSERT_TRUE(SyncDirectoryOfBeneath("data/text/line.txt", root()));
  ExpectOutsideUntouched();
}

TEST_P(BeneathTest, PlayersFolderLinksAreFollowedWhenAskedFileLinksNever) {
  // Starts from the current options to keep the resolver that the parameter chose in SetUp.
  BeneathOptions options = GetBeneathOptions();
  options.follow_directory_links = true;
  SetBeneathOptions(options);
  Link("data", outside_.file("folder"));
  Link("data2", outside_.file("secret.txt"));
  ASSERT_TRUE(WriteFile("data/new.txt", "on the other disk"));
  EXPECT_EQ(outside_.Read("folder/new.txt"), "on the other disk");
  EXPECT_TRUE(DirectoryExistsBeneath("data", root()));
  EXPECT_TRUE(FileExistsBeneath("data/kept.txt", root()));
  // Clears new.txt from the outside folder, through the link, so that the final check finds its
  // usual list of names.
  EXPECT_TRUE(DeleteBeneath("data/new.txt", root()));
  ASSERT_TRUE(CreateDirectoriesBeneath("data/x.txt", false, root()));
  EXPECT_TRUE(IsLink(game("data")));
  // A link to a file stays a link to be replaced.
  ASSERT_TRUE(WriteFile("data2", "inside"));
  EXPECT_FALSE(IsLink(game("data2")));
  // A link someone else made is not the player's.
  if (::geteuid() == 0) {
    // Only a privileged process may give a link to another owner. lchown changes the link and not
    // the folder behind it, so it is the link's owner that decides against following.
    Link("theirs", outside_.file("folder"));
    ASSERT_EQ(::lchown(game("theirs").c_str(), 65534, 65534), 0);
    ASSERT_TRUE(WriteFile("theirs/kept.txt", "inside"));
    EXPECT_FALSE(IsLink(game("theirs")));
  }
  ExpectOutsideUntouched();
}

TEST_P(BeneathTest, PathsThatCouldLeaveTheRootAreRefused) {
  // Refused are the empty path, an absolute one, a .. part behind either kind of slash, a doubled
  // slash and paths made of dots alone. A single dot beside real names is accepted, as
  // ./a/./b/c.txt shows in the next test.
  for (const char* path : {"", "/etc/passwd", "../x", "a/../../x", "a//b", ".", "./.", "a\\..\\b"}) {
    SCOPED_TRACE(path);
    // Cleared so that EINVAL must come from this call and not from the path before.
    errno = 0;
    EXPECT_FALSE(OpenBeneath(path, Access::kReadWrite, Disposition::kCreateAlways, 0644, root()).valid());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(DeleteBeneath(path, root()));
  }
}

TEST_P(BeneathTest, PlainFilesBehaveLikeFileOpen) {
  ASSERT_TRUE(CreateDirectoriesBeneath("a/b/c.txt", false, root()));
  ASSERT_TRUE(WriteFile("a/b/c.txt", "one"));
  EXPECT_FALSE(OpenBeneath("a/b/c.txt", Access::kReadWrite, Disposition::kCreateNew, 0644, root()).valid());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(OpenBeneath("a/b", Access::kRead, Disposition::kOpenExisting, 0644, root()).valid());
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(OpenBeneath("a/b/c.txt/d", Access::kRead, Disposition::kOpenExisting, 0644, root()).valid());
  EXPECT_EQ(errno, ENOTDIR);
  uint64_t size = 0;
  ASSERT_TRUE(FileSizeBeneath("a/b/c.txt", &size, root()));
  EXPECT_EQ(size, 3u);
  EXPECT_TRUE(replaced_.empty());
  // The current directory is the default root.
  testing::ScopedChdir in(game_.path());
  EXPECT_TRUE(FileExistsBeneath("a\\b\\c.txt"));
  EXPECT_TRUE(FileExistsBeneath("./a/./b/c.txt"));
  // The folder still holds c.txt, so it stays; the next line deletes the file first, and then the
  // folder can go.
  EXPECT_TRUE(RemoveEmptyDirectoryBeneath("a/b") == false);
  EXPECT_TRUE(DeleteBeneath("a/b/c.txt") && RemoveEmptyDirectoryBeneath("a/b"));
}

// Runs each test once per resolver and ends its name with the one used, such as
// Resolvers/BeneathTest.PlainFilesBehaveLikeFileOpen/Walk.
INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Kernel" : "Walk";
                         });

}  // namespace
}  // namespace brimvale::platform
