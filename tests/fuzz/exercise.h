// What both fuzz targets do with a loaded repository: everything that follows links and names.
#pragma once

#include <string>
#include <string_view>

#include "core/utf8.h"
#include "patch/repository.h"

namespace brimvale::fuzz {

// A path the engine hands out must stay inside the game directory.
inline void CheckContained(std::string_view path) {
  if (path.empty() || Utf8Length(path) > patch::kMaxPath || path.find('/') != std::string_view::npos)
    __builtin_trap();
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    if (!patch::is_safe_name(path.substr(start, end == std::string_view::npos ? end : end - start)))
      __builtin_trap();
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

inline void Exercise(patch::PatchClient* client) {
  using namespace brimvale::patch;
  std::string path;
  WalkContext context;
  context.client = client;
  context.recursive = true;
  context.callback = [&path](PatchClient* c, const char* name, uint32_t offset) {
    CheckContained(name);
    if (item_full_path(c, offset, &path) == 0) CheckContained(path);
    uint32_t count = 0;
    const uint8_t* node = node_at(c, offset);
    if (node && (node[item_node::kState] & MY_STATE_MASK) == MY_STATE_BLOCKS) {
      (void)block_run(c, Load32(node + item_node::kLocation), &count);
    }
    return 0;
  };
  // Only what the walks touch matters here, not whether they end early.
  (void)walk_tree(&context, nullptr);
  context.recursive = false;
  (void)walk_tree(&context, "data\\sub");
  find_dir(client, "a/b\\c");
  for (uint32_t offset : {0u, 21u, 51u, 100u}) {
    if (item_full_path(client, offset, &path) == 0) CheckContained(path);
  }
}

}  // namespace brimvale::fuzz
