// Builds directory-file images (header, item tree, block and level tables, valid checksum) in
// memory for tests. Nodes are appended behind the tree size and linked last among their
// siblings, as a publisher lays them out.
//
//   RepoBuilder b;
//   uint32_t data = b.AddDir(kNone, "data");
//   uint32_t item = b.AddItem(data, "hero", {.code = 2, .size = 10});
//   b.WriteDir(dir.file("main.dir"));
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "patch/format.h"
#include "tools/common/lzma_encoder.h"

namespace brimvale::testing {

struct ItemSpec {
  uint8_t code = 12;  // ".txt"
  uint8_t state = patch::MY_STATE_NEED | patch::MY_FLAG_REQUIRED;
  uint8_t flags = 0;
  uint32_t size = 0;
  uint32_t revision = 1;
  uint64_t mtime = 0;
  uint32_t checksum = patch::kNone;
  uint32_t location = 0;
  uint32_t packed = 0;
};

struct BlockSpec {
  uint8_t state = patch::MY_STATE_BLOCKS | patch::MY_FLAG_REQUIRED;
  uint32_t file_offset = 0;
  uint32_t size = 0;
  uint32_t pack_offset = 0;
  uint32_t packed = 0;
};

class RepoBuilder {
 public:
  RepoBuilder() : tree_(patch::kTreeAreaSize, 0) {}

  // Header fields other than the counts and stream sizes, which Build fills in.
  patch::DirHeader& header() { return header_; }

  // A directory under parent (kNone: top level). Returns its offset.
  uint32_t AddDir(uint32_t parent, std::string_view name, uint8_t flags = 0) {
    uint32_t at = Append(patch::dir_node::kFixedSize + name.size());
    uint8_t* n = node(at);
    n[0] = patch::kKindDirectory;
    patch::Store32(n + patch::dir_node::kParent, parent);
    patch::Store32(n + patch::dir_node::kNext, patch::kNone);
    n[patch::dir_node::kFlags] = flags;
    patch::Store32(n + patch::dir_node::kFirstChild, patch::kNone);
    std::memcpy(n + patch::dir_node::kName, name.data(), name.size());
    Link(parent, at);
    return at;
  }

  // An item under parent (kNone: top level); its kind byte is spec.code. Returns its offset.
  uint32_t AddItem(uint32_t parent, std::string_view name, const ItemSpec& spec = {}) {
    using namespace patch::item_node;
    uint32_t at = Append(kFixedSize + name.size());
    uint8_t* n = node(at);
    n[kKind] = spec.code;
    patch::Store32(n + kParent, parent);
    patch::Store32(n + kNext, patch::kNone);
    n[kFlags] = spec.flags;
    n[kState] = spec.state;
    patch::Store32(n + kSize, spec.size);
    patch::Store32(n + kRevision, spec.revision);
    patch::Store64(n + kMtime, spec.mtime);
    patch::Store32(n + kChecksum, spec.checksum);
    patch::Store32(n + kLocation, spec.location);
    patch::Store32(n + kPacked, spec.packed);
    std::memcpy(n + kName, name.data(), name.size());
    Link(parent, at);
    return at;
  }

  // A vacant node (kind 0xFD) with an item's layout, linked like an item.
  uint32_t AddVacant(uint32_t parent, std::string_view name = "gone") {
    uint32_t at = AddItem(parent, name);
    node(at)[0] = patch::kKindVacant;
    return at;
  }

  uint32_t AddBlock(const BlockSpec& spec) {
    uint32_t index = block_count();
    blocks_.resize(blocks_.size() + patch::kBlockEntrySize);
    uint8_t* e = blocks_.data() + blocks_.size() - patch::kBlockEntrySize;
    e[patch::block_entry::kState] = spec.state;
    patch::Store32(e + patch::block_entry::kFileOffset, spec.file_offset);
    patch::Store32(e + patch::block_entry::kSize, spec.size);
    patch::Store32(e + patch::block_entry::kPackOffset, spec.pack_offset);
    patch::Store32(e + patch::block_entry::kPackedSize, spec.packed);
    return index;
  }
  uint32_t AddBlockEnd() { return AddBlock({.state = patch::MY_STATE_BLOCK_END}); }

  // One level run: the entries given, the last one ending the run. Counts the level.
  void AddLevel(const std::vector<uint32_t>& first_words) {
    for (size_t i = 0; i < first_words.size(); ++i) {
      uint8_t e[patch::kLevelEntrySize];
      patch::Store32(e, first_words[i]);
      patch::Store32(e + 4, i + 1 == first_words.size() ? patch::kNone : static_cast<uint32_t>(i));
      levels_.insert(levels_.end(), e, e + sizeof e);
    }
    ++header_.level_count;
  }

  uint8_t* node(uint32_t offset) { return tree_.data() + offset; }
  std::vector<uint8_t>& tree() { return tree_; }
  std::vector<uint8_t>& blocks() { return blocks_; }
  std::vector<uint8_t>& levels() { return levels_; }
  uint32_t tree_size() const { return tree_size_; }
  void set_tree_size(uint32_t size) { tree_size_ = size; }
  uint32_t block_count() const { return static_cast<uint32_t>(blocks_.size() / patch::kBlockEntrySize); }

  // The directory-file image. Empty block or level tables get stream size 0.
  std::vector<uint8_t> Build(bool end_mark = true) const {
    patch::DirHeader h = header_;
    std::vector<uint8_t> tree_stream = Encode(tree_.data(), tree_size_, end_mark);
    std::vector<uint8_t> block_stream, level_stream;
    if (!blocks_.empty()) block_stream = Encode(blocks_.data(), blocks_.size(), end_mark);
    if (!levels_.empty()) level_stream = Encode(levels_.data(), levels_.size(), end_mark);
    h.tree_size = tree_size_;
    h.tree_stream_size = static_cast<uint32_t>(tree_stream.size());
    h.block_count = block_count();
    h.block_stream_size = static_cast<uint32_t>(block_stream.size());
    h.level_entry_count = static_cast<uint32_t>(levels_.size() / patch::kLevelEntrySize);
    h.level_stream_size = static_cast<uint32_t>(level_stream.size());
    std::vector<uint8_t> image(patch::kDirHeaderSize);
    h.Serialize(image.data());
    image.insert(image.end(), tree_stream.begin(), tree_stream.end());
    image.insert(image.end(), block_stream.begin(), block_stream.end());
    image.insert(image.end(), level_stream.begin(), level_stream.end());
    Reseal(image);
    return image;
  }

  // What a fresh main.map made from this tree holds: tree area, block table, level table.
  std::vector<uint8_t> MapImage() const {
    std::vector<uint8_t> map(tree_);
    map.insert(map.end(), blocks_.begin(), blocks_.end());
    map.insert(map.end(), levels_.begin(), levels_.end());
    return map;
  }

  void WriteDir(const std::string& path, bool end_mark = true) const { WriteFile(path, Build(end_mark)); }

  // --- for damaging images on purpose ---

  // Sets a 32-bit header field (byte offset in the header) and recomputes the checksum.
  static void SetHeaderField(std::vector<uint8_t>& image, size_t offset, uint32_t value) {
    patch::Store32(image.data() + offset, value);
    Reseal(image);
  }
  static void Reseal(std::vector<uint8_t>& image) {
    patch::Store32(image.data() + 32, patch::dir_image_checksum(image.data(), image.size()));
  }
  static std::vector<uint8_t> Encode(const uint8_t* data, size_t size, bool end_mark = true) {
    std::vector<uint8_t> out;
    if (!tools::lzma_encode_raw(data, size, {.level = 1, .dictionary = 0, .end_mark = end_mark}, &out)) {
      throw std::runtime_error("lzma_encode_raw failed");
    }
    return out;
  }
  static void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  uint32_t Append(size_t length) {
    if (tree_size_ + length > patch::kTreeAreaSize) throw std::length_error("tree area full");
    uint32_t at = tree_size_;
    tree_size_ += static_cast<uint32_t>(length);
    return at;
  }

  // Links the node at `at` last among the children of parent (or the top-level chain).
  void Link(uint32_t parent, uint32_t at) {
    uint32_t current;
    if (parent == patch::kNone) {
      if (at == 0) return;
      current = 0;
    } else {
      uint8_t* p = node(parent);
      current = patch::Load32(p + patch::dir_node::kFirstChild);
      if (current == patch::kNone) {
        patch::Store32(p + patch::dir_node::kFirstChild, at);
        return;
      }
    }
    for (;;) {
      uint32_t next = patch::Load32(node(current) + patch::dir_node::kNext);
      if (next == patch::kNone) break;
      current = next;
    }
    patch::Store32(node(current) + patch::dir_node::kNext, at);
  }

  patch::DirHeader header_;
  std::vector<uint8_t> tree_;
  uint32_t tree_size_ = 0;
  std::vector<uint8_t> blocks_;
  std::vector<uint8_t> levels_;
};

}  // namespace brimvale::testing
