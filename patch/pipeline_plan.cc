// The download pipeline's planning, on the session thread that owns the tree: what each item of
// a fetched unit becomes (pipeline_internal.h).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/patch_log.h"
#include "patch/extract.h"
#include "patch/format.h"
#include "patch/pipeline_internal.h"
#include "patch/repository.h"

namespace brimvale::patch {

using namespace item_node;

namespace pipeline_detail {

bool IsRealFile(const uint8_t* node) { return node[kKind] == 37 || (node[kState] & MY_FLAG_EXTRACT) != 0; }

uint8_t* ItemAt(PatchClient* client, uint32_t offset) {
  uint8_t* node = node_at(client, offset);
  if (!node || node[kKind] == kKindDirectory || node[kKind] == kKindVacant) return nullptr;
  return node;
}

}  // namespace pipeline_detail

// Whether an item to fetch is decoded in pieces straight into the data file: one compressed
// alone, larger than the window, whose content is not checked as a whole.
bool DownloadPipeline::State::InPieces(const uint8_t* node) const {
  return (node[kState] & MY_STATE_MASK) == MY_STATE_NEED && !code_is_raw(node[kKind]) && !IsRealFile(node) &&
         Load32(node + kSize) > kPiecesWindow && !checks.item;
}

// What write_item will do with an item that is to be stored: its real file or the data file.
// False when its path cannot be built.
bool DownloadPipeline::State::PlanStore(uint32_t offset, const uint8_t* node, uint64_t data_at,
                                        PlannedItem* item) {
  item->offset = offset;
  item->size = Load32(node + kSize);
  item->data_at = data_at;
  if (item_full_path(client, offset, &item->path) != 0) return false;
  item->mtime = Load64(node + kMtime);
  item->store = IsRealFile(node) ? Store::kRealFile : Store::kDataFile;
  item->new_state = item->store == Store::kRealFile ? MY_STATE_DONE : MY_STATE_MAPDATA;
  return true;
}

// A group head: an empty one is done unless it is stored already, one the configuration-file
// rule keeps is done with its bytes passed over, any other is stored by write_item.
bool DownloadPipeline::State::write_member(uint32_t offset, const uint8_t* node, PlannedItem* head) {
  head->offset = offset;
  head->size = Load32(node + kSize);
  if (head->size == 0) {
    if (node[kState] != MY_STATE_MAPDATA && node[kState] != MY_STATE_DONE) head->new_state = MY_STATE_DONE;
    return true;
  }
  ConfigFileRule rule = engine_state().process.config_files.rule;
  if (rule && rule(client, offset)) {
    head->new_state = MY_STATE_DONE;
    return true;
  }
  return PlanStore(offset, node, 0, head);
}

// Content of a signed release that cannot be read is a content failure: fetched once more.
void DownloadPipeline::State::Undecodable(uint32_t offset) {
  if (checks.undecodable_item) checks.undecodable_item(client, offset);
}

// Decides, on the session thread that owns the tree, what one fetched item (its packed bytes
// at slice in the unit) becomes; the decode workers undo its compression and write_item
// stores it. An item alone is stored whatever its size (an empty one too: the data file's end
// is its location, or its real file is made empty); a group's payload holds the head's bytes
// and then its members' in chain order, and members of size 0 and deleted ones take nothing
// from it. A deleted placeholder is never checked or stored: its bytes are passed over.
int DownloadPipeline::State::extract_item(Unit* unit, uint32_t offset, size_t slice, size_t length) {
  uint8_t* node = ItemAt(client, offset);
  if (!node) return -1;
  const uint8_t state = node[kState] & MY_STATE_MASK;
  const uint32_t packed = Load32(node + kPacked);
  if (state == MY_STATE_LIST_FIRST && packed <= kGroupHeaderSize) {
    if (!(node[kFlags] & MY_FLAG_DELETED))
      patch_log(kPatchLogNetwork, 0, "%s:%d, logical error\r\n", "extract_item", __LINE__);
    return 0;
  }
  if ((state == MY_STATE_NEED && code_is_raw(node[kKind]) && local_pack) ||
      (state != MY_STATE_NEED && state != MY_STATE_LIST_FIRST))
    return 0;
  Stream s;
  s.raw = code_is_raw(node[kKind]);
  if (state == MY_STATE_NEED) {
    s.in_at = slice;
    s.in_length = length;
    s.out_size = Load32(node + kSize);
    PlannedItem item;
    if (!PlanStore(offset, node, 0, &item)) return -1;
    s.items.push_back(std::move(item));
    s.in_pieces = InPieces(node);
    unit->decoded_size += s.in_pieces ? kPiecesHeld : s.out_size;
    unit->streams.push_back(std::move(s));
    return 0;
  }
  // A group head: the blob's header names the payload and the first member.
  if (length < kGroupHeaderSize) return -1;
  const uint8_t* header = unit->packed.get() + slice;
  const uint32_t payload = Load32(header);
  const uint32_t first_member = Load32(header + 4);
  s.group = true;
  s.in_at = slice + kGroupHeaderSize;
  s.in_length = length - kGroupHeaderSize;
  s.out_size = payload;
  if (s.raw && local_pack) {
    // A local pack holds the payload as it is; it cannot be longer than the blob.
    if (payload > packed - kGroupHeaderSize) return -1;
    s.prefix_only = true;
  }
  const uint32_t head_size = Load32(node + kSize);
  if (head_size > payload) {
    patch_log(kPatchLogError, 0, "%s:%d, group payload short, errcode:%d,offset:%u\r\n", "extract_item",
              __LINE__, 0, offset);
    Undecodable(offset);
    return -1;
  }
  PlannedItem head;
  head.offset = offset;
  head.size = head_size;
  if (node[kFlags] & MY_FLAG_DELETED) {
    // Fetched only for its members: its real file, which the merge removed, stays removed.
    head.new_state = MY_STATE_DONE;
  } else if (!write_member(offset, node, &head)) {
    return -1;
  }
  s.items.push_back(std::move(head));
  uint64_t consumed = head_size;
  size_t members = 0;
  for (uint32_t member = first_member; member != kNone;) {
    uint8_t* m = ItemAt(client, member);
    if (!m || members + 2 > kMaxGroupItems || member == offset) {
      patch_log(kPatchLogError, 0, "%s:%d, bad group member, errcode:%d,offset:%u\r\n", "extract_item",
                __LINE__, 0, member);
      Undecodable(offset);
      return -1;
    }
    ++members;
    const uint32_t next = Load32(m + kPacked);
    const uint32_t size = Load32(m + kSize);
    PlannedItem item;
    item.offset = member;
    if (size > payload - consumed) {
      patch_log(kPatchLogError, 0, "%s:%d, group payload short, errcode:%d,offset:%u\r\n", "extract_item",
                __LINE__, 0, member);
      Undecodable(offset);
      return -1;
    }
    // Members are not subject to the configuration-file rule.
    if (size != 0 && !(m[kFlags] & MY_FLAG_DELETED) && !PlanStore(member, m, consumed, &item)) return -1;
    consumed += size;
    s.items.push_back(std::move(item));
    member = next;
  }
  unit->decoded_size += s.out_size;
  unit->streams.push_back(std::move(s));
  return 0;
}

// The items of one fetched unit, in the order of their packed bytes.
int DownloadPipeline::State::PlanItems(Unit* unit, const std::vector<uint32_t>& offsets,
                                       const std::vector<Range>& ranges) {
  size_t at = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (extract_item(unit, offsets[i], at, ranges[i].length) != 0) return -1;
    at += ranges[i].length;
  }
  return 0;
}

}  // namespace brimvale::patch
