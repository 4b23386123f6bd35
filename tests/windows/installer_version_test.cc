// The installer's version resource, read back the way Windows reads it: the launcher's version
// in the fixed part and in the strings the file properties show.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An empty vector stands for both failures, a size of zero and a failed read, so callers need only
// one check.
std::vector<unsigned char> VersionInfo(const wchar_t* path) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
  std::vector<unsigned char> info(size);
  if (size == 0 || !::GetFileVersionInfoW(path, 0, size, info.data())) info.clear();
  return info;
}

// The value points into the buffer of info, so it is copied out as a string of its own. The length
// counts the terminating null: a reported 8 gives 7 characters. A length of 0 returns early
// because subtracting 1 from it would wrap around. 040904b0 names the string table for US English
// in Unicode.
std::wstring StringValue(std::vector<unsigned char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!::VerQueryValueW(info.data(), query.c_str(), &value, &length) || length == 0) return {};
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(InstallerVersionTest, CarriesTheLaunchersVersion) {
  std::vector<unsigned char> info = VersionInfo(BRIMVALE_TEST_INSTALLER);
  ASSERT_FALSE(info.empty()) << "no version resource in " << BRIMVALE_TEST_INSTALLER;
  void* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", &fixed, &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  const auto* file = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  const DWORD expected_ms = (BRIMVALE_TEST_VERSION_MAJOR << 16) | BRIMVALE_TEST_VERSION_MINOR;
  const DWORD expected_ls = (BRIMVALE_TEST_VERSION_PATCH << 16) | BRIMVALE_TEST_VERSION_TWEAK;
  EXPECT_EQ(file->dwFileVersionMS, expected_ms);
  EXPECT_EQ(file->dwFileVersionLS, expected_ls);
  EXPECT_EQ(file->dwProductVersionMS, expected_ms);
  EXPECT_EQ(file->dwProductVersionLS, expected_ls);
  EXPECT_EQ(StringValue(info, L"ProductVersion"), BRIMVALE_TEST_VERSION);
  EXPECT_EQ(StringValue(info, L"FileVersion"), BRIMVALE_TEST_VERSION);
  EXPECT_EQ(StringValue(info, L"ProductName"), L"Brimvale Launcher");
}

}  // namespace
