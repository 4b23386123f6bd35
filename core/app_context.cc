#include "core/app_context.h"

#include "core/journal.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/settings_store.h"
#include "platform/version_record.h"

namespace brimvale {
namespace {

constexpr const char* kInstallKey = "Software\\Tessaly\\Brimvale\\Zem";
constexpr const char* kInstallValue = "Install Path";

}  // namespace

std::string ConfigurationPath(const std::string& module_path) {
  const size_t slash = module_path.find_last_of(platform::kPathSeparators);
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = module_path.rfind('.');
  if (module_path.empty()) return "config";
  if (dot == std::string::npos || dot < name_start) return module_path + ".config";
  return module_path.substr(0, dot + 1) + "config";
}

AppContext BuildAppContext(const std::string& module_path) {
  AppContext context;
  context.module_path = module_path;
  const size_t slash = module_path.find_last_of(platform::kPathSeparators);
  if (slash != std::string::npos) context.application_directory = module_path.substr(0, slash + 1);
  context.appdata_directory = platform::UserDataDirectory() + "Brimvale/";
  context.config = LauncherConfig(context.application_directory);

  if (!platform::DirectoryExists(context.appdata_directory) &&
      !platform::CreateDirectories(context.appdata_directory)) {
    LogLine("App-Data directory not exists: %s", context.appdata_directory.c_str());
    context.failure = "App-Data directory not exists: " + context.appdata_directory;
    return context;
  }
  const std::string config_path = ConfigurationPath(module_path);
  std::string reason;
  context.ready = LoadLauncherConfig(config_path, &context.config, &reason);
  if (!context.ready) {
    LogLine("Load config failed: %s", config_path.c_str());
    LogLine("Load config failed because of %s", reason.c_str());
    context.failure = "Load config failed: " + config_path + ": " + reason;
  }
  return context;
}

const AppContext& GetAppContext() {
  // The context is never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const AppContext* context = new AppContext(BuildAppContext(platform::ModulePath()));
  return *context;
}

bool WriteInstallPath(const char* text) {
  if (text == nullptr) return platform::WriteUserSetting(kInstallKey, kInstallValue, nullptr);
  const std::string value = text;
  return platform::WriteUserSetting(kInstallKey, kInstallValue, &value);
}

bool ReadFileVersion(const std::string& path, uint32_t* version) {
  platform::FileVersion found;
  if (!platform::FindVersionRecord(path, &found)) return false;
  *version = static_cast<uint32_t>((found.major & 0xFF) << 24 | (found.minor & 0xFF) << 16 |
                                   (found.build & 0xFF) << 8 | (found.revision & 0xFF));
  return true;
}

}  // namespace brimvale
