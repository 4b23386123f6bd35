#include "patch/session.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/patch_log.h"
#include "patch/backoff.h"
#include "patch/disk_space.h"
#include "patch/engine_state.h"
#include "patch/extract.h"
#include "patch/hosts.h"
#include "patch/http_release.h"
#include "patch/maintenance.h"
#include "patch/pipeline.h"
#include "patch/progress.h"
#include "patch/protocol.h"
#include "patch/release_check.h"
#include "patch/repository.h"
#include "patch/scope_guard.h"
#include "patch/verify.h"
#include "platform/beneath.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/time.h"

namespace brimvale::patch {
namespace {

// The stop machinery: the session registers itself while it runs, and each socket it opens,
// so that a stop request reaches only this session and interrupts the network wait under way.
StopState& Stop() { return engine_state().process.stop; }

// A stop request reaches only the session registered here, so that a late request never
// ends the next session.
struct SessionRegistration {
  SessionRegistration() { Reset(true); }
  ~SessionRegistration() { Reset(false); }
  static void Reset(bool registered) {
    StopState& stop = Stop();
    std::lock_guard<std::mutex> guard(stop.lock);
    stop.registered = registered;
    stop.requested = false;
    stop.sockets.clear();
  }
};

// A block file that is missing or shorter than its item lacks the bytes of some blocks that
// the table may call present (a fresh installation of a later version, or a file the player
// deleted). Those blocks are marked to be fetched, in the map file too, before the counting
// walk creates the file and sets its length, after which the lack can no longer be seen. A
// block file that shares its content with another name (a hard link, perhaps to a file outside
// the game directory) is not patched through it: the link goes, the other file stays as it
// is, and every block is fetched into a file of our own.
int MarkLackingBlocks(PatchClient* client, const char* path, const uint8_t* node) {
  if (platform::FileHasOtherNamesBeneath(path) && !platform::DeleteBeneath(path)) return -1;
  uint64_t have = 0;
  if (!platform::FileSizeBeneath(path, &have)) have = 0;
  const uint32_t size = Load32(node + item_node::kSize);
  if (have >= size) return 0;
  const uint32_t first = Load32(node + item_node::kLocation);
  uint32_t count = 0;
  if (!block_run(client, first, &count)) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* entry = block_at(client, first + i);
    const uint64_t end =
        uint64_t{Load32(entry + block_entry::kFileOffset)} + Load32(entry + block_entry::kSize);
    if (end <= have || entry[block_entry::kState] == (MY_STATE_BLOCKS | MY_FLAG_REQUIRED)) continue;
    entry[block_entry::kState] = MY_STATE_BLOCKS | MY_FLAG_REQUIRED;
    if (client_update_block(client, first + i) != 0) return -1;
  }
  return 0;
}

// A fresh map file knows nothing of the real files: a block file left behind by an earlier
// installation may be of full length and hold another version's bytes, so no block the table
// calls present can be trusted. Written before anything relies on it.
Result RequireEveryBlock(PatchClient* client) {
  const std::vector<uint8_t> published = client->blocks;
  require_every_block(client);
  if (client->blocks == published) return kResultSuccess;
  std::lock_guard<std::recursive_mutex> guard(client->map_lock);
  if (!client->map.WriteAt(kMapBlocksOffset, client->blocks.data(), client->blocks.size()) ||
      !client->map.Sync()) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail,errcode:%d\r\n", __func__, __LINE__,
              errno);
    return kResultWriteFile;
  }
  return kResultSuccess;
}

// Walks the whole tree with download_item.
// With empty_pending, the walk also counts the items it leaves to fetch whose packed size is 0
// (empty ones): they add nothing to the bytes to fetch, yet need the download walk.
Result DownloadWalk(PatchClient* client, uint32_t* empty_pending = nullptr) {
  WalkContext walk;
  walk.client = client;
  walk.recursive = true;
  walk.callback = download_item;
  if (empty_pending) {
    walk.callback = [empty_pending](PatchClient* c, const char* path, uint32_t offset) {
      const Result rc = download_item(c, path, offset);
      const uint8_t* node = node_at(c, offset);
      if (rc == kResultSuccess && node && !(node[item_node::kFlags] & MY_FLAG_DELETED) &&
          (node[item_node::kState] & (MY_FLAG_REQUIRED | MY_FLAG_EXTRACT)) &&
          (item_state(node) == MY_STATE_NEED || item_state(node) == MY_STATE_LIST_FIRST) &&
          Load32(node + item_node::kPacked) == 0)
        ++*empty_pending;
      return rc;
    };
  }
  // The walk gives the first result a node gave, or -1 for a damaged tree.
  const int rc = walk_tree(&walk, nullptr, kNone);
  return rc < 0 ? kResultFetchItem : static_cast<Result>(rc);
}

// A step's code as the session reports it: a more specific code recorded by the patch log
// takes its place, except for a stop.
Result FinalCode(Result code) {
  return code == kResultStopped ? code : static_cast<Result>(final_code(code));
}

// The first connection: a server that is full closes a new connection at once, so a refused
// or failed attempt is tried again after a pause that grows, until the pauses run out.
Result ConnectWithBackoff(PatchClient* client, uint32_t* server_version) {
  Backoff backoff;
  const uint32_t recorded = patch_log_recorded_code();
  for (;;) {
    const Result rc = client_reconnect(client, true, server_version);
    if ((rc == 0 || rc == kResultVersionMismatch) && backoff.retries() > 0)
      restore_patch_log_recorded_code(recorded);
    if (rc == 0 || rc == kResultVersionMismatch) return rc;
    uint32_t pause = 0;
    if (session_stop_requested() || !backoff.Next(&pause)) return rc;
    patch_log(kPatchLogInfo, 0, "%s:%d, connect again in %u ms\r\n", __func__, __LINE__, pause);
    if (!backoff_sleep(pause, [] { return session_stop_requested(); })) return kResultStopped;
  }
}

Result RunSession(SessionParams& params) {
  PatchClient* client = &installed_client();
  // Whatever the outcome, the session leaves nothing of the record open.
  ScopeGuard close_all([client] { client_close_all(client); });
  send_callback(&params, kCallbackConnecting);
  resolve_host(params.host, params.port, &client->server_addresses);

  uint32_t server_version = 0;
  Result rc = ConnectWithBackoff(client, &server_version);
  if (rc == kResultStopped) return rc;
  if (rc != 0 && rc != kResultVersionMismatch) return kResultNoConnection;
  // Switched on before the check: a stop request made in between switches it off again.
  set_network_enabled(true);
  if (session_stop_requested()) {
    set_network_enabled(false);
    return kResultStopped;
  }
  patch_log(kPatchLogInfo, 0, "client_connect success");

  recover_repository_files();
  if (!platform::FileExistsBeneath("main.dir") || !platform::FileExistsBeneath("main.map") ||
      !platform::FileExistsBeneath("main.mapdata"))
    delete_repository_files();

  rc = client_open_with_map(client);
  if (rc == kResultSuccess) {
    rc = reorganize_mapdata_file(client, &params);
    if (rc != kResultSuccess) return rc;
    rc = upgrade_head(client, server_version, &params);
    if (rc != kResultSuccess) return rc;
    // No new directory file came: the installed one must be the signed release's.
    if (!release_established()) {
      rc = release_establish(client, "main.dir", server_version, false);
      if (rc != kResultSuccess) return rc;
    }
  } else if (rc == kResultOpenFile || rc == kResultWriteFile || rc == kResultReadFile ||
             rc == kResultNoMemory) {
    // The repository could not be read this time, but it is still there: a fresh directory
    // file under the old map file would mix two versions.
    return rc;
  } else {
    if (!isEnoughDiskFreeSpace(kSpaceForInstall)) return kResultNoSpaceInstall;
    rc = fetch_main_dir(client, "main");
    if (rc != kResultSuccess) return session_stop_requested() ? kResultStopped : FinalCode(rc);
    // The directory file is opened while the release offered for it is fetched and checked.
    Result opened = kResultSuccess;
    rc = release_establish(client, "main.dir", server_version, true,
                           [&opened, client] { opened = client_open_with_map(client); });
    if (rc != kResultSuccess) {
      // Nothing of a refused release is kept: the next session starts from scratch.
      client_close(client);
      delete_repository_files();
      return session_stop_requested() ? kResultStopped : rc;
    }
    if (opened != kResultSuccess) return opened;
    if (!directory_file_matches_greeting(client, client->header.version)) {
      client_close(client);
      delete_repository_files();
      return kResultVersionMismatch;
    }
    rc = RequireEveryBlock(client);
    if (rc != kResultSuccess) return rc;
  }
  if (session_stop_requested()) return kResultStopped;
  patch_log(kPatchLogInfo, 0, "begin download\r\n");

  client->bytes_fetched = kNone;
  client->bytes_to_fetch = 0;
  uint32_t empty_pending = 0;
  rc = DownloadWalk(client, &empty_pending);
  if (rc != kResultSuccess) return FinalCode(rc);

  client->bytes_fetched = 0;
  restore_progress();
  set_phase(kPhaseDownloading);
  send_callback(&params, kCallbackDownloading);

  // Empty items still pending need the walk too, though they add no bytes to fetch.
  if (client->bytes_to_fetch != 0 || empty_pending != 0) {
    const uint32_t start = platform::TickCount();
    reset_batch();
    // From here to its finish, fetching, decoding and writing overlap. The last batch goes
    // with the rest and the figure of the downloading phase follows what is done to the end.
    // A signed release is checked on the decode workers; what did not match stays in its
    // fetch state and is fetched once more by a second pass, whose mismatch ends the session.
    const bool signed_release = active_release() != nullptr;
    const int passes = signed_release ? 2 : 1;
    if (signed_release)
      set_content_checks({release_pipeline_check_item, release_pipeline_check_block,
                          release_pipeline_undecodable_item, release_pipeline_undecodable_block});
    for (int pass = 0; pass < passes; ++pass) {
      release_begin_pipeline_pass(pass + 1 == passes);
      DownloadPipeline pipeline(client);
      ActivePipeline active(&pipeline);
      rc = DownloadWalk(client);
      if (rc != kResultSuccess) {
        reset_batch();
        rc = pipeline.Abandon(rc);
      } else if (queue_item(client, kNone) != 0 || pipeline.Finish() != 0) {
        reset_batch();
        patch_log(kPatchLogInfo, 0, " cache_exit fail");
        rc = pipeline.Abandon(kResultLastBatch);
      }
      if (rc == kResultSuccess) break;
      if (pass + 1 < passes && release_pipeline_mismatch_seen() && !session_stop_requested()) continue;
      if (signed_release) set_content_checks({});
      return FinalCode(session_stop_requested() ? kResultStopped : rc);
    }
    if (signed_release) set_content_checks({});
    const uint32_t seconds = (platform::TickCount() - start) / 1000;
    uint32_t speed = 40960;
    if (seconds != 0) {
      speed = client->bytes_fetched / seconds * 2 / 3;
      speed = std::min<uint32_t>(std::max<uint32_t>(speed, 1024), 204800);
    }
    set_progress_speed(speed);
    patch_log(kPatchLogInfo, 0, "download speed:%u bytes/sec\r\n", speed);
    set_phase(kPhaseLastBatch);
  }

  patch_log(kPatchLogInfo, 0,
            "download success,version:08x%08x,item size:%u,max item size:%u,block_number:%u,"
            "level_number:%u\r\n",
            client->header.version, client->header.tree_size, kTreeAreaSize, client->header.block_count,
            client->header.level_count);
  return isEnoughDiskFreeSpace(kSpaceAfterSession) ? kResultSuccess : kResultNoSpaceAfter;
}

}  // namespace

PatchClient& installed_client() { return engine_state().session.installed; }

bool request_session_stop() {
  StopState& stop = Stop();
  std::lock_guard<std::mutex> guard(stop.lock);
  if (!stop.registered) return false;
  stop.requested = true;
  // Every read fails at once from now on, and the one waiting now returns.
  set_network_enabled(false);
  for (const platform::SocketInterrupter& socket : stop.sockets) socket.Interrupt();
  stop.sockets.clear();
  return true;
}

bool session_stop_requested() { return Stop().requested; }

void interrupt_on_stop(const platform::Socket& socket) {
  StopState& stop = Stop();
  std::lock_guard<std::mutex> guard(stop.lock);
  if (!stop.registered) return;
  // Checked under the lock that a stop request takes: a request made before this call is
  // seen here, one made after it finds the socket in the list.
  if (stop.requested) {
    socket.interrupter().Interrupt();
    return;
  }
  std::erase_if(stop.sockets, [](const platform::SocketInterrupter& s) { return s.expired(); });
  stop.sockets.push_back(socket.interrupter());
}

Result download_item(PatchClient* client, const char* path, uint32_t offset) {
  if (session_stop_requested()) return kResultStopped;
  uint8_t* node = node_at(client, offset);
  if (!node) return kResultFetchItem;
  const uint8_t state = item_state(node);
  const bool counting = client->bytes_fetched == kNone;
  const uint32_t packed = Load32(node + item_node::kPacked);

  // 1. A deleted group head may still carry the data of its group's other members.
  if (node[item_node::kFlags] & MY_FLAG_DELETED) {
    if (state != MY_STATE_LIST_FIRST) return kResultSuccess;
    if (packed <= kGroupHeaderSize) {
      node[item_node::kState] = MY_STATE_DONE;
      return client_update_item(client, offset) == 0 ? kResultSuccess : kResultFetchItem;
    }
  }
  // 2.
  if (state == MY_STATE_MAPDATA || state == MY_STATE_DONE) return kResultSuccess;
  // 3.
  if ((node[item_node::kState] & (MY_FLAG_REQUIRED | MY_FLAG_EXTRACT)) && state != MY_STATE_LIST_MEMBER) {
    if (counting) {
      client->bytes_to_fetch += packed;
    } else {
      // The pipeline counts an item once it is marked done.
      if (queue_item(client, offset) != 0) return kResultFetchItem;
    }
  }
  // 4.
  if (state == MY_STATE_BLOCKS) {
    if (counting && MarkLackingBlocks(client, path, node) != 0) return kResultBlockFile;
    if (extract_block_file(client, path, offset) != 0) return kResultBlockFile;
  }
  return kResultSuccess;
}

Result patch_thread(SessionParams* given) {
  SessionParams params = *given;
  reset_session_state();
  release_reset_session();
  // The thread's record of a failed write is what a failure names: one left by an earlier
  // session on this thread is not this session's.
  platform::NoteWriteFailure("", 0);
  // Files installed through a folder link the engine will now replace are fetched again.
  if (installed_folder_behind_link()) {
    patch_log(kPatchLogInfo, 0, "a folder of the game is a link: repair\r\n");
    request_repair_on_next_session();
  }
  if (repair_pending()) send_callback(&params, kCallbackVerifying);
  repair_if_requested();
  // Only now can a stop request reach the session: one made earlier would find the network
  // switched on again and could not interrupt a wait.
  SessionRegistration registration;

  Result result;
  std::string host;
  uint32_t port = 0;
  if (!first_host(&host, &port)) {
    // A probe answered wrongly keeps the result it was refused with.
    const Result failure = first_host_failure();
    result = failure != kResultSuccess ? failure : kResultNoHost;
  } else {
    std::snprintf(params.host, sizeof params.host, "%s", host.c_str());
    params.port = port;
    result = RunSession(params);
    // The verified release is on disk before the session reports.
    const Result kept = release_finish_session();
    if (result == kResultSuccess) result = kept;
    // Whatever step noticed it, a stop that cut the session short is reported as such.
    if (result != kResultSuccess && session_stop_requested()) result = kResultStopped;
  }
  PatchClient* client = &installed_client();
  client->http.reset();  // the web server's connections go with the session
  client->http_url.clear();
  set_phase(kPhaseFinished);
  send_callback(&params, result);
  return result;
}

const char* callback_text(int code) {
  switch (code) {
    case kCallbackConnecting: return "connecting";
    case kCallbackReorganising: return "reorganising files";
    case kCallbackDownloading: return "downloading";
    case kCallbackUpdatingHeader: return "updating the file header";
    case kCallbackVerifying: return "verifying the installed files";
    default: return result_text(code);
  }
}

const char* result_text(int code) {
  switch (code) {
    case kResultSuccess: return "success";
    case kResultNoSpaceInstall: return "less than 1,200 MiB free for a first installation";
    case kResultNoSpaceUpgrade:
      return "not enough free space for a version upgrade or to scramble the data file";
    case kResultNoSpaceAfter: return "less than 300 MiB free after the update";
    case kResultNoSpaceCompact: return "less than 800 MiB free for compacting the data file";
    case kResultFetchDir: return "fetching the directory file failed";
    case kResultFetchItem: return "fetching or storing an item failed";
    case kResultBlockFile: return "patching a block file failed";
    case kResultLastBatch: return "fetching or storing the last batch failed";
    case kResultCompaction: return "compacting the data file failed; the previous map file was put back";
    case kResultLoadServerDir: return "loading the fetched server directory file failed";
    case kResultNoMainDir: return "no usable main.dir";
    case kResultMerge: return "merging the server's tree into the local one failed";
    case kResultWriteMapMerge: return "writing main.mapmerge failed";
    case kResultRefreshPack: return "refreshing the pack locations of pending items failed";
    case kResultServerOlder: return "the server's version is older than the local one";
    case kResultPackReadLogic: return "a pack read asked for more bytes than the batch reply holds";
    case kResultNoConnection: return "no connection to any patch server";
    case kResultNetworkTimeout: return "network time-out";
    case kResultOpenFile: return "opening or creating a file failed";
    case kResultWriteFile: return "writing or flushing a file failed";
    case kResultReadFile: return "reading, sizing or copying a file failed";
    case kResultMoveFile:
      return "moving a file to its new name failed, or creating the scrambling marker failed";
    case kResultDirChecksum: return "the directory file failed its checksum";
    case kResultNoMemory: return "out of memory";
    case kResultDecode: return "decoding an LZMA stream failed";
    case kResultNoHost: return "the host table has no usable first patch server";
    case kResultRelease: return "the release's signature or a content hash failed";
    case kResultHttpWrongRange: return "the web server answered a range request with another range";
    case kResultHttpWholeFile: return "the web server answered a range request with the whole file";
    case kResultHttpErrorStatus:
      return "the web server answered with an error status (such as 503, unavailable)";
    case kResultHttpShortBody: return "the web server's reply ended before its announced length";
    case kResultHttpRedirect: return "the web server redirected to a URL the base URL's rule does not allow";
    case kResultHttpBadCurrent: return "the web server's current file names no release folder";
    case kResultVersionMismatch: return "the server's repository version does not match";
    case kResultStopped: return "stopped on request";
    default: return "unknown code";
  }
}

}  // namespace brimvale::patch
