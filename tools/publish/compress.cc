/*
 * Turns the finished plan into packed bytes. MakeTasks lists the groups, single items and changed
 * blocks to send, RunParallel hands the tasks to Packer, and each task reads its source, checks
 * the hash, compresses where the kind calls for it and appends. Groups and items go to the pack,
 * blocks to the packblock, and the offset and size of each result are written back into the tree
 * or the group. Node offsets, groups and block lists must therefore be settled before CompressAll
 * runs.
 */
#include "tools/publish/compress.h"

#include <algorithm>

#include "tools/common/lzma_encoder.h"
#include "tools/publish/parallel.h"

namespace brimvale::tools::publish {
namespace {

namespace p = brimvale::patch;

// Exactly one of ENTRY and GROUP is set and the other stays -1; BYTES is the uncompressed size,
// used for ordering and progress.
struct Task {
  int entry = -1;  // a single item, or a block file's block
  int group = -1;
  uint32_t block = 0;
  uint64_t bytes = 0;
};

std::vector<Task> MakeTasks(const SourceTree& tree, const std::vector<Group>& groups) {
  std::vector<Task> tasks;
  for (size_t g = 0; g < groups.size(); ++g) {
    Task t;
    t.group = static_cast<int>(g);
    for (int m : groups[g].members) t.bytes += tree.entries[m].size;
    tasks.push_back(t);
  }
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    const Entry& e = tree.entries[i];
    if (e.is_dir) continue;
    if (e.cls == Class::kBlocks) {
      for (uint32_t k = 0; k < e.blocks.size(); ++k) {
        // Unchanged blocks already hold the pack offset and size that PlanBlocks copied, so they
        // get no task.
        if (e.blocks[k].changed) tasks.push_back({static_cast<int>(i), -1, k, e.blocks[k].size});
      }
    } else if (e.rewrite && e.group < 0) {
      // Group members are left out here, because their bytes travel in the group's blob.
      tasks.push_back({static_cast<int>(i), -1, 0, e.size});
    }
  }
  // Big pieces first, so the threads finish together.
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Task& a, const Task& b) { return a.bytes > b.bytes; });
  return tasks;
}

// Hashes the very bytes that will be packed, not a second read of the file, so a change on disk
// after this point cannot make content and hash disagree.
bool ReadChecked(const SourceTree& tree, const Entry& e, std::vector<uint8_t>* content, std::string* error) {
  if (!ReadRange(tree.SourcePath(e), 0, static_cast<size_t>(e.size), content, error)) return false;
  if (HashBytes(content->data(), content->size()) != e.hash) {
    *error = tree.SourcePath(e) + ": changed while it was being published";
    return false;
  }
  return true;
}

// One object serves all tasks. A task writes its results only to its own group, entry or block,
// and the vectors behind the references must not be resized while tasks run.
class Packer {
 public:
  Packer(const CompressOptions& options, SourceTree* tree, std::vector<Group>* groups, Appender* pack,
         Appender* packblock)
      : tree_(*tree), groups_(*groups), pack_(pack), packblock_(packblock) {
    lzma_.level = options.level;
  }

  bool Run(const Task& t, std::string* message) {
    if (t.group >= 0) return Group(groups_[t.group], message);
    Entry& e = tree_.entries[t.entry];
    return e.cls == Class::kBlocks ? Block(e, e.blocks[t.block], t.block, message) : Item(e, message);
  }

 private:
  bool Group(publish::Group& g, std::string* message) {
    std::vector<uint8_t> content, packed;
    for (int m : g.members) {
      std::vector<uint8_t> part;
      if (!ReadChecked(tree_, tree_.entries[m], &part, message)) return false;
      // Parts are joined in chain order with nothing between them: after a first member of 100
      // bytes, the second starts at 100.
      content.insert(content.end(), part.begin(), part.end());
    }
    // The anchor carries no bytes: the payload and the chain start with the first member.
    if (!PackGroup(content, tree_.entries[g.members.front()].offset, g.raw, lzma_.level, &packed)) {
      *message = tree_.SourcePath(tree_.entries[g.members[0]]) + ": compression failed";
      return false;
    }
    if (!pack_->Append(packed, &g.blob_offset, message)) return false;
    g.blob_size = static_cast<uint32_t>(packed.size());
    return true;
  }

  bool Block(const Entry& e, BlockOut& b, uint32_t index, std::string* message) {
    std::vector<uint8_t> content, packed;
    if (!ReadRange(tree_.SourcePath(e), b.file_offset, b.size, &content, message)) return false;
    // Only this block was read, so it is checked against its own hash, not the file's.
    if (HashBytes(content.data(), content.size()) != e.block_hashes[index]) {
      *message = tree_.SourcePath(e) + ": changed while it was being published";
      return false;
    }
    if (!lzma_encode_raw(content.data(), content.size(), lzma_, &packed)) {
      *message = tree_.SourcePath(e) + ": compression failed";
      return false;
    }
    if (!packblock_->Append(packed, &b.pack_offset, message)) return false;
    b.packed = static_cast<uint32_t>(packed.size());
    return true;
  }

  bool Item(Entry& e, std::string* message) {
    std::vector<uint8_t> content, packed;
    if (e.size > 0) {
      if (!ReadChecked(tree_, e, &content, message)) return false;
      if (p::code_is_raw(e.code)) {
        // Kinds stored raw skip LZMA, so their packed size equals the file size.
        packed = std::move(content);
      } else if (!lzma_encode_raw(content.data(), content.size(), lzma_, &packed)) {
        *message = tree_.SourcePath(e) + ": compression failed";
        return false;
      }
    }
    // An empty item points at nothing: (0, 0) is a valid range of any pack.
    e.location = 0;
    if (!packed.empty() && !pack_->Append(packed, &e.location, message)) return false;
    e.packed = static_cast<uint32_t>(packed.size());
    return true;
  }

  SourceTree& tree_;
  std::vector<publish::Group>& groups_;
  Appender* pack_;
  Appender* packblock_;
  LzmaOptions lzma_;
};

}  // namespace

bool PackGroup(const std::vector<uint8_t>& content, uint32_t first_member, bool raw, int level,
               std::vector<uint8_t>* packed) {
  // The header comes first and the payload is added behind it: a raw group with 150 bytes of
  // content gives a blob of 158 bytes, with 150 stored in the first four.
  packed->assign(p::kGroupHeaderSize, 0);
  p::Store32(packed->data(), static_cast<uint32_t>(content.size()));
  p::Store32(packed->data() + 4, first_member);
  if (raw) {
    packed->insert(packed->end(), content.begin(), content.end());
    return true;
  }
  LzmaOptions lzma;
  lzma.level = level;
  std::vector<uint8_t> stream;
  if (!lzma_encode_raw(content.data(), content.size(), lzma, &stream)) return false;
  packed->insert(packed->end(), stream.begin(), stream.end());
  return true;
}

bool CompressAll(const CompressOptions& options, SourceTree* tree, std::vector<Group>* groups, Appender* pack,
                 Appender* packblock, std::string* error) {
  std::vector<Task> tasks = MakeTasks(*tree, *groups);
  uint64_t total = 0;
  for (const Task& t : tasks) total += t.bytes;
  Progress progress(options.progress, "packing", tasks.size(), total);
  Packer packer(options, tree, groups, pack, packblock);
  return RunParallel(
      tasks.size(), options.jobs,
      [&](size_t k, std::string* message) {
        // Progress counts a task only once it is packed; a failed one returns before that.
        if (!packer.Run(tasks[k], message)) return false;
        progress.Add(1, tasks[k].bytes);
        return true;
      },
      error);
}

}  // namespace brimvale::tools::publish
