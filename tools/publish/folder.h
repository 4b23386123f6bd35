// The folder being published: written as OUT.tmp-XXXXXX beside OUT and renamed to OUT only
// when complete, so a reader never sees half of a version. Not thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "platform/file.h"
#include "tools/publish/publisher.h"

namespace brimvale::tools::publish {

class OutputFolder {
 public:
  OutputFolder() = default;
  ~OutputFolder();  // removes the temporary folder unless it was published
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Creates the temporary folder for OUT, open to others as the umask allows.
  [[nodiscard]] bool Create(const std::string& out, std::string* error);
  // Creates the new file NAME in it.
  [[nodiscard]] bool Open(const char* name, platform::File* file, std::string* error);
  // Creates NAME holding DATA, synced.
  [[nodiscard]] bool WriteFile(const char* name, const void* data, size_t size, std::string* error);
  // Syncs the folder and renames it to OUT, never over a folder that appeared meanwhile. Under
  // GUARD's mutex (when set), which then says published. Files of the folder must be closed.
  [[nodiscard]] bool Publish(PublishGuard* guard, std::string* error);

  const std::string& path() const { return tmp_; }

 private:
  std::string out_, tmp_;
  bool published_ = false;
};

}  // namespace brimvale::tools::publish
