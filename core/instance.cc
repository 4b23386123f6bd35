#include "core/instance.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/journal.h"
#include "core/patch_log.h"
#include "platform/environment.h"
#include "platform/instance_channel.h"

namespace brimvale {
namespace {

platform::NativeHandle g_instance_lock = platform::kNoHandle;

std::string Format(const char* format, int value) {
  char text[128];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

}  // namespace

InstanceNames MakeInstanceNames(std::string_view executable_path) {
  // Without a separator the whole path serves as the directory. A ":" cuts but is not replaced:
  // "C:\bv\a.exe" gives "C:_bv".
  size_t cut = executable_path.find_last_of("\\/:");
  std::string directory(cut == std::string_view::npos ? executable_path : executable_path.substr(0, cut));
  for (char& c : directory) {
    if (c == '\\' || c == '/') c = '_';
  }
  return InstanceNames{std::string(kLaunchLockPrefix) + "_" + directory,
                       std::string(kLaunchLockEnvPrefix) + "_" + directory};
}

InstanceNames OwnInstanceNames() { return MakeInstanceNames(platform::ModulePath()); }

int check_multiple_clients(const InstanceNames& names, platform::NamedLock* lock, int* error) {
  *error = 0;
  switch (lock->Acquire(names.lock)) {
    case platform::LockResult::kFailed:
      *error = lock->error();
      patch_log(kPatchLogError, 0, "%s:%d, CreateMutex : %s, errcode:%d\n", __func__, __LINE__,
                names.lock.c_str(), *error);
      break;
    case platform::LockResult::kAlreadyExists:
      patch_log(kPatchLogInfo, 0, "%s:%d, mutex :%s is already exist\n", __func__, __LINE__,
                names.lock.c_str());
      return kInstanceExists;
    case platform::LockResult::kCreated: {
      // Children that inherit the descriptor (the game) find it here.
      char value[16];
      std::snprintf(value, sizeof(value), "0x%x", static_cast<unsigned>(lock->handle()));
      if (!platform::SetEnvironment(names.env_var.c_str(), value)) {
        patch_log(kPatchLogError, 0, "%s:%d, SetEnvironmentVariable fail,errcode:%d\n", __func__, __LINE__,
                  errno);
      }
      patch_log(kPatchLogInfo, 0, "%s:%d, create a new mutex:%s,handle:%x\n", __func__, __LINE__,
                names.lock.c_str(), static_cast<unsigned>(lock->handle()));
      break;
    }
  }
  if (platform::IsNamedLockHeld(kDownloaderLockName)) return kInstanceDownloader;
  patch_log(1, 0, "%s:%d, OpenMutex :%s fail, errcode:%d\n", __func__, __LINE__, kDownloaderLockName, errno);
  return kInstanceNew;
}

void SingleInstance::Release() {
  server_.Stop();  // before the lock: the socket belongs to the lock holder
  if (lock_.held() && g_instance_lock == lock_.handle()) g_instance_lock = platform::kNoHandle;
  lock_.Release();
}

int EnsureSingleInstance(const InstanceNames& names, InstanceWindow* window, SingleInstance* instance) {
  instance->Release();
  int error = 0;
  int result = check_multiple_clients(names, &instance->lock_, &error);
  if (result == kInstanceExists) {
    LogLine("Same process already exist !");
    bool found = false;
    // This instance ends either way; found only decides the log line.
    (void)platform::RequestActivation(platform::ActivationAddress(names.lock), &found);
    if (found) LogLine("Active it !");
    instance->Release();
    return result;
  }
  if (!instance->lock_.held()) {
    // The code the player reports, then where and why in words.
    window->ShowError(Format("CreateMutex() failed, error = %d", error) + " (" +
                      platform::LockDirectoryTried() + ": " + std::strerror(error) + ")");
    return result;
  }
  std::string socket_path = platform::ActivationAddress(names.lock);
  if (!instance->server_.Start(socket_path, [window] { window->Activate(); })) {
    // Later launchers then find no window to show; this one runs on.
    patch_log(kPatchLogError, 0, "%s:%d, listen on %s failed, errcode:%d\n", __func__, __LINE__,
              socket_path.c_str(), errno);
  }
  g_instance_lock = instance->lock_.handle();
  return result;
}

int EnsureSingleInstance(InstanceWindow* window, SingleInstance* instance) {
  return EnsureSingleInstance(OwnInstanceNames(), window, instance);
}

platform::NativeHandle InstanceLockHandle() { return g_instance_lock; }

}  // namespace brimvale
