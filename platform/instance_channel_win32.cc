// The activation channel is a local named pipe, \\.\pipe\brimvale-<hash>. Its default
// security lets only our own user (and the system) write to it, so only they can ask; remote
// clients are refused. A thread of the listener accepts one client at a time and hands the
// request to the event loop's thread.
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/instance_channel.h"
#include "platform/named_lock.h"
#include "platform/win32.h"

namespace brimvale::platform {
namespace {

constexpr char kShowRequest[] = "show\n";
constexpr char kShownReply[] = "ok\n";
constexpr DWORD kReplyTimeoutMs = 2000;

using win32::Owned;
using win32::ToHandle;

// Waits for an overlapped operation on handle, or for stop (when given); false when it did
// not complete in time (it is cancelled then).
bool Finish(HANDLE handle, OVERLAPPED* overlapped, DWORD timeout_ms, HANDLE stop, DWORD* transferred) {
  HANDLE events[2] = {overlapped->hEvent, stop};
  DWORD woke = ::WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, timeout_ms);
  if (woke != WAIT_OBJECT_0) {
    ::CancelIoEx(handle, overlapped);
    ::GetOverlappedResult(handle, overlapped, transferred, TRUE);
    return false;
  }
  return ::GetOverlappedResult(handle, overlapped, transferred, FALSE) != 0;
}

bool Started(BOOL done) { return done || ::GetLastError() == ERROR_IO_PENDING; }

// Reads up to the request's end ("\n") or size - 1 bytes.
size_t ReadLine(HANDLE pipe, char* buffer, size_t size, HANDLE stop) {
  UniqueHandle event = Owned(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  size_t used = 0;
  while (used + 1 < size && std::memchr(buffer, '\n', used) == nullptr) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = ToHandle(event.get());
    DWORD got = 0;
    if (!Started(
            ::ReadFile(pipe, buffer + used, static_cast<DWORD>(size - 1 - used), nullptr, &overlapped)) ||
        !Finish(pipe, &overlapped, kReplyTimeoutMs, stop, &got) || got == 0)
      break;
    used += got;
  }
  buffer[used] = '\0';
  return used;
}

bool WriteAll(HANDLE pipe, const char* text, size_t size) {
  UniqueHandle event = Owned(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = ToHandle(event.get());
  DWORD put = 0;
  return Started(::WriteFile(pipe, text, static_cast<DWORD>(size), nullptr, &overlapped)) &&
         Finish(pipe, &overlapped, kReplyTimeoutMs, nullptr, &put) && put == size;
}

HANDLE NewInstance(const std::wstring& name, bool first) {
  return ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
      64, 64, 0, nullptr);
}

// What the listener's thread and the calls it posts share with the listener.
struct Shared {
  std::function<void()> on_activate;
  std::atomic<bool> stopped{false};  // read and written on the event loop's thread
};

}  // namespace

struct ActivationListener::State {
  std::wstring name;
  UniqueHandle stop;
  std::shared_ptr<Shared> shared;
  std::thread thread;
};

std::string ActivationAddress(std::string_view lock_name) {
  return "\\\\.\\pipe\\brimvale-" + Sha256Hex(lock_name).substr(0, 16);
}

ActivationListener::ActivationListener() = default;
ActivationListener::~ActivationListener() { Stop(); }

bool ActivationListener::Start(const std::string& address, std::function<void()> on_activate) {
  Stop();
  auto state = std::make_unique<State>();
  state->name = win32::Wide(address);
  // The first instance is made here, so an address another listener holds fails the start.
  UniqueHandle first = Owned(NewInstance(state->name, true));
  if (!first.valid()) return win32::Fail();
  state->stop = Owned(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->stop.valid()) return win32::Fail();
  state->shared = std::make_shared<Shared>();
  state->shared->on_activate = std::move(on_activate);
  HANDLE stop = ToHandle(state->stop.get());
  std::wstring name = state->name;
  std::shared_ptr<Shared> shared = state->shared;
  state->thread = std::thread([stop, name, shared, pipe = std::move(first)]() mutable {
    UniqueHandle connected_event = Owned(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (;;) {
      if (!pipe.valid()) pipe = Owned(NewInstance(name, false));
      if (!pipe.valid()) return;
      HANDLE handle = ToHandle(pipe.get());
      OVERLAPPED overlapped{};
      overlapped.hEvent = ToHandle(connected_event.get());
      DWORD unused = 0;
      BOOL done = ::ConnectNamedPipe(handle, &overlapped);
      bool connected =
          done || ::GetLastError() == ERROR_PIPE_CONNECTED ||
          (::GetLastError() == ERROR_IO_PENDING && Finish(handle, &overlapped, INFINITE, stop, &unused));
      if (::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
      if (connected) {
        char request[16];
        ReadLine(handle, request, sizeof request, stop);
        const bool show = std::strcmp(request, kShowRequest) == 0;
        if (show) WriteAll(handle, kShownReply, sizeof kShownReply - 1);
        ::FlushFileBuffers(handle);
        ::DisconnectNamedPipe(handle);
        if (show) {
          win32::PostToEventLoop([shared] {
            if (!shared->stopped && shared->on_activate) {
              std::function<void()> activate = shared->on_activate;
              activate();
            }
          });
        }
      }
      pipe.reset();
    }
  });
  state_ = std::move(state);
  return true;
}

void ActivationListener::Stop() {
  if (!state_) return;
  state_->shared->stopped = true;
  ::SetEvent(ToHandle(state_->stop.get()));
  if (state_->thread.joinable()) state_->thread.join();
  state_.reset();
}

bool RequestActivation(const std::string& address, bool* found) {
  if (found != nullptr) *found = false;
  const std::wstring name = win32::Wide(address);
  UniqueHandle pipe;
  for (int attempt = 0; attempt < 2 && !pipe.valid(); ++attempt) {
    pipe = Owned(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr));
    // Every instance busy with another launcher: wait for one, once.
    if (!pipe.valid() &&
        (::GetLastError() != ERROR_PIPE_BUSY || !::WaitNamedPipeW(name.c_str(), kReplyTimeoutMs)))
      return false;
  }
  if (!pipe.valid()) return false;
  if (found != nullptr) *found = true;
  char reply[sizeof kShownReply] = {};
  if (WriteAll(ToHandle(pipe.get()), kShowRequest, sizeof kShowRequest - 1))
    ReadLine(ToHandle(pipe.get()), reply, sizeof reply, nullptr);
  return std::strcmp(reply, kShownReply) == 0;
}

}  // namespace brimvale::platform
