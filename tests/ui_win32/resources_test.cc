// The resources the launcher carries: what the windows look up is there and matches the build.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/string_table_data.h"
#include "resources/resource_ids.h"
#include "ui/win32/wide.h"

namespace brimvale::ui {
namespace {

// The string resources and the compiled-in table are made from one file: every text agrees.
TEST(ResourcesTest, StringTableMatchesTheCompiledTexts) {
  HINSTANCE self = GetModuleHandleW(nullptr);
  ASSERT_GT(kStringTableSize, 60u);
  for (size_t i = 0; i < kStringTableSize; ++i) {
    const wchar_t* text = nullptr;
    int n = LoadStringW(self, kStringTable[i].id, reinterpret_cast<wchar_t*>(&text), 0);
    ASSERT_GT(n, 0) << "string " << kStringTable[i].id;
    // Both forms read the same escapes (\r, \n, \\, \") into the same characters.
    std::string expected = kStringTable[i].text;
    EXPECT_EQ(Utf8(std::wstring_view(text, static_cast<size_t>(n))), expected)
        << "string " << kStringTable[i].id;
  }
}

TEST(ResourcesTest, SkinPicturesAreCarriedAsPng) {
  HINSTANCE self = GetModuleHandleW(nullptr);
  for (const wchar_t* name : {L"MAIN", L"main", L"CLOSE", L"BTN_OK", L"BTN_SETTING", L"BTN_CANCEL",
                              L"PROGRESS_BOX", L"PROGRESS_BAR"}) {
    HRSRC found = FindResourceW(self, name, L"PNG");
    ASSERT_NE(found, nullptr) << Utf8(name);
    HGLOBAL loaded = LoadResource(self, found);
    ASSERT_NE(loaded, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(LockResource(loaded));
    ASSERT_GT(SizeofResource(self, found), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + 1, 3), "PNG") << Utf8(name);
  }
  EXPECT_EQ(FindResourceW(self, L"NO_SUCH_PICTURE", L"PNG"), nullptr);
}

TEST(ResourcesTest, IconGroupLoads) {
  HICON icon = static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(BRIMVALE_ICON_GROUP), IMAGE_ICON, 32, 32, 0));
  ASSERT_NE(icon, nullptr);
  DestroyIcon(icon);
}

// The version resource says the build's version, as the version record does.
TEST(ResourcesTest, VersionResourceIsTheBuildVersion) {
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  ASSERT_GT(size, 0u);
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                        std::to_string(LOWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(version, BRIMVALE_TEST_FILE_VERSION);
}

}  // namespace
}  // namespace brimvale::ui
