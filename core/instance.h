// One launcher per installation directory.
//
// The running launcher holds a named lock made from its directory; a game it starts inherits
// the lock's descriptor and keeps it. A second launcher that finds the lock held asks the first
// one, over a Unix socket named after the lock, to show its window, and ends.
// Everything here runs on the UI thread (the thread of the GLib default main context).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/named_lock.h"

namespace brimvale {

namespace detail {
struct ActivationState;
}

inline constexpr char kLaunchLockPrefix[] = "TessalyLaunchMutex";
inline constexpr char kLaunchLockEnvPrefix[] = "TessalyLaunchLockEnvVariable";
inline constexpr char kDownloaderLockName[] = "TessalyQuarryDownloadMutex";

// Results of the instance check.
inline constexpr int kInstanceNew = 0;         // this launcher holds a new lock
inline constexpr int kInstanceExists = 1;      // another launcher, or a game started by one, runs
inline constexpr int kInstanceDownloader = 2;  // the maker's separate downloader runs; go on as with 0

struct InstanceNames {
  std::string lock;      // kLaunchLockPrefix + "_" + the directory with separators replaced
  std::string env_var;   // the same from kLaunchLockEnvPrefix
};

// Cuts the executable's path at its last "\", "/" or ":" and replaces the remaining "\" and "/"
// by "_": "/opt/bv/BrimvaleLauncher" gives "TessalyLaunchMutex__opt_bv".
InstanceNames MakeInstanceNames(std::string_view executable_path);

// The names for the running executable.
InstanceNames OwnInstanceNames();

// <lock directory>/brimvale-<first 16 hex digits of SHA-256(lock name)>.sock; empty when there
// is no lock directory.
std::string ActivationSocketPath(std::string_view lock_name);

// Takes the launch lock (kept in *lock unless it already existed), publishes its descriptor in
// the environment variable as "0x%x" for children, and looks for the downloader's lock.
// *error gets errno when no lock could be made (*lock then holds nothing).
// Logs through the patch log.
int check_multiple_clients(const InstanceNames& names, platform::NamedLock* lock, int* error);

// Listens on the activation socket and calls on_activate on the UI thread for every launcher
// that asks. Only peers of our own user are heard.
class ActivationServer {
 public:
  ActivationServer();
  ~ActivationServer();
  ActivationServer(const ActivationServer&) = delete;
  ActivationServer& operator=(const ActivationServer&) = delete;

  // False (errno set) when the socket cannot be made. Call only while holding the lock the
  // socket is named after: a stale socket file of an ended launcher is replaced.
  bool Start(const std::string& path, std::function<void()> on_activate);
  void Stop();  // closes every connection and removes the socket file
  bool running() const { return state_ != nullptr; }

 private:
  std::unique_ptr<detail::ActivationState> state_;
};

// Asks the launcher listening on socket_path to show its window. False when none answers
// (no socket, a stale one, or no reply within two seconds); *found (optional) tells whether a
// listener accepted the connection.
bool ActivateRunningInstance(const std::string& socket_path, bool* found = nullptr);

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
  ActivationServer server_;
};

// The instance check: on kInstanceExists the other launcher is asked to show itself
// ("Same process already exist !", and "Active it !" when it answers) and *instance holds
// nothing; when no lock could be made the error is shown and *instance holds nothing;
// otherwise *instance holds the lock and listens for later launchers.
int EnsureSingleInstance(const InstanceNames& names, InstanceWindow* window, SingleInstance* instance);
int EnsureSingleInstance(InstanceWindow* window, SingleInstance* instance);

// The handle of this process's held launch lock, for the game's start; kNoHandle when none.
platform::NativeHandle InstanceLockHandle();

}  // namespace brimvale
