// A small, independent reader of a published repository folder for the tools' tests: loads the
// directory file, walks the tree and decodes any item back to its bytes the way the engine's
// formats describe it.
#pragma once

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "patch/format.h"
#include "tools/common/lzma_decoder.h"

namespace brimvale::testing {

namespace pf = brimvale::patch;

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct NodeInfo {
  uint32_t offset = 0;
  bool is_dir = false;
  std::string path;  // "/"-separated, with the extension
};

struct RepoImage {
  std::string dir_file;
  pf::DirHeader header;
  std::vector<uint8_t> tree, blocks, levels;
  std::string pack, packblock;
  std::vector<NodeInfo> nodes;            // every node reachable by a walk, pre-order
  std::map<std::string, uint32_t> items;  // live item path -> offset
  std::string error;

  // The accessors check no bounds, so pass offsets that Load has put in nodes or items, and block
  // indexes below header.block_count.
  const uint8_t* node(uint32_t offset) const { return &tree[offset]; }
  uint8_t state(uint32_t offset) const { return tree[offset + pf::item_node::kState] & pf::MY_STATE_MASK; }
  uint8_t state_byte(uint32_t offset) const { return tree[offset + pf::item_node::kState]; }
  uint32_t u32(uint32_t offset, size_t field) const { return pf::Load32(&tree[offset + field]); }
  bool deleted(uint32_t offset) const { return tree[offset + pf::item_node::kFlags] & pf::MY_FLAG_DELETED; }
  const uint8_t* block(uint32_t index) const { return &blocks[size_t{index} * pf::kBlockEntrySize]; }

  bool Load(const std::string& folder) {
    // A file that cannot be opened reads as an empty string. For the directory file that ends in
    // the size check below, while a missing pack shows up only when Decode asks for a range in it.
    dir_file = ReadFileBytes(folder + "/main.dir");
    pack = ReadFileBytes(folder + "/main.pack");
    packblock = ReadFileBytes(folder + "/main.packblock");
    const auto* image = reinterpret_cast<const uint8_t*>(dir_file.data());
    if (dir_file.size() < pf::kDirHeaderSize) return Fail("short directory file");
    header = pf::DirHeader::Parse(image);
    if (pf::dir_image_checksum(image, dir_file.size()) != header.checksum) return Fail("checksum");
    // The compressed streams follow the header back to back in the order tree, blocks, levels, and
    // this cursor steps over each by its stored size.
    size_t at = pf::kDirHeaderSize;
    std::vector<uint8_t> decoded;
    if (!brimvale::tools::lzma_decode_raw(image + at, header.tree_stream_size, header.tree_size, &decoded)) {
      return Fail("tree stream");
    }
    at += header.tree_stream_size;
    // The tree is widened to the full area and zero-filled past the decoded bytes, so fields are
    // read from a buffer of fixed size whatever header.tree_size says.
    tree.assign(pf::kTreeAreaSize, 0);
    std::copy(decoded.begin(), decoded.end(), tree.begin());
    if (header.block_stream_size &&
        !brimvale::tools::lzma_decode_raw(image + at, header.block_stream_size,
                                          size_t{header.block_count} * pf::kBlockEntrySize, &blocks)) {
      return Fail("block stream");
    }
    at += header.block_stream_size;
    if (header.level_stream_size &&
        !brimvale::tools::lzma_decode_raw(image + at, header.level_stream_size,
                                          size_t{header.level_entry_count} * pf::kLevelEntrySize, &levels)) {
      return Fail("level stream");
    }
    // The stored sizes must account for the whole file: streams of 100, 0 and 20 bytes need
    // exactly 120 bytes after the header.
    if (at + header.level_stream_size != dir_file.size()) return Fail("trailing bytes");
    std::set<uint32_t> seen;
    // An empty tree starts the walk at kNone, so Load succeeds with no nodes.
    return Walk(header.tree_size ? 0 : pf::kNone, "", &seen);
  }

  std::string Name(uint32_t offset) const {
    bool dir = tree[offset] == pf::kKindDirectory;
    const char* name =
        reinterpret_cast<const char*>(&tree[offset + (dir ? pf::dir_node::kName : pf::item_node::kName)]);
    return dir ? std::string(name) : std::string(name) + pf::extension_for_code(tree[offset]);
  }

  // The item's bytes as the engine would install them.
  bool Decode(uint32_t offset, std::string* out) {
    uint32_t size = u32(offset, pf::item_node::kSize);
    uint32_t location = u32(offset, pf::item_node::kLocation);
    uint32_t packed = u32(offset, pf::item_node::kPacked);
    uint8_t code = tree[offset];
    switch (state(offset)) {
      case pf::MY_STATE_NEED: {
        if (uint64_t{location} + packed > pack.size()) return Fail("range outside the pack");
        if (pf::code_is_raw(code)) {
          if (packed != size) return Fail("raw size");
          *out = pack.substr(location, packed);
          return true;
        }
        return Unpack(pack, location, packed, size, out);
      }
      case pf::MY_STATE_LIST_MEMBER:
      case pf::MY_STATE_LIST_FIRST: {
        uint32_t head = offset;
        for (int guard = 0; state(head) == pf::MY_STATE_LIST_MEMBER && guard < 2000; ++guard) {
          head = u32(head, pf::item_node::kLocation);
        }
        if (state(head) != pf::MY_STATE_LIST_FIRST) return Fail("member without a head");
        std::map<uint32_t, std::string> parts;
        if (!DecodeGroup(head, &parts)) return false;
        if (!parts.count(offset)) return Fail("member not in its group's chain");
        *out = parts[offset];
        return true;
      }
      case pf::MY_STATE_BLOCKS: {
        out->assign(size, '\0');
        for (uint32_t i = location; i < header.block_count; ++i) {
          const uint8_t* e = block(i);
          if (e[0] == pf::MY_STATE_BLOCK_END) return true;
          std::string part;
          if (!Unpack(packblock, pf::Load32(e + 9), pf::Load32(e + 13), pf::Load32(e + 5), &part))
            return false;
          uint32_t file_offset = pf::Load32(e + 1);
          if (uint64_t{file_offset} + part.size() > size) return Fail("block beyond the file");
          out->replace(file_offset, part.size(), part);
        }
        return Fail("block run without an end");
      }
      default: return Fail("state " + std::to_string(state(offset)));
    }
  }

  // Every member of a group (head included) -> its bytes, following the blob's chain.
  bool DecodeGroup(uint32_t head, std::map<uint32_t, std::string>* parts) {
    uint32_t location = u32(head, pf::item_node::kLocation), packed = u32(head, pf::item_node::kPacked);
    if (packed <= pf::kGroupHeaderSize || uint64_t{location} + packed > pack.size())
      return Fail("group blob");
    const auto* blob = reinterpret_cast<const uint8_t*>(pack.data() + location);
    uint32_t payload_size = pf::Load32(blob), first = pf::Load32(blob + 4);
    std::string payload;
    if (pf::code_is_raw(tree[head])) {
      payload = pack.substr(location + 8, packed - 8);
    } else if (!Unpack(pack, location + 8, packed - 8, payload_size, &payload)) {
      return false;
    }
    if (payload.size() != payload_size) return Fail("group payload size");
    size_t at = 0;
    uint32_t member = head;
    for (int count = 0; member != pf::kNone; ++count) {
      if (count >= 1024) return Fail("group longer than 1024 items");
      uint32_t size = u32(member, pf::item_node::kSize);
      if (at + size > payload.size()) return Fail("group payload short");
      (*parts)[member] = payload.substr(at, size);
      at += size;
      // A member that left the group stays in its chain as a deleted placeholder.
      if (member != head && state(member) != pf::MY_STATE_LIST_MEMBER && !deleted(member)) {
        return Fail("chain leaves the group");
      }
      member = member == head ? first : u32(member, pf::item_node::kPacked);
    }
    if (at != payload.size()) return Fail("group payload longer than its members");
    return true;
  }

 private:
  bool Fail(const std::string& why) {
    error = why;
    return false;
  }

  bool Unpack(const std::string& file, uint32_t at, uint32_t packed, uint32_t size, std::string* out) {
    if (uint64_t{at} + packed > file.size()) return Fail("range outside the file");
    std::vector<uint8_t> decoded;
    if (!brimvale::tools::lzma_decode_raw(reinterpret_cast<const uint8_t*>(file.data()) + at, packed, size,
                                          &decoded)) {
      return Fail("stream does not decode");
    }
    out->assign(decoded.begin(), decoded.end());
    return true;
  }

  bool Walk(uint32_t offset, const std::string& prefix, std::set<uint32_t>* seen) {
    while (offset != pf::kNone) {
      // The set is shared by the whole recursion, so a node reached twice, by a loop or from two
      // parents, fails instead of being walked again.
      if (offset >= header.tree_size || !seen->insert(offset).second) return Fail("bad link");
      NodeInfo info;
      info.offset = offset;
      info.is_dir = tree[offset] == pf::kKindDirectory;
      info.path = prefix.empty() ? Name(offset) : prefix + "/" + Name(offset);
      nodes.push_back(info);
      if (info.is_dir) {
        if (!Walk(u32(offset, pf::dir_node::kFirstChild), info.path, seen)) return false;
      } else if (!deleted(offset)) {
        items[info.path] = offset;
      }
      // Directories are read with the item's kNext too, so both kinds of record must keep the
      // sibling link at the same place.
      offset = u32(offset, pf::item_node::kNext);
    }
    return true;
  }
};

}  // namespace brimvale::testing
