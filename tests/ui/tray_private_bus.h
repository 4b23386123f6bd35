// A session bus of the test's own (a dbus-daemon started for it), so that a watcher or an
// observer registered by one test never meets another test's, and helpers to talk on it
// while the main loop runs.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "support/main_loop.h"

namespace brimvale::testing {

class PrivateSessionBus {
  // The daemon ends with the test process, however it ends.
  static void DieWithParent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

 public:
  // Starts the daemon and points DBUS_SESSION_BUS_ADDRESS at it; call before anything in the
  // process connects to the session bus.
  PrivateSessionBus() {
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    int out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                           G_SPAWN_STDERR_TO_DEV_NULL),
                                  DieWithParent, nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      g_clear_error(&error);
      return;
    }
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') address_ += c;
    close(out);
    if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

  // The process's shared session connection (what g_bus_get gives everyone), with a few
  // tries while the daemon settles; null when it cannot be had. The caller holds a reference.
  GDBusConnection* Shared() const {
    for (int attempt = 0; attempt < 20; ++attempt) {
      GError* error = nullptr;
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (bus) return bus;
      g_printerr("session bus: %s\n", error ? error->message : "?");
      g_clear_error(&error);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

  // A connection of its own to the bus (not the process's shared one).
  GDBusConnection* Connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  GPid pid_ = 0;
  std::string address_;
};

// A method call that keeps the main loop running until its reply (the callee may live in
// this process). Null on an error or after ms.
inline GVariant* CallPumping(GDBusConnection* bus, const std::string& name, const std::string& path,
                             const char* interface, const char* method, GVariant* args, int ms = 5000) {
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
  } reply;
  g_dbus_connection_call(
      bus, name.c_str(), path.c_str(), interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, ms, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        r->done = true;
      },
      &reply);
  PumpUntil([&] { return reply.done; }, ms + 1000);
  return reply.value;
}

}  // namespace brimvale::testing
