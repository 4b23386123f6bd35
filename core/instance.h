// One launcher per installation directory.
//
// The running launcher holds a named lock made from its directory; a game it starts inherits
// the lock's descriptor and keeps it. A second launcher that finds the lock held asks the first
// one, over the activation channel named after the lock, to show its window, and ends.
// Everything here runs on the UI thread (the event loop's thread).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/instance_channel.h"
#include "platform/named_lock.h"

namespace brimvale {

inline constexpr char kLaunchLockPrefix[] = "TessalyLaunchMutex";
inline constexpr char kLaunchLockEnvPrefix[] = "TessalyLaunchLockEnvVariable";
inline constexpr char kDownloaderLockName[] = "TessalyQuarryDownloadMutex";

// Results of the instance check.
inline constexpr int kInstanceNew = 0;         // this launcher holds a new lock
inline constexpr int kInstanceExists = 1;      // another launcher, or a game started by one, runs
inline constexpr int kInstanceDownloader = 2;  // the maker's separate downloader runs; go on as with 0

struct InstanceNames {
  std::string lock;     // kLaunchLockPrefix + "_" + the directory with separators replaced
  std::string env_var;  // the same from kLaunchLockEnvPrefix
};

// Cuts the executable's path at its last "\", "/" or ":" and replaces the remaining "\" and "/"
// by "_": "/opt/bv/BrimvaleLauncher" gives "TessalyLaunchMutex__opt_bv".
InstanceNames MakeInstanceNames(std::string_view executable_path);

// The names for the running executable.
InstanceNames OwnInstanceNames();

// Takes the launch lock (kept in *lock unless it already existed), publishes its descriptor in
// the environment variable as "0x%x" for children, and looks for the downloader's lock.
// *error gets errno when no lock could be made (*lock then holds nothing).
// Logs through the patch log.
[[nodiscard]] int check_multiple_clients(const InstanceNames& names, platform::NamedLock* lock, int* error);

// What the instance check needs of the main window.
class InstanceWindow {
 public:
  virtual ~InstanceWindow() = default;
  virtual void ShowError(const std::string& text) = 0;  // an error box, returns when closed
  virtual void Activate() = 0;                          // show the window and bring it forward
};

// The running launcher's mark: the launch lock and the activation listener. Released (listener
// first, then the lock) when destroyed or by Release().
class SingleInstance {
 public:
  SingleInstance() = default;
  ~SingleInstance() { Release(); }
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool held() const { return lock_.held(); }
  // The lock's handle, which the game inherits; kNoHandle when not held.
  platform::NativeHandle lock_handle() const { return lock_.handle(); }
  void Release();

 private:
  friend int EnsureSingleInstance(const InstanceNames&, InstanceWindow*, SingleInstance*);
  platform::NamedLock lock_;
  platform::ActivationListener server_;
};

// The instance check: on kInstanceExists the other launcher is asked to show itself
// ("Same process already exist !", and "Active it !" when it answers) and *instance holds
// nothing; when no lock could be made the error is shown and *instance holds nothing;
// otherwise *instance holds the lock and listens for later launchers.
[[nodiscard]] int EnsureSingleInstance(const InstanceNames& names, InstanceWindow* window,
                                       SingleInstance* instance);
[[nodiscard]] int EnsureSingleInstance(InstanceWindow* window, SingleInstance* instance);

// The handle of this process's held launch lock, for the game's start; kNoHandle when none.
platform::NativeHandle InstanceLockHandle();

}  // namespace brimvale
