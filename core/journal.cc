#include "core/journal.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "core/utf8.h"

namespace brimvale {
namespace {

constexpr size_t kMaxLineCharacters = 8188;

// Lives from static initialisation to process exit; never destroyed, so a late line from a
// worker thread during exit still finds it.
struct Journal {
  std::mutex lock;
  std::string text;
};

Journal& TheJournal() {
  static Journal* journal = new Journal();
  return *journal;
}

}  // namespace

void LogLine(const char* format, ...) {
  char buffer[kMaxLineCharacters * 4 + 4];  // 8188 characters of up to 4 UTF-8 bytes
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) n = 0;
  size_t length = std::min(static_cast<size_t>(n), sizeof buffer - 1);
  std::string_view line = Utf8Prefix(std::string_view(buffer, length), kMaxLineCharacters);

  Journal& journal = TheJournal();
  std::lock_guard<std::mutex> guard(journal.lock);
  journal.text.append(line);
  journal.text.append("\r\n");
}

void ReserveJournal(size_t characters) {
  Journal& journal = TheJournal();
  std::lock_guard<std::mutex> guard(journal.lock);
  journal.text.reserve(characters);
}

std::string JournalText() {
  Journal& journal = TheJournal();
  std::lock_guard<std::mutex> guard(journal.lock);
  return journal.text;
}

void ClearJournalForTesting() {
  Journal& journal = TheJournal();
  std::lock_guard<std::mutex> guard(journal.lock);
  journal.text.clear();
}

}  // namespace brimvale
