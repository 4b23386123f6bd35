// What the Windows edition's start-up derives from its own path, and where it keeps the
// install path: folders end in "\", the configuration is the module path up to its last "."
// plus "config", and the install path is a registry value.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/app_context.h"
#include "core/journal.h"
#include "platform/settings_store.h"

namespace brimvale {
namespace {

TEST(WindowsStartUpTest, FoldersAndTheConfigurationFollowTheModulePath) {
  const struct {
    const char* module;
    const char* config;
  } cases[] = {
      {"C:\\Games\\Brimvale\\BrimvaleLauncher.exe", "C:\\Games\\Brimvale\\BrimvaleLauncher.config"},
      {"C:\\Games\\Brim.vale\\launcher", "C:\\Games\\Brim.vale\\launcher.config"},  // a dot in a folder
      {"C:/Games/Brimvale/launcher.bin.exe", "C:/Games/Brimvale/launcher.bin.config"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigurationPath(c.module), c.config) << c.module;

  ClearJournalForTesting();
  AppContext context = BuildAppContext("C:\\nonexistent\\Brimvale\\BrimvaleLauncher.exe");
  EXPECT_EQ(context.application_directory, "C:\\nonexistent\\Brimvale\\");
  EXPECT_EQ(context.config.game_directory, "C:\\nonexistent\\Brimvale\\");
  EXPECT_EQ(context.appdata_directory.rfind("Brimvale/"), context.appdata_directory.size() - 9);
}

TEST(WindowsStartUpTest, TheInstallPathIsARegistryValueOfTheCurrentUser) {
  std::string kept;
  const bool had = platform::ReadUserSetting("Software\\Tessaly\\Brimvale\\Zem", "Install Path", &kept);
  ASSERT_TRUE(WriteInstallPath("C:\\Games\\Brimvale\\"));
  wchar_t value[64] = {};
  DWORD bytes = sizeof value;
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Tessaly\\Brimvale\\Zem", L"Install Path",
                           RRF_RT_REG_SZ, nullptr, value, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(value), L"C:\\Games\\Brimvale\\");
  if (had) {
    EXPECT_TRUE(WriteInstallPath(kept.c_str()));
  } else {
    EXPECT_TRUE(WriteInstallPath(nullptr));
  }
}

}  // namespace
}  // namespace brimvale
