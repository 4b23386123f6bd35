// ThreadVel: the base of a background task that owns one thread and runs one long operation.
// Thread-safe: Start on the creator's thread, Run on the worker; after a successful Start of an
// auto-delete object the creator must not touch it again (it destroys itself on its thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace brimvale {

class ThreadVel {
 public:
  explicit ThreadVel(bool auto_delete = false) : auto_delete_(auto_delete) {}
  virtual ~ThreadVel();  // does not wait for the thread and does not stop it
  ThreadVel(const ThreadVel&) = delete;
  ThreadVel& operator=(const ThreadVel&) = delete;

  // Runs Run(argument) on a new thread. False when this object was started before (also after
  // its thread ended) or no thread could be created; Run is not called then. The handle and the
  // thread id are recorded before Run can start.
  [[nodiscard]] virtual bool Start(uint32_t argument);

  bool auto_delete() const { return auto_delete_; }
  bool started() const { return started_; }
  // The worker's thread (valid when started()); the thread is detached, there is nothing to join.
  std::thread::native_handle_type handle() const { return handle_; }
  // The worker's kernel thread id while Run runs; 0 before Start and after Run returned.
  uint32_t thread_id() const { return thread_id_.load(std::memory_order_acquire); }
  uint32_t argument() const { return argument_; }
  // What Run returned (read it after thread_id() became 0).
  uint32_t result() const { return result_.load(std::memory_order_acquire); }

 protected:
  virtual uint32_t Run(uint32_t argument) = 0;

 private:
  static void ThreadProc(ThreadVel* self);

  bool auto_delete_;
  bool started_ = false;
  std::thread::native_handle_type handle_{};
  std::atomic<uint32_t> thread_id_{0};
  uint32_t argument_ = 0;
  std::atomic<uint32_t> result_{0};
};

}  // namespace brimvale
