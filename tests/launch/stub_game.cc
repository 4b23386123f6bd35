// Stands in for the game (and for the runner): records what it was started with into the file
// named by BRIMVALE_STUB_RECORD, one "key=value" line each, written whole by a rename.
//   arg=...            each argv entry, in order
//   cwd=...            the working directory
//   lock_variable=...  the value of the variable named by BRIMVALE_STUB_LOCK_VARIABLE
//   lock_fd_target=... what the descriptor named there refers to (/proc/self/fd)
//   lock_inherited=... "held" when flock on that descriptor succeeds at once
//   lock_fresh=...     "busy" when a fresh open of the same file cannot take the lock
//   other_fd=...       "open" or "closed" for the descriptor number in BRIMVALE_STUB_OTHER_FD
// The game's settings file as it found it (GameClient.config in its working directory) is kept
// beside the record, as the record's name with ".settings" appended.
// With BRIMVALE_STUB_HOLD set it then waits (up to 20 s) until that file exists.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void RecordLock(std::string* out) {
  std::string variable = Env("BRIMVALE_STUB_LOCK_VARIABLE");
  if (variable.empty()) return;
  std::string value = Env(variable.c_str());
  *out += "lock_variable=" + value + "\n";
  unsigned fd = 0;
  int used = 0;
  if (std::sscanf(value.c_str(), "0x%x%n", &fd, &used) != 1 || used != static_cast<int>(value.size())) return;

  char target[PATH_MAX] = {};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  *out += "lock_fd_target=" + std::string(n > 0 ? std::string(target, n) : "") + "\n";
  *out += std::string("lock_inherited=") +
          (::flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) == 0 ? "held" : "not-held") + "\n";
  if (n > 0) {
    int fresh = ::open(target, O_RDONLY | O_CLOEXEC);
    bool busy = fresh >= 0 && ::flock(fresh, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    *out += std::string("lock_fresh=") + (busy ? "busy" : "free") + "\n";
    if (fresh >= 0) ::close(fresh);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string record;
  for (int i = 0; i < argc; ++i) record += std::string("arg=") + argv[i] + "\n";
  char cwd[PATH_MAX] = {};
  if (::getcwd(cwd, sizeof cwd)) record += std::string("cwd=") + cwd + "\n";
  RecordLock(&record);
  std::string other = Env("BRIMVALE_STUB_OTHER_FD");
  if (!other.empty()) {
    record += std::string("other_fd=") +
              (::fcntl(std::atoi(other.c_str()), F_GETFD) >= 0 ? "open" : "closed") + "\n";
  }

  std::string path = Env("BRIMVALE_STUB_RECORD");
  if (path.empty()) return 2;
  if (FILE* settings = std::fopen("GameClient.config", "rb")) {
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, settings)) > 0;) text.append(buffer, n);
    std::fclose(settings);
    FILE* copy = std::fopen((path + ".settings").c_str(), "wb");
    if (!copy) return 3;
    std::fwrite(text.data(), 1, text.size(), copy);
    if (std::fclose(copy) != 0) return 4;
  }
  std::string temporary = path + ".part";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) return 3;
  std::fwrite(record.data(), 1, record.size(), file);
  if (std::fclose(file) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) return 4;

  std::string hold = Env("BRIMVALE_STUB_HOLD");
  for (int i = 0; !hold.empty() && i < 400 && ::access(hold.c_str(), F_OK) != 0; ++i) ::usleep(50 * 1000);
  return 0;
}
