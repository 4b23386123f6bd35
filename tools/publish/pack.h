// The pack and packblock files: appending packed data, carrying the previous version's data
// over (a copy, or a repack of only what is still served).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tools/publish/entry.h"
#include "tools/publish/tree_plan.h"

namespace brimvale::tools::publish {

// Appends packed data to one output file behind END; thread-safe. NAME ("pack") is for errors.
class Appender {
 public:
  Appender(platform::File* file, uint64_t end, const char* name) : file_(file), end_(end), name_(name) {}
  // *offset gets where DATA starts; refuses to grow the file beyond what 32-bit offsets reach.
  [[nodiscard]] bool Append(const std::vector<uint8_t>& data, uint32_t* offset, std::string* error);
  uint64_t end() const { return end_; }
  uint64_t appended() const { return appended_; }

 private:
  platform::File* file_;
  uint64_t end_;
  uint64_t appended_ = 0;
  const char* name_;
  std::mutex mutex_;
};

// Copies FROM into the empty file TO; *size gets its length.
[[nodiscard]] bool CopyFileContent(const std::string& from, platform::File* to, uint64_t* size,
                                   std::string* error);

// Copies the packed data of every unchanged item and group head of TREE and of every anchor
// of the previous version (INDEX; anchors always stay) from the previous pack at OLD_PACK into
// PACK and moves their node locations there. Only locations move: states, packed sizes and
// group membership stay, as the engine's refresh of pending items copies nothing else.
[[nodiscard]] bool Repack(const std::string& old_pack, const SourceTree& tree, const PrevIndex& index,
                          TreeImage* image, Appender* pack, std::string* error);

}  // namespace brimvale::tools::publish
