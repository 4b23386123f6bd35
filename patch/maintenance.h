// Repository maintenance between versions: the version upgrade (merge of the server's index
// into the local map file), compaction of an oversized data file, the one-time scrambling of a
// data file written plain by an old version, and the recovery of their transient files after
// a crash or a stop.
//
// Every replacement of a repository file is one atomic rename; a node is written to the map
// file only when what it points at is in place. Transient files, in the game directory:
//   server.dir                   the server's directory file; becomes main.dir at the end
//   main.mapmerge                the merged map file of a big version change
//   main.mapbk                   main.map as it was before compaction
//   main.mapdatareorg            the compacted data file being built
//   main_enc.mapdata             the scrambled data file being built
//   mapdata_already_encrypt.txt  marker: main_enc.mapdata is complete and is (or was) put in
//                                place of main.mapdata for the pending upgrade
//
// Thread-safety: the session's worker thread only; the keep-alive flag and counter are part of
// the engine's session state (engine_state.h).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "patch/session_params.h"
#include "platform/file.h"

namespace brimvale::patch {

struct PatchClient;

inline constexpr const char* kServerDirFile = "server.dir";
inline constexpr const char* kMapMergeFile = "main.mapmerge";
inline constexpr const char* kMapBackupFile = "main.mapbk";
inline constexpr const char* kMapDataReorgFile = "main.mapdatareorg";
inline constexpr const char* kMapDataEncFile = "main_enc.mapdata";
inline constexpr const char* kEncryptMarkerFile = "mapdata_already_encrypt.txt";

// A data file of at least this size is compacted.
inline constexpr uint64_t kCompactionThreshold = 1572864000;  // 1,500 MiB
inline constexpr uint32_t kCompactionTotalCap = 838860800;    // 800 MiB
inline constexpr uint32_t kCopyPiece = 204800;
inline constexpr uint32_t kKeepaliveEveryItems = 100;
inline constexpr uint64_t kKeepaliveEveryBytes = 52428800;  // 50 MiB

// Big version change: the upper 16 bits of the two versions differ.
inline bool is_big_version_change(uint32_t local, uint32_t server) { return (local >> 16) != (server >> 16); }

// Set by every session's reset (engine_state.h); cleared when a keep-alive sent during long
// local work fails: the connection has to be made again afterwards.
bool keepalive_flag();
void set_keepalive_flag(bool value);

// Puts the repository files back into a consistent state after a crash or a stop in the
// middle of compaction or scrambling, and removes what an interrupted upgrade left behind.
// Run before the session opens the repository.
void recover_repository_files();

// Brings the open installed repository to the server's version. 0, or a result code (7, 18,
// 20, 21, 23, 24, 27, 32, 37, a recorded code, a code of client_open_with_map or of the
// scrambling, kResultStopped). On failure the repository and the socket are closed.
[[nodiscard]] Result upgrade_head(PatchClient* client, uint32_t server_version, const SessionParams* params);

// Compacts main.mapdata when it has reached kCompactionThreshold. 0, 9, 14, 27, 29, 31, 32, 37,
// a code of client_open_with_map, or kResultStopped (the previous map file is back in place).
// On failure the repository and the socket are closed.
[[nodiscard]] Result reorganize_mapdata_file(PatchClient* client, const SessionParams* params);

// Scrambles a plain data file once, for an upgrade across the scrambling version. The
// repository's files must be closed. 0, 7, 29, 30, 31, 32, kResultStopped; on failure the
// socket is closed.
[[nodiscard]] Result encrypt_the_whole_mapdata_file_for_oldVer(PatchClient* client,
                                                               const SessionParams* params);

// The compaction walk's callback: copies one live data-file item to the end of the new file
// and points its node there.
struct ReorgContext {
  platform::File* out = nullptr;  // main.mapdatareorg
  uint64_t end = 0;
  std::vector<uint8_t> piece;
};
[[nodiscard]] int do_reorganize_mapdata(ReorgContext* context, PatchClient* client, const char* path,
                                        uint32_t offset);

// --- the merge, for upgrade_head and tests ---

struct MergeContext {
  PatchClient* installed = nullptr;
  PatchClient* server = nullptr;
  bool big = false;
  uint32_t local_tree_size = 0;  // the installed tree size before the merge
  // Big change: first block index of each installed block file before its node was replaced,
  // by node offset; kNone for a block file that was something else before.
  std::map<uint32_t, uint32_t> old_block_runs;
};

// Walks the server tree and merges every node into the installed one. 0 or -1
// (kResultStopped when stopped).
[[nodiscard]] int merge_tree(MergeContext* context, const char* prefix, uint32_t start);
[[nodiscard]] int do_merge_item(MergeContext* context, const char* path, uint32_t offset);
// Links a node appended behind the local tree size into its local sibling chain. 0 or -1.
[[nodiscard]] int link_new_node(MergeContext* context, uint32_t offset);
[[nodiscard]] int refresh_pack_location(MergeContext* context, const char* path, uint32_t offset);
// Writes main.mapmerge: the merged tree area, then the server's block and level tables, with
// blocks the installed file does not hold marked to be fetched. 1 on success, 0 on failure.
[[nodiscard]] int merge_mapfile_for_bigversion_change(MergeContext* context);

}  // namespace brimvale::patch
