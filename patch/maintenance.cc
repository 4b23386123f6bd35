#include "patch/maintenance.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/patch_log.h"
#include "patch/disk_space.h"
#include "patch/engine_state.h"
#include "patch/extract.h"
#include "patch/format.h"
#include "patch/names.h"
#include "patch/progress.h"
#include "patch/protocol.h"
#include "patch/release_check.h"
#include "patch/repository.h"
#include "patch/scope_guard.h"
#include "patch/session.h"
#include "platform/beneath.h"
#include "platform/file.h"

namespace brimvale::patch {
namespace {

KeepaliveState& Keepalive() { return engine_state().session.keepalive; }

constexpr const char* kMainDir = "main.dir";
constexpr const char* kMainMap = "main.map";
constexpr const char* kMainMapData = "main.mapdata";

// A walk visits at most this many nodes: every node is at least 22 bytes long.
constexpr uint32_t kMaxWalkNodes = kTreeAreaSize / dir_node::kFixedSize + 1;
constexpr int kMaxDepth = 130;  // a path of 259 characters has at most 130 components

// One atomic step: the target is never missing, whatever happens.
bool Replace(const char* from, const char* to) {
  if (!platform::RenameBeneath(from, to)) return false;
  // The step is done and visible; a failed folder sync only leaves it to the system's write-back.
  (void)platform::SyncDirectoryOfBeneath(to);
  return true;
}

bool IsDeleted(const uint8_t* node) { return node[item_node::kFlags] & MY_FLAG_DELETED; }

// A node that a walk passes to its callback: items and reserved nodes.
bool IsItem(const uint8_t* node) { return node[0] != kKindDirectory && node[0] != kKindVacant; }

// Sends a keep-alive on the installed socket; a failure means the connection must be made
// again after the local work.
void KeepAlive(PatchClient* client) {
  if (!Keepalive().alive) return;
  if (!client->socket.valid() || send_keepalive(client->socket) != 0) Keepalive().alive = false;
}

// Copies the file at from to to (replacing it) and makes the copy durable.
bool CopyFile(const char* from, const char* to) {
  platform::File in =
      platform::OpenBeneath(from, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!in.valid()) return false;
  platform::File out =
      platform::OpenBeneath(to, platform::Access::kReadWrite, platform::Disposition::kCreateAlways);
  if (!out.valid()) return false;
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    long long n = in.Read(buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) break;
    if (!out.Write(buffer.data(), static_cast<size_t>(n))) return false;
  }
  if (!out.Sync() || !out.Close()) return false;
  (void)platform::SyncDirectoryOfBeneath(to);  // the copy is complete; as in Replace
  return true;
}

bool CreateEmptyFile(const char* path) {
  platform::File f =
      platform::OpenBeneath(path, platform::Access::kReadWrite, platform::Disposition::kCreateAlways);
  if (!f.valid() || !f.Sync() || !f.Close()) return false;
  (void)platform::SyncDirectoryOfBeneath(path);  // the file exists; as in Replace
  return true;
}

// Node writes of the merge. On a big change main.map is replaced as a whole by main.mapmerge,
// so the merge stays in memory: main.map keeps the old version's tree and tables until the
// rename, and an interrupted big upgrade starts again from a consistent pair.
int MergeWrite(MergeContext* context, uint32_t offset) {
  if (context->big) return 0;
  return client_update_item(context->installed, offset);
}

// Copies the server's node at offset over the installed tree (its whole length).
bool CopyNode(MergeContext* context, uint32_t offset) {
  const size_t length = node_length(context->server, offset);
  if (length == 0 || offset + length > kTreeAreaSize) return false;
  std::memcpy(context->installed->tree.data() + offset, context->server->tree.data() + offset, length);
  return true;
}

bool SameNode(MergeContext* context, uint32_t offset) {
  const size_t length = node_length(context->server, offset);
  return length != 0 && node_length(context->installed, offset) == length &&
         std::memcmp(context->installed->tree.data() + offset, context->server->tree.data() + offset,
                     length) == 0;
}

void RecordConfigChecksum(const uint8_t* old_node) {
  record_config_file_checksum(node_name(old_node), old_node[0], Load32(old_node + item_node::kChecksum));
}

// The pre-order walk of the server tree with directories, for the merge.
int MergeWalk(MergeContext* context, const std::string& prefix, uint32_t start, int depth,
              uint32_t* visited) {
  if (depth > kMaxDepth) return -1;
  PatchClient* server = context->server;
  for (uint32_t o = start; o != kNone;) {
    if (session_stop_requested()) return kResultStopped;
    if (++*visited > kMaxWalkNodes) return -1;
    const uint8_t* node = node_at(server, o);
    if (!node) return -1;
    const uint32_t next = Load32(node + dir_node::kNext);
    if (node[0] == kKindVacant) {
      // Kept like any node so that the nodes behind it stay linked, and skipped by walks.
      const bool is_new = o >= context->local_tree_size;
      const uint8_t* local = node_at(context->installed, o);
      if (is_new || !local || local[0] != kKindVacant) {
        if (!CopyNode(context, o) || MergeWrite(context, o) != 0) return -1;
        if (is_new && link_new_node(context, o) != 0) return -1;
      }
      o = next;
      continue;
    }
    std::string_view name = node_name(node);
    if (!is_safe_name(name)) {
      // Taken over as the server has it, so that the tree stays linked, but nothing on disk is
      // touched for it or below it: the walks refuse it too.
      const std::string shown = refuse_name(prefix, name);
      patch_log(kPatchLogError, 0, "%s:%d, bad node name at %u, name:%s\r\n", "merge_tree", __LINE__, o,
                shown.c_str());
      const bool is_new = o >= context->local_tree_size;
      if (!CopyNode(context, o) || MergeWrite(context, o) != 0) return -1;
      if (is_new && link_new_node(context, o) != 0) return -1;
      o = next;
      continue;
    }
    if (node[0] == kKindDirectory) {
      std::string path = prefix.empty() ? std::string(name) : prefix + "\\" + std::string(name);
      if (o >= context->local_tree_size) {
        if (!CopyNode(context, o) || MergeWrite(context, o) != 0) return -1;
        if (link_new_node(context, o) != 0) return -1;
      } else {
        uint8_t* local = node_at(context->installed, o);
        if (!local || local[0] != kKindDirectory) {
          if (!CopyNode(context, o) || MergeWrite(context, o) != 0) return -1;
        } else if ((local[dir_node::kFlags] ^ node[dir_node::kFlags]) & MY_FLAG_DELETED) {
          local[dir_node::kFlags] = node[dir_node::kFlags];
          if (MergeWrite(context, o) != 0) return -1;
        }
      }
      const uint32_t child = Load32(node + dir_node::kFirstChild);
      if (child != kNone) {
        int rc = MergeWalk(context, path, child, depth + 1, visited);
        if (rc != 0) return rc;
      }
      // Its deleted items' files are gone by now; the folder itself goes too when empty, or
      // a real file that takes over its path later could never be created.
      // A folder that is not empty stays, as it should.
      if (node[dir_node::kFlags] & MY_FLAG_DELETED) (void)platform::RemoveEmptyDirectoryBeneath(path);
    } else {
      std::string path = prefix.empty() ? item_file_name(node) : prefix + "\\" + item_file_name(node);
      int rc = do_merge_item(context, path.c_str(), o);
      if (rc != 0) return rc;
    }
    o = next;
  }
  return 0;
}

}  // namespace

bool keepalive_flag() { return Keepalive().alive; }
void set_keepalive_flag(bool value) { Keepalive().alive = value; }

void recover_repository_files() {
  if (platform::FileExistsBeneath(kMapBackupFile)) {
    const bool reorg = platform::FileExistsBeneath(kMapDataReorgFile);
    if (!platform::FileExistsBeneath(kMainMap)) {
      // Never lose the only map: the backup describes main.mapdata as it was.
      patch_log(kPatchLogInfo, 0, "%s:%d, restore %s\r\n", __func__, __LINE__, kMapBackupFile);
      Replace(kMapBackupFile, kMainMap);
      platform::DeleteBeneath(kMapDataReorgFile);
    } else if (reorg && platform::FileExistsBeneath(kMainMapData)) {
      // Compaction was under way: main.map may already point into the unfinished file.
      patch_log(kPatchLogInfo, 0, "%s:%d, undo unfinished compaction\r\n", __func__, __LINE__);
      Replace(kMapBackupFile, kMainMap);
      platform::DeleteBeneath(kMapDataReorgFile);
    } else if (reorg) {
      patch_log(kPatchLogInfo, 0, "%s:%d, finish compaction\r\n", __func__, __LINE__);
      Replace(kMapDataReorgFile, kMainMapData);
      platform::DeleteBeneath(kMapBackupFile);
    } else {
      platform::DeleteBeneath(kMapBackupFile);
    }
  } else if (platform::FileExistsBeneath(kMapDataReorgFile)) {
    platform::DeleteBeneath(kMapDataReorgFile);
  }
  // Both belong to one upgrade run and are made again by the next.
  platform::DeleteBeneath(kMapMergeFile);
  platform::DeleteBeneath(kServerDirFile);
  if (platform::FileExistsBeneath(kMapDataEncFile)) {
    if (platform::FileExistsBeneath(kEncryptMarkerFile)) {
      // The scrambled file was complete before the marker was made.
      patch_log(kPatchLogInfo, 0, "%s:%d, finish scrambling\r\n", __func__, __LINE__);
      Replace(kMapDataEncFile, kMainMapData);
    } else {
      platform::DeleteBeneath(kMapDataEncFile);
    }
  }
}

int link_new_node(MergeContext* context, uint32_t offset) {
  PatchClient* server = context->server;
  PatchClient* installed = context->installed;
  const uint8_t* node = node_at(server, offset);
  if (!node || offset == 0) return 0;
  const uint32_t parent = Load32(node + dir_node::kParent);
  uint32_t local_to_write = kNone;
  size_t field = dir_node::kNext;
  uint32_t scan = kNone;
  if (parent == kNone) {
    scan = 0;
  } else {
    const uint8_t* server_parent = node_at(server, parent);
    if (!server_parent || server_parent[0] != kKindDirectory)
      scan = kNone;
    else if (Load32(server_parent + dir_node::kFirstChild) == offset) {
      local_to_write = parent;
      field = dir_node::kFirstChild;
    } else {
      scan = Load32(server_parent + dir_node::kFirstChild);
    }
  }
  for (uint32_t steps = 0; local_to_write == kNone && scan != kNone && steps < kMaxWalkNodes; ++steps) {
    const uint8_t* n = node_at(server, scan);
    if (!n) break;
    if (Load32(n + dir_node::kNext) == offset)
      local_to_write = scan;
    else
      scan = Load32(n + dir_node::kNext);
  }
  uint8_t* local = local_to_write == kNone ? nullptr : node_at(installed, local_to_write);
  if (!local || (field == dir_node::kFirstChild && local[0] != kKindDirectory)) {
    // An inconsistent server index: the node stays unlinked.
    patch_log(kPatchLogError, 0, "%s:%d, no predecessor for node %u\r\n", __func__, __LINE__, offset);
    return 0;
  }
  Store32(local + field, offset);
  return MergeWrite(context, local_to_write);
}

int do_merge_item(MergeContext* context, const char* path, uint32_t o) {
  PatchClient* installed = context->installed;
  PatchClient* server = context->server;
  const uint8_t* fresh = node_at(server, o);
  if (!fresh || !IsItem(fresh)) return -1;
  const bool is_new = o >= context->local_tree_size;
  uint8_t* old = is_new ? nullptr : node_at(installed, o);
  const bool comparable = old && IsItem(old) && node_length(installed, o) == node_length(server, o);

  // 1. Unchanged: only a checksum learned later is taken over.
  if (comparable && Load32(old + item_node::kRevision) == Load32(fresh + item_node::kRevision) &&
      !(context->big && item_state(fresh) == MY_STATE_BLOCKS)) {
    if (Load32(old + item_node::kChecksum) == kNone && Load32(fresh + item_node::kChecksum) != kNone) {
      std::memcpy(old + item_node::kChecksum, fresh + item_node::kChecksum, 4);
      if (MergeWrite(context, o) != 0) return -1;
    }
    return 0;
  }

  // 2. Changed or new: the server's node, with its fetch state, replaces the local one.
  if (comparable && item_state(fresh) != MY_STATE_BLOCKS) RecordConfigChecksum(old);
  // A file that was not a block file before holds none of the blocks (only, at most, the
  // old content of another version): kNone has every block fetched.
  if (context->big && item_state(fresh) == MY_STATE_BLOCKS)
    context->old_block_runs[o] =
        comparable && item_state(old) == MY_STATE_BLOCKS ? Load32(old + item_node::kLocation) : kNone;
  // A deleted item's real file goes before its node is stored: once the stored node matches the
  // server's, no later session deletes the file again (a kill between the two would keep it).
  if (IsDeleted(fresh)) platform::DeleteBeneath(path);
  if (!CopyNode(context, o) || MergeWrite(context, o) != 0) return -1;

  // 3.
  std::string name(node_name(fresh));
  if (is_new) {
    patch_log(kPatchLogInfo, 0, "%s:%d,add new item:%s\n", __func__, __LINE__, name.c_str());
    if (link_new_node(context, o) != 0) return -1;
  } else {
    patch_log(kPatchLogInfo, 0, "%s:%d,update item:%s\n", __func__, __LINE__, name.c_str());
  }

  // 4. A changed member needs its group head, which carries the group's blob.
  if (item_state(fresh) == MY_STATE_LIST_MEMBER) {
    uint32_t head = Load32(fresh + item_node::kLocation);
    const uint8_t* h = nullptr;
    for (uint32_t steps = 0; steps < kMaxGroupItems + 1; ++steps) {
      h = node_at(server, head);
      if (!h || !IsItem(h) || item_state(h) != MY_STATE_LIST_MEMBER) break;
      head = Load32(h + item_node::kLocation);
      h = nullptr;
    }
    if (!h || !IsItem(h)) {
      patch_log(kPatchLogError, 0, "%s:%d, no group head for item:%s\n", __func__, __LINE__, name.c_str());
      return -1;
    }
    // Already taken over (the head came first in the walk, or a member before this one).
    if (!SameNode(context, head)) {
      const bool head_new = head >= context->local_tree_size;
      const uint8_t* local_head = head_new ? nullptr : node_at(installed, head);
      if (local_head && IsItem(local_head)) RecordConfigChecksum(local_head);
      if (!CopyNode(context, head) || MergeWrite(context, head) != 0) return -1;
      patch_log(kPatchLogInfo, 0, "%s:%d,update MY_STATE_LIST_FIRST item:%s\n", __func__, __LINE__,
                std::string(node_name(h)).c_str());
      if (head_new && link_new_node(context, head) != 0) return -1;
    }
  }

  // 5. (the file went before the node was stored)
  if (IsDeleted(fresh))
    patch_log(kPatchLogInfo, 0, "%s:%d,delete item:%s\n", __func__, __LINE__, name.c_str());
  return 0;
}

int merge_tree(MergeContext* context, const char* prefix, uint32_t start) {
  std::string p = prefix ? prefix : "";
  if (start == kNone) {
    if (p.empty()) {
      start = 0;
    } else {
      uint32_t dir = find_dir(context->server, p);
      if (dir == kNone) return 0;
      start = Load32(context->server->tree.data() + dir + dir_node::kFirstChild);
    }
  }
  if (context->server->header.tree_size == 0) return 0;
  uint32_t visited = 0;
  int rc = MergeWalk(context, p, start, 0, &visited);
  return rc == kResultStopped ? rc : (rc != 0 ? -1 : 0);
}

int refresh_pack_location(MergeContext* context, const char* /*path*/, uint32_t o) {
  if (session_stop_requested()) return kResultStopped;
  uint8_t* local = node_at(context->installed, o);
  const uint8_t* fresh = node_at(context->server, o);
  if (!local || !fresh || !IsItem(local)) return 0;
  const uint8_t state = item_state(local);
  if (state == MY_STATE_DONE || state == MY_STATE_MAPDATA || state == MY_STATE_BLOCKS ||
      state == MY_STATE_LIST_MEMBER)
    return 0;
  if (std::memcmp(local + item_node::kLocation, fresh + item_node::kLocation, 8) == 0) return 0;
  std::memcpy(local + item_node::kLocation, fresh + item_node::kLocation, 8);
  return MergeWrite(context, o);
}

int merge_mapfile_for_bigversion_change(MergeContext* context) {
  PatchClient* installed = context->installed;
  PatchClient* server = context->server;
  std::vector<uint8_t> blocks = server->blocks;

  // A block that the server marks present was unchanged in its last step only. The installed
  // file holds it when the installed entry at the same place is present with the same packed
  // location (which tells the version that wrote it); otherwise it is fetched.
  for (const auto& [offset, old_first] : context->old_block_runs) {
    const uint8_t* node = node_at(installed, offset);
    if (!node || item_state(node) != MY_STATE_BLOCKS || IsDeleted(node)) continue;
    const uint32_t first = Load32(node + item_node::kLocation);
    uint32_t count = 0, old_count = 0;
    if (!block_run(server, first, &count)) continue;
    const bool have_old = block_run(installed, old_first, &old_count);
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* entry = blocks.data() + size_t{first + i} * kBlockEntrySize;
      if ((entry[block_entry::kState] & MY_STATE_MASK) != MY_STATE_DONE) continue;
      bool held = false;
      for (uint32_t j = 0; have_old && j < old_count && !held; ++j) {
        const uint8_t* was = block_at(installed, old_first + j);
        held = (was[block_entry::kState] & MY_STATE_MASK) == MY_STATE_DONE &&
               std::memcmp(was + block_entry::kFileOffset, entry + block_entry::kFileOffset, 16) == 0;
      }
      if (!held) entry[block_entry::kState] = MY_STATE_BLOCKS | MY_FLAG_REQUIRED;
    }
  }

  platform::File file =
      SysCreateFileA(kMapMergeFile, platform::Access::kReadWrite, platform::Disposition::kCreateAlways);
  if (!file.valid()) {
    patch_log(kPatchLogError, kResultOpenFile, "%s:%d, CreateFile fail, errcode:%d\n", __func__, __LINE__,
              errno);
    return 0;
  }
  bool ok = file.Write(installed->tree.data(), kTreeAreaSize) &&
            (blocks.empty() || file.Write(blocks.data(), blocks.size())) &&
            (server->levels.empty() || file.Write(server->levels.data(), server->levels.size())) &&
            file.Sync();
  if (!ok) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d, WriteFile fail, errcode:%d\n", __func__, __LINE__,
              errno);
    return 0;
  }
  file.Close();
  return 1;
}

Result upgrade_head(PatchClient* client, uint32_t server_version, const SessionParams* params) {
  const uint32_t local_version = client->header.version;
  // No scrambling is pending past the scrambling version: a marker is left by a run cut between
  // the directory file's replacement and the marker's deletion, and would keep a later
  // upgrade across that version from scrambling.
  if (local_version > kLastPlainVersion) platform::DeleteBeneath(kEncryptMarkerFile);
  if (server_version == local_version) return kResultSuccess;
  // A failure leaves nothing of the installed record open; the server's record closes itself.
  ScopeGuard close_on_failure([client] { client_close_all(client); });
  // The patch log's recorded code is one of ours: it goes back to being a result.
  auto fail = [](Result code) {
    return session_stop_requested() ? kResultStopped : static_cast<Result>(final_code(code));
  };
  if (server_version < local_version) return kResultServerOlder;
  set_phase(kPhaseUpgrading);
  send_callback(params, kCallbackUpdatingHeader);
  set_config_file_rule(keep_local_config_file);
  PatchClient server;

  if (!isEnoughDiskFreeSpace(kSpaceForUpgrade)) return kResultNoSpaceUpgrade;
  Result rc = fetch_main_dir(client, "server");
  if (rc != kResultSuccess) return fail(rc);
  // A refused release never replaces the installed directory file.
  rc = release_establish(client, kServerDirFile, server_version, true);
  if (rc != kResultSuccess) {
    platform::DeleteBeneath(kServerDirFile);
    return session_stop_requested() ? kResultStopped : rc;
  }
  if (client_open(&server, "server") != 0) return kResultLoadServerDir;
  if (!directory_file_matches_greeting(client, server.header.version)) {
    client_close(&server);
    platform::DeleteBeneath(kServerDirFile);
    return kResultVersionMismatch;
  }

  // The server may have moved on since the session's first greeting (a reconnect greets
  // again): the directory file fetched is the version that gets installed.
  const uint32_t target_version = server.header.version;
  if (target_version < local_version) return fail(kResultServerOlder);
  if (target_version == local_version) {
    client_close(&server);
    platform::DeleteBeneath(kServerDirFile);
    close_on_failure.Dismiss();
    return kResultSuccess;
  }
  const bool big = is_big_version_change(local_version, target_version);

  MergeContext context;
  context.installed = client;
  context.server = &server;
  context.big = big;
  context.local_tree_size = client->header.tree_size;
  if (merge_tree(&context, nullptr, kNone) != 0) return fail(kResultMerge);
  if (client->header.pack_layout_stamp != server.header.pack_layout_stamp) {
    WalkContext walk;
    walk.client = &server;
    walk.recursive = true;
    walk.callback = [&context](PatchClient*, const char* path, uint32_t o) {
      return refresh_pack_location(&context, path, o);
    };
    if (walk_tree(&walk, nullptr, kNone) != 0) return fail(kResultRefreshPack);
  }
  if (big && merge_mapfile_for_bigversion_change(&context) != 1) return fail(kResultWriteMapMerge);
  if (session_stop_requested()) return fail(kResultStopped);
  // The merged nodes are on disk before main.dir says the new version.
  if (!big && !client->map.Sync()) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\n", __func__,
              __LINE__, errno);
    return fail(kResultWriteFile);
  }
  client_close(client);
  client_close(&server);

  if (big && !Replace(kMapMergeFile, kMainMap)) {
    patch_log(kPatchLogError, kResultMoveFile, "%s:%d, MoveFile fail,errcode:%d\n", __func__, __LINE__,
              errno);
    return kResultMoveFile;
  }
  bool scrambled = false;
  if (local_version <= kLastPlainVersion && target_version > kLastPlainVersion) {
    rc = encrypt_the_whole_mapdata_file_for_oldVer(client, params);
    if (rc != kResultSuccess) return rc;
    scrambled = true;
  }
  if (!Replace(kServerDirFile, kMainDir)) {
    patch_log(kPatchLogError, kResultMoveFile, "%s:%d, MoveFile fail,errcode:%d\n", __func__, __LINE__,
              errno);
    delete_repository_files();
    return kResultMoveFile;
  }
  if (scrambled) platform::DeleteBeneath(kEncryptMarkerFile);

  // The repository carries the new version from here on; a reconnection greets with it.
  rc = client_open_with_map(client);
  if (rc != kResultSuccess) return rc;
  if (!Keepalive().alive) {
    uint32_t version = 0;
    rc = client_reconnect(client, false, &version);
    // The repository is complete at the new version; the next session goes on from it.
    if (rc != 0) return rc == kResultVersionMismatch ? kResultVersionMismatch : kResultNoConnection;
    Keepalive().alive = true;
  }
  close_on_failure.Dismiss();
  return kResultSuccess;
}

int do_reorganize_mapdata(ReorgContext* context, PatchClient* c, const char* /*path*/, uint32_t o) {
  if (session_stop_requested()) return kResultStopped;
  uint8_t* node = node_at(c, o);
  if (!node || !IsItem(node) || IsDeleted(node) || item_state(node) != MY_STATE_MAPDATA) return 0;
  const uint32_t item_size = Load32(node + item_node::kSize);
  const uint32_t location = Load32(node + item_node::kLocation);
  if (context->end + item_size > kMaxDataFileOffset) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail,errcode:%d\n", __func__, __LINE__,
              EFBIG);
    return -1;
  }
  if (context->piece.empty()) context->piece.resize(kCopyPiece);
  const uint64_t new_location = context->end;
  for (uint32_t done = 0; done < item_size;) {
    const uint32_t n = std::min(kCopyPiece, item_size - done);
    if (c->mapdata.ReadAt(uint64_t{location} + done, context->piece.data(), n) != n) {
      patch_log(kPatchLogError, kResultReadFile, "%s:%d,ReadFile fail,errcode:%d\n", __func__, __LINE__,
                errno);
      return -1;
    }
    if (!context->out->WriteAt(context->end, context->piece.data(), n)) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail,errcode:%d\n", __func__, __LINE__,
                errno);
      return -1;
    }
    context->end += n;
    done += n;
  }
  // The bytes are durable before the node points at them.
  if (item_size != 0 && !context->out->Sync()) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\n", __func__,
              __LINE__, errno);
    return -1;
  }
  Store32(node + item_node::kLocation, static_cast<uint32_t>(new_location));
  if (client_update_item(c, o) != 0) return -1;
  c->compaction_done += item_size;
  if (++Keepalive().items % kKeepaliveEveryItems == 0) KeepAlive(c);
  return 0;
}

Result reorganize_mapdata_file(PatchClient* client, const SessionParams* params) {
  // A failure leaves nothing of the record open; main.mapdatareorg closes itself.
  ScopeGuard close_on_failure([client] { client_close_all(client); });
  uint64_t size = 0;
  if (!client->mapdata.Size(&size)) {
    patch_log(kPatchLogError, kResultReadFile, "%s:%d, GetFileSize fail,errcode:%d\n", __func__, __LINE__,
              errno);
    return kResultReadFile;
  }
  if (size < kCompactionThreshold) {
    close_on_failure.Dismiss();
    return kResultSuccess;
  }
  if (!isEnoughDiskFreeSpace(kSpaceForCompaction)) return kResultNoSpaceCompact;
  client->compaction_total = static_cast<uint32_t>(std::min<uint64_t>(size, kCompactionTotalCap));
  client->compaction_done = 0;
  set_phase(kPhaseReorganising);
  send_callback(params, kCallbackReorganising);

  if (!CopyFile(kMainMap, kMapBackupFile)) {
    patch_log(kPatchLogError, kResultReadFile, "%s:%d, CopyFile fail,errcode:%d\n", __func__, __LINE__,
              errno);
    return kResultReadFile;
  }
  platform::DeleteBeneath(kMapDataReorgFile);
  platform::File reorg =
      SysCreateFileA(kMapDataReorgFile, platform::Access::kReadWrite, platform::Disposition::kCreateAlways);
  if (!reorg.valid()) {
    patch_log(kPatchLogError, kResultOpenFile, "%s:%d, CreateFile fail,errcode:%d\n", __func__, __LINE__,
              errno);
    platform::DeleteBeneath(kMapBackupFile);
    return kResultOpenFile;
  }

  ReorgContext reorg_context;
  reorg_context.out = &reorg;
  WalkContext walk;
  walk.client = client;
  walk.recursive = true;
  walk.callback = [&reorg_context](PatchClient* c, const char* path, uint32_t o) {
    return do_reorganize_mapdata(&reorg_context, c, path, o);
  };
  // The walk's own status: 0, -1, or kResultStopped from a node.
  int walked = walk_tree(&walk, nullptr, kNone);
  // The moved nodes are on disk before the new data file takes the old one's place.
  if (walked == 0 && !client->map.Sync()) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\n", __func__,
              __LINE__, errno);
    walked = -1;
  }
  client_close(client);
  reorg.Close();

  if (walked == 0) {
    // main.map already describes the new file; the rename makes it the data file at once.
    if (!Replace(kMapDataReorgFile, kMainMapData)) {
      patch_log(kPatchLogError, kResultMoveFile, "%s:%d, MoveFile fail,errcode:%d\n", __func__, __LINE__,
                errno);
      delete_repository_files();
      platform::DeleteBeneath(kMapBackupFile);
      platform::DeleteBeneath(kMapDataReorgFile);
      return kResultMoveFile;
    }
    platform::DeleteBeneath(kMapBackupFile);
    Result rc = client_open_with_map(client);
    if (rc != kResultSuccess) return rc;
    if (!Keepalive().alive) {
      uint32_t version = 0;
      rc = client_reconnect(client, false, &version);
      // A newer server is fine: the upgrade follows.
      if (rc == kResultVersionMismatch && version > client->header.version) {
        set_network_enabled(true);
        if (session_stop_requested()) set_network_enabled(false);  // a stop made meanwhile
        rc = kResultSuccess;
      }
      if (rc != kResultSuccess)
        return rc == kResultVersionMismatch ? kResultVersionMismatch : kResultNoConnection;
      Keepalive().alive = true;
    }
    close_on_failure.Dismiss();
    return kResultSuccess;
  }

  // The old map goes back before the new data file goes: with main.mapbk and without
  // main.mapdatareorg, the recovery would take main.map as describing a finished compaction.
  if (!Replace(kMapBackupFile, kMainMap)) {
    patch_log(kPatchLogError, kResultMoveFile, "%s:%d, MoveFile fail,errcode:%d\n", __func__, __LINE__,
              errno);
    delete_repository_files();
    platform::DeleteBeneath(kMapBackupFile);
    platform::DeleteBeneath(kMapDataReorgFile);
    return kResultMoveFile;
  }
  platform::DeleteBeneath(kMapDataReorgFile);
  return walked == kResultStopped ? kResultStopped : kResultCompaction;
}

Result encrypt_the_whole_mapdata_file_for_oldVer(PatchClient* client, const SessionParams* params) {
  // The repository's files are closed already: a failure drops the connection.
  ScopeGuard disconnect_on_failure([client] { client_disconnect(client); });
  patch_log(kPatchLogInfo, 0, "%s:%d, try to encrypt mapdata file\n", __func__, __LINE__);
  if (platform::FileExistsBeneath(kEncryptMarkerFile)) {
    // The scrambled file is complete once the marker exists; a crash may have kept it from
    // its place.
    if (platform::FileExistsBeneath(kMapDataEncFile) && !Replace(kMapDataEncFile, kMainMapData)) {
      patch_log(kPatchLogError, kResultMoveFile, "%s:%d, MoveFile fail,errcode:%d\n", __func__, __LINE__,
                errno);
      return kResultMoveFile;
    }
    patch_log(kPatchLogNetwork, 0, "%s:%d, exist %s,don't need to encrypt mapdata\n", __func__, __LINE__,
              kEncryptMarkerFile);
    disconnect_on_failure.Dismiss();
    return kResultSuccess;
  }
  platform::File in;
  platform::File out;
  // Until the scrambled file is complete and marked, a failure also removes it.
  ScopeGuard remove_unfinished([&] {
    in.Close();
    out.Close();
    platform::DeleteBeneath(kMapDataEncFile);
  });
  in = SysCreateFileA(kMainMapData, platform::Access::kReadWrite, platform::Disposition::kOpenExisting);
  if (!in.valid()) {
    patch_log(kPatchLogError, kResultOpenFile, "%s:%d, SysCreateFileA fail,errcode:%d\n", __func__, __LINE__,
              errno);
    return kResultOpenFile;
  }
  uint64_t size = 0;
  if (!in.Size(&size)) {
    patch_log(kPatchLogError, kResultReadFile, "%s:%d, GetFileSize fail,errcode:%d\n", __func__, __LINE__,
              errno);
    return kResultReadFile;
  }
  if (size == 0) {
    remove_unfinished.Dismiss();
    disconnect_on_failure.Dismiss();
    return kResultSuccess;
  }
  if (!isEnoughDiskFreeSpace(static_cast<uint32_t>(size / 1048576 + 100))) return kResultNoSpaceUpgrade;
  client->compaction_total = static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu));
  client->compaction_done = 0;
  set_phase(kPhaseReorganising);
  send_callback(params, kCallbackReorganising);

  platform::DeleteBeneath(kMapDataEncFile);
  out = SysCreateFileA(kMapDataEncFile, platform::Access::kReadWrite, platform::Disposition::kCreateAlways);
  if (!out.valid()) {
    patch_log(kPatchLogError, kResultOpenFile, "%s:%d, CreateFile fail,errcode:%d\n", __func__, __LINE__,
              errno);
    return kResultOpenFile;
  }
  std::vector<uint8_t> piece(kCopyPiece);
  uint64_t done = 0;
  while (done < size) {
    if (session_stop_requested()) return kResultStopped;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyPiece, size - done));
    if (in.ReadAt(done, piece.data(), n) != static_cast<long long>(n)) {
      patch_log(kPatchLogError, kResultReadFile, "%s:%d,ReadFile fail,errcode:%d\n", __func__, __LINE__,
                errno);
      return kResultReadFile;
    }
    scramble_bytes(piece.data(), n);
    if (!out.WriteAt(done, piece.data(), n)) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail,errcode:%d\n", __func__, __LINE__,
                errno);
      return kResultWriteFile;
    }
    done += n;
    client->compaction_done = static_cast<uint32_t>(std::min<uint64_t>(done, 0xFFFFFFFFu));
    if (done % kKeepaliveEveryBytes == 0) KeepAlive(client);
  }
  if (!out.Sync()) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\n", __func__,
              __LINE__, errno);
    return kResultWriteFile;
  }
  in.Close();
  out.Close();

  // The marker first: from here on the scrambled file is the one to use, even after a crash.
  if (!CreateEmptyFile(kEncryptMarkerFile)) {
    patch_log(kPatchLogError, kResultOpenFile, "%s:%d, CreateFileA fail,errcode:%d\n", __func__, __LINE__,
              errno);
    platform::DeleteBeneath(kEncryptMarkerFile);
    return kResultMoveFile;
  }
  remove_unfinished.Dismiss();
  if (!Replace(kMapDataEncFile, kMainMapData)) {
    patch_log(kPatchLogError, kResultMoveFile, "%s:%d, MoveFile fail,errcode:%d\n", __func__, __LINE__,
              errno);
    // The scrambled file goes before the marker: without the marker the plain file is
    // scrambled again next time; if it cannot go, the repository cannot be trusted.
    platform::DeleteBeneath(kMapDataEncFile);
    if (!platform::DeleteBeneath(kEncryptMarkerFile)) delete_repository_files();
    return kResultMoveFile;
  }
  disconnect_on_failure.Dismiss();
  return kResultSuccess;
}

}  // namespace brimvale::patch
