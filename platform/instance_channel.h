// The channel between launchers of one installation: the running one listens on an address
// named after its instance lock, and a later one asks it there to show its window. Only
// processes of our own user are heard.
// Everything here runs on the event loop's thread (the listener's callbacks arrive there).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brimvale::platform {

// <lock directory>/brimvale-<first 16 hex digits of SHA-256(lock name)>.sock; empty when there
// is no lock directory.
std::string ActivationAddress(std::string_view lock_name);

// Listens on an activation address and calls on_activate for every launcher that asks.
class ActivationListener {
 public:
  ActivationListener();
  ~ActivationListener();  // Stop()
  ActivationListener(const ActivationListener&) = delete;
  ActivationListener& operator=(const ActivationListener&) = delete;

  // False (errno set) when the address cannot be listened on. Call only while holding the lock
  // the address is named after: what an ended launcher left there is replaced.
  [[nodiscard]] bool Start(const std::string& address, std::function<void()> on_activate);
  void Stop();  // closes every connection and removes the address
  bool running() const { return state_ != nullptr; }

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Asks the launcher listening at address to show its window. False when none answers (nothing
// listens, a stale address, or no reply within two seconds); *found (optional) tells whether a
// listener took the request.
[[nodiscard]] bool RequestActivation(const std::string& address, bool* found = nullptr);

}  // namespace brimvale::platform
