// The engine's one clean-up style: a guard made at the top of a function that runs its action
// when the function leaves, unless dismissed first. Who closes what is then read where the
// resource is taken, and every early return is covered.
#pragma once

#include <utility>

namespace brimvale::patch {

template <class Action>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(Action action) : action_(std::move(action)) {}
  ~ScopeGuard() {
    if (armed_) action_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The function went well: nothing is undone.
  void Dismiss() { armed_ = false; }

 private:
  Action action_;
  bool armed_ = true;
};

}  // namespace brimvale::patch
