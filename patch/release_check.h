// Signed releases in the update session: with a release key, the session fetches the release
// manifest and its minisign signature after the directory file, checks them before the
// directory file replaces the installed one, keeps the verified manifest in the game
// directory (rollback protection), and checks every item and block against it as it is
// decoded, before its node is marked done. Without a key every function here passes.
//
// Thread-safety: the key and the release fetch are set before a session starts; everything
// else runs on the session thread, except the content checks of the pipeline (on its decode
// workers) and the keeping of a verified release (on a thread of its own, joined by
// release_finish_session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "patch/release_manifest.h"
#include "patch/session_params.h"
#include "patch/wire.h"

namespace brimvale::patch {

struct PatchClient;

// A minisign signature is four short lines.
inline constexpr size_t kMaxReleaseSignature = 8192;

// Which check refused a release; the patch log's line names it.
enum class ReleaseFault {
  kNone,
  kSignature,  // none served, malformed, another key, or not verifying
  kManifest,   // signed, but not a manifest this engine reads
  kVersion,    // the manifest's version differs from the greeting's or the directory file's
  kDirHash,    // the directory file's bytes differ from the manifest's hash
  kItemHash,   // an item's decoded content differs (or the manifest does not list it)
  kBlockHash,  // a block's decoded content differs
  kRollback,   // older than the release verified last in this game directory
  kExpired,    // past the manifest's expiry time
};
const char* release_fault_text(ReleaseFault fault);

// The minisign public key line of the maker's releases; empty (the default) switches every
// check off.
void set_release_key(std::string key);
std::string release_key();

// Fetches a release file: 0 with the bytes in *out, 1 when the server has none, -1 when the
// fetch failed. Patch-server command 8 on the client's connection, or the file beside main.dir
// on its web server. Without may_reconnect a lost connection is not made again (that reads
// the client's header, which another thread may be filling): -1.
int fetch_release_file(PatchClient* client, uint32_t which, std::string* out, bool may_reconnect = true);

// The checks of one offered release, without side effects. kept_version: the version of the
// release verified last in this game directory, if any; now: Unix seconds.
struct ReleaseOffer {
  std::string_view manifest;
  std::string_view signature;
  const uint8_t* dir = nullptr;  // the directory file's exact bytes
  size_t dir_size = 0;
  uint32_t greeting_version = 0;
  std::optional<uint32_t> kept_version;
  uint64_t now = 0;
};
ReleaseFault check_release(std::string_view key, const ReleaseOffer& offer, ReleaseManifest* manifest,
                           std::string* detail);

// The kept release of the current directory (main.release and its signature), when both are
// there and verify with the key.
bool load_kept_release(std::string_view key, ReleaseManifest* manifest);
// The kept manifest read without a key (it was verified when it was kept).
bool load_kept_release_unverified(ReleaseManifest* manifest);

// Forgets the active release and any pending mismatch; called when a session starts.
void release_reset_session();
// Waits until the release verified in this session is kept on disk: 0, or kResultWriteFile
// with a log line when keeping it failed. Called when a session ends.
[[nodiscard]] Result release_finish_session();
// The release the session checks content against; null without a key or before one is
// established. The first call after a kept release was established reads its records.
const ReleaseManifest* active_release();
// Whether a release is established for this session (without reading a kept one's records).
bool release_established();

// Establishes the release of the directory file at dir_path for this session: the kept one
// when the file was not just fetched and the kept release describes it and has not expired,
// otherwise the one the server offers, which is checked and then kept. 0, or kResultRelease
// with a log line naming the fault (the caller removes a fetched directory file). Passes
// when no key is set.
//
// meanwhile, when given, runs exactly once before the return, whatever the outcome: on a
// thread of its own while the offered release is fetched and checked. It must not use the
// client's connection; a caller whose release is refused undoes what it did.
[[nodiscard]] Result release_establish(PatchClient* client, const char* dir_path, uint32_t greeting_version,
                                       bool fetched, const std::function<void()>& meanwhile = {});

// The content checks of the download pipeline, called on its decode workers (thread-safe)
// after decoding and before the node or block is marked done. 0 when the decoded content
// matches the active release (or no key is set); otherwise -1 and a log line: at the network
// level in a first pass (its unit stays in its fetch state, and the session fetches it once
// more in a second pass), at the error level with kResultRelease in the final pass. Fetched
// content that does not decode fails the same way: with a key it is a content failure.
int release_pipeline_check_item(const PatchClient* client, uint32_t offset, const uint8_t* data, size_t size);
int release_pipeline_check_block(const PatchClient* client, const char* path, uint32_t run_index,
                                 uint32_t index, const uint8_t* data, size_t size);
int release_pipeline_undecodable_item(const PatchClient* client, uint32_t offset);
int release_pipeline_undecodable_block(const PatchClient* client, const char* path, uint32_t run_index);
// Starts a pass of the pipeline (final: a mismatch now ends the session).
void release_begin_pipeline_pass(bool final);
// Whether a pipeline check failed in this pass.
bool release_pipeline_mismatch_seen();

}  // namespace brimvale::patch
