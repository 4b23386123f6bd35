/*
 * Moves packed bytes into the output files of a version. Appender hands out consecutive ranges at
 * the end of a file to several threads. CopyFileContent duplicates a file byte for byte, so
 * offsets into it stay valid, while Repack carries over selected blobs through an Appender and has
 * to correct the location in each node.
 */
#include "tools/publish/pack.h"

#include <unistd.h>

#include <algorithm>

#include "platform/descriptor_posix.h"

namespace brimvale::tools::publish {

namespace p = brimvale::patch;

// The lock covers the size check, the write and the move of end_, so two threads cannot get the
// same range. A failed write leaves end_ alone, and the next append reuses that range.
bool Appender::Append(const std::vector<uint8_t>& data, uint32_t* offset, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (end_ + data.size() > kMaxItemSize) {
    *error = std::string("the ") + name_ + " would grow beyond 4 GiB, which the formats cannot address";
    return false;
  }
  // Empty data writes nothing but still succeeds, with the current end as its offset.
  if (!data.empty() && !file_->WriteAt(end_, data.data(), data.size())) {
    *error = Errno(std::string("writing the ") + name_);
    return false;
  }
  *offset = static_cast<uint32_t>(end_);
  end_ += data.size();
  appended_ += data.size();
  return true;
}

bool CopyFileContent(const std::string& from, platform::File* to, uint64_t* size, std::string* error) {
  platform::File in =
      platform::File::Open(from, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!in.valid() || !in.Size(size)) {
    *error = Errno(from);
    return false;
  }
  // The kernel copies (or shares extents, where the file system can) without a trip through
  // our memory; a plain copy is the fallback.
  uint64_t done = 0;
  while (done < *size) {
    // Explicit offsets leave the file positions alone, so the fallback can go on from done.
    loff_t from_offset = static_cast<loff_t>(done), to_offset = static_cast<loff_t>(done);
    ssize_t copied =
        ::copy_file_range(platform::Descriptor(in), &from_offset, platform::Descriptor(*to), &to_offset,
                          static_cast<size_t>(std::min<uint64_t>(*size - done, 1u << 30)), 0);
    // Zero and errors both lead to the plain copy, which takes over the remaining bytes.
    if (copied <= 0) break;
    done += static_cast<uint64_t>(copied);
  }
  std::vector<uint8_t> buffer(1 << 20);
  while (done < *size) {
    long long got = in.ReadAt(done, buffer.data(), buffer.size());
    if (got <= 0 || !to->WriteAt(done, buffer.data(), static_cast<size_t>(got))) {
      *error = Errno("copying " + from);
      return false;
    }
    done += static_cast<uint64_t>(got);
  }
  return true;
}

// The nodes in IMAGE must still hold locations in the old pack on entry, as these are read and
// then overwritten.
bool Repack(const std::string& old_pack, const SourceTree& tree, const PrevIndex& index, TreeImage* image,
            Appender* pack, std::string* error) {
  platform::File old =
      platform::File::Open(old_pack, platform::Access::kRead, platform::Disposition::kOpenExisting);
  uint64_t old_size = 0;
  if (!old.valid() || !old.Size(&old_size)) {
    *error = Errno(old_pack);
    return false;
  }
  std::vector<uint32_t> kept;
  for (const Entry& e : tree.entries) {
    if (!e.is_dir && !e.rewrite) kept.push_back(e.offset);
  }
  // Anchors are deleted nodes that no source entry is paired with, so they have to come from the
  // index.
  for (const PrevNode& node : index.nodes) {
    if (node.anchor) kept.push_back(node.offset);
  }
  std::vector<uint8_t> bytes;
  for (uint32_t offset : kept) {
    uint8_t* n = &image->bytes[offset];
    uint8_t state = n[p::item_node::kState] & p::MY_STATE_MASK;
    // Other states are left alone: in a group member, for one, kPacked is the link to the next
    // member and not a size.
    if (state != p::MY_STATE_NEED && state != p::MY_STATE_LIST_FIRST) continue;
    uint32_t location = p::Load32(n + p::item_node::kLocation), packed = p::Load32(n + p::item_node::kPacked);
    if (packed == 0) {
      p::Store32(n + p::item_node::kLocation, 0);
      continue;
    }
    bytes.resize(packed);
    // The sum is taken in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass the
    // check.
    if (uint64_t{location} + packed > old_size || old.ReadAt(location, bytes.data(), packed) != packed) {
      *error = old_pack + ": shorter than its directory file says";
      return false;
    }
    uint32_t moved = 0;
    if (!pack->Append(bytes, &moved, error)) return false;
    p::Store32(n + p::item_node::kLocation, moved);
  }
  return true;
}

}  // namespace brimvale::tools::publish
