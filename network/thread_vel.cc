#include "network/thread_vel.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread.h"

namespace brimvale {
namespace {

// Holds the new thread until its creator has recorded the handle and the id. Shared, so that
// neither side can outlive it while the other still uses it.
struct StartGate {
  std::mutex lock;
  std::condition_variable changed;
  uint32_t thread_id = 0;
  bool open = false;
};

}  // namespace

ThreadVel::~ThreadVel() = default;

void ThreadVel::ThreadProc(ThreadVel* self) {
  const uint32_t result = self->Run(self->argument_);
  // Read before the finish is published: a non-auto-delete owner may destroy the object as
  // soon as it sees thread id 0.
  const bool auto_delete = self->auto_delete_;
  self->result_.store(result, std::memory_order_release);
  self->thread_id_.store(0, std::memory_order_release);
  if (auto_delete) delete self;
}

bool ThreadVel::Start(uint32_t argument) {
  if (started_) return false;
  argument_ = argument;
  auto gate = std::make_shared<StartGate>();
  std::thread thread;
  try {
    thread = std::thread([this, gate] {
      {
        std::unique_lock<std::mutex> guard(gate->lock);
        gate->thread_id = platform::CurrentThreadId();
        gate->changed.notify_all();
        gate->changed.wait(guard, [&] { return gate->open; });
      }
      ThreadProc(this);
    });
  } catch (const std::system_error&) {
    return false;
  }
  {
    std::unique_lock<std::mutex> guard(gate->lock);
    gate->changed.wait(guard, [&] { return gate->thread_id != 0; });
    handle_ = thread.native_handle();
    thread_id_.store(gate->thread_id, std::memory_order_release);
    started_ = true;
    gate->open = true;
  }
  gate->changed.notify_all();
  // Nobody ever joins a worker: its end is observed through its own state.
  thread.detach();
  return true;
}

}  // namespace brimvale
