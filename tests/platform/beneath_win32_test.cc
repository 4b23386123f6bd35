// The game directory as a boundary on Windows: reparse points (symbolic links, junctions)
// are links, never followed unless the player's folder links are asked for. Under wine a
// host symbolic link to a folder shows as a reparse point (a file link does not show at
// all, and wine removes a link's target where Windows removes the link), so the links here
// point at folders, and what holds on both is that nothing outside the root changes.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/beneath.h"
#include "platform/win32.h"
#include "support/temp_dir.h"

namespace brimvale::platform {
namespace {

namespace fs = std::filesystem;
using brimvale::testing::TempDir;

std::vector<std::string>* g_replaced = nullptr;
void RecordReplaced(const std::string& path) {
  if (g_replaced) g_replaced->push_back(path);
}

using UnixName = char*(__cdecl*)(const wchar_t*);

UnixName WineUnixName() {
  return reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

std::wstring UnixPath(UnixName unix_name, const fs::path& path) {
  char* name = unix_name(path.c_str());
  std::wstring out = L"\"" + win32::Wide(name ? name : "") + L"\"";
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

// A host program started from wine gives no handle to wait on: the caller polls for its effect.
bool RunHost(std::wstring command) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &child))
    return false;
  ::WaitForSingleObject(child.hProcess, 10000);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  return true;
}

// A folder link: CreateSymbolicLinkW on Windows; under wine, whose call makes nothing, a
// host link made by the host's ln.
bool MakeFolderLink(const fs::path& link, const fs::path& target) {
  UnixName unix_name = WineUnixName();
  if (unix_name == nullptr) {
    return ::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                 SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  }
  if (!RunHost(L"Z:\\bin\\ln -s " + UnixPath(unix_name, target) + L" " + UnixPath(unix_name, link)))
    return false;
  for (int i = 0; i < 1000; ++i) {
    DWORD attributes = ::GetFileAttributesW(link.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    ::Sleep(10);
  }
  return false;
}

// Removes a link left by a test before its folder is removed (wine's removal would follow it).
void RemoveFolderLink(const fs::path& link) {
  DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
  UnixName unix_name = WineUnixName();
  if (unix_name == nullptr) {
    ::RemoveDirectoryW(link.c_str());
  } else {
    RunHost(L"Z:\\bin\\rm -f " + UnixPath(unix_name, link));
    for (int i = 0; i < 1000 && ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; ++i)
      ::Sleep(10);
  }
}

class BeneathWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_.Write("folder/kept.txt", "kept");
    outside_.Write("secret.txt", "secret");
    ASSERT_TRUE(MakeLink(game_.path() / "data"));
    root_ = win32::Owned(::CreateFileW(game_.path().c_str(), FILE_LIST_DIRECTORY,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(root_.valid());
    g_replaced = &replaced_;
    SetLinkReplacedCallback(RecordReplaced);
  }
  void TearDown() override {
    for (const fs::path& link : links_) RemoveFolderLink(link);
    SetLinkReplacedCallback(nullptr);
    g_replaced = nullptr;
    SetBeneathOptions(BeneathOptions{});
    // Outside the root nothing changed, whatever the test did through the link.
    EXPECT_EQ(outside_.Read("folder/kept.txt"), "kept");
    EXPECT_EQ(outside_.Read("secret.txt"), "secret");
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::recursive_directory_iterator(outside_.path())) ++entries;
    EXPECT_EQ(entries, 3u);
  }
  int root() const { return static_cast<int>(root_.get()); }
  bool MakeLink(const fs::path& link) {
    links_.push_back(link);
    return MakeFolderLink(link, outside_.path() / "folder");
  }

  TempDir outside_;
  TempDir game_;
  UniqueHandle root_;
  std::vector<std::string> replaced_;
  std::vector<fs::path> links_;
};

TEST_F(BeneathWin32Test, ReadsAndChecksSeeNothingThroughAFolderLink) {
  EXPECT_FALSE(OpenBeneath("data/kept.txt", Access::kRead, Disposition::kOpenExisting, 0644, root()).valid());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(FileExistsBeneath("data\\kept.txt", root()));
  EXPECT_FALSE(DirectoryExistsBeneath("data", root()));
  uint64_t size = 0;
  EXPECT_FALSE(FileSizeBeneath("data/kept.txt", &size, root()));
  EXPECT_TRUE(IsLinkBeneath("data", root()));
  EXPECT_TRUE(DeleteBeneath("data/kept.txt", root()));  // nothing there to delete
  EXPECT_TRUE(replaced_.empty());
}

TEST_F(BeneathWin32Test, WritesNeverReachThroughAFolderLink) {
  // On Windows the link is replaced by a real folder; under wine its removal fails. Either
  // way nothing is written through it (TearDown checks the outside).
  auto replaced_or_refused = [&](bool ok) {
    if (ok) {
      EXPECT_EQ(replaced_, std::vector<std::string>{"data"});
      EXPECT_EQ(::GetFileAttributesW((game_.path() / "data").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    } else {
      EXPECT_TRUE(replaced_.empty());
    }
  };
  {
    File file = OpenBeneath("data/kept.txt", Access::kReadWrite, Disposition::kCreateAlways, 0644, root());
    if (file.valid()) {
      EXPECT_TRUE(file.Write("changed", 7));
    }
    replaced_or_refused(file.valid());
  }
  replaced_.clear();
  TempDir other_game;
  ASSERT_TRUE(MakeLink(other_game.path() / "data"));
  testing::ScopedChdir in(other_game.path());
  replaced_or_refused(CreateDirectoriesBeneath("data/sub", true));
  ASSERT_TRUE(OpenBeneath("new.txt", Access::kWrite, Disposition::kCreateNew).valid());
  // Either outcome is the link choice above; what matters is that nothing lands outside.
  (void)RenameBeneath("new.txt", "data/kept.txt");
  RemoveFolderLink(other_game.path() / "data");
}

TEST_F(BeneathWin32Test, ThePlayersFolderLinksAreFollowedWhenAsked) {
  BeneathOptions options;
  options.follow_directory_links = true;
  SetBeneathOptions(options);
  File file = OpenBeneath("data/kept.txt", Access::kRead, Disposition::kOpenExisting, 0644, root());
  ASSERT_TRUE(file.valid());
  char text[8] = {};
  EXPECT_EQ(file.Read(text, sizeof text), 4);
  EXPECT_TRUE(DirectoryExistsBeneath("data", root()));
  EXPECT_FALSE(IsLinkBeneath("data", root()));  // a followed link is its folder
}

TEST_F(BeneathWin32Test, PathsThatCouldLeaveTheRootAreRefused) {
  for (const char* path : {"..\\x.txt", "a/../../x.txt", "\\x.txt", "/x.txt", "C:x.txt", "C:\\x.txt",
                           "a.txt:stream", "", ".", "a//b.txt"}) {
    EXPECT_FALSE(OpenBeneath(path, Access::kReadWrite, Disposition::kCreateAlways, 0644, root()).valid())
        << path;
    EXPECT_EQ(errno, EINVAL) << path;
  }
}

TEST_F(BeneathWin32Test, PlainFilesAndFoldersBehaveLikeTheirUsualCalls) {
  ASSERT_TRUE(CreateDirectoriesBeneath("a\\b\\c.txt", false, root()));
  EXPECT_TRUE(DirectoryExistsBeneath("a/b", root()));
  {
    File file = OpenBeneath("a/b/c.txt", Access::kReadWrite, Disposition::kCreateNew, 0644, root());
    ASSERT_TRUE(file.valid());
    ASSERT_TRUE(file.Write("12345", 5));
  }
  EXPECT_FALSE(OpenBeneath("a/b/c.txt", Access::kReadWrite, Disposition::kCreateNew, 0644, root()).valid());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(OpenBeneath("a/b", Access::kRead, Disposition::kOpenExisting, 0644, root()).valid());
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(OpenBeneath("x/y.txt", Access::kWrite, Disposition::kCreateAlways, 0644, root()).valid());
  EXPECT_EQ(errno, ENOENT);  // missing folders are not made
  uint64_t size = 0;
  ASSERT_TRUE(FileSizeBeneath("a/b/c.txt", &size, root()));
  EXPECT_EQ(size, 5u);
  ASSERT_TRUE(OpenBeneath("a/d.txt", Access::kWrite, Disposition::kCreateAlways, 0644, root()).valid());
  ASSERT_TRUE(RenameBeneath("a/d.txt", "a/b/c.txt", root()));
  ASSERT_TRUE(FileSizeBeneath("a/b/c.txt", &size, root()));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(RemoveEmptyDirectoryBeneath("a/b", root()));
  EXPECT_TRUE(DeleteBeneath("a/b/c.txt", root()));
  EXPECT_FALSE(FileExistsBeneath("a/b/c.txt", root()));
  EXPECT_TRUE(RemoveEmptyDirectoryBeneath("a/b", root()));
  EXPECT_TRUE(SyncDirectoryOfBeneath("a/x.txt", root()));
  EXPECT_TRUE(replaced_.empty());
}

}  // namespace
}  // namespace brimvale::platform
