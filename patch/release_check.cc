#include "patch/release_check.h"

#include <atomic>
#include <cinttypes>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/signature.h"
#include "core/patch_log.h"
#include "patch/engine_state.h"
#include "patch/format.h"
#include "patch/http_release.h"
#include "patch/protocol.h"
#include "patch/repository.h"
#include "patch/session_params.h"
#include "patch/streams.h"
#include "platform/file.h"

namespace brimvale::patch {
namespace {

constexpr const char* kKeptTemp = "main.release.tmp";
constexpr const char* kKeptSignatureTemp = "main.release.minisig.tmp";

ReleaseState& State() { return engine_state().process.release; }

// From a web server: the files beside main.dir in the session's release folder; 404 = none.
int FetchFromWebServer(PatchClient* client, uint32_t which, std::string* out) {
  const char* name = which == kReleaseWhichManifest ? kReleaseFile : kReleaseSignatureFile;
  const size_t limit = which == kReleaseWhichManifest ? kMaxReleaseManifest : kMaxReleaseSignature;
  for (int attempt = 0; attempt < 2 && client->http && network_enabled(); ++attempt) {
    if (client->http->GetFile(name, limit, out)) return 0;
    if (client->http->last_status() == 404) return 1;
    patch_log(kPatchLogNetwork, 0, "%s:%d, %s\r\n", __func__, __LINE__, client->http->last_error().c_str());
  }
  return -1;
}

// A file larger than limit fails before anything is allocated, and a read that delivers less than
// the file's size fails as well.
bool ReadFile(const char* path, size_t limit, std::string* out) {
  platform::File file = SysCreateFileA(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  if (!file.valid() || !file.Size(&size) || size > limit) return false;
  out->resize(static_cast<size_t>(size));
  return file.ReadAt(0, out->data(), out->size()) == static_cast<long long>(out->size());
}

bool WriteFileAtomically(const char* temp, const char* path, const std::string& bytes) {
  platform::File file =
      SysCreateFileA(temp, platform::Access::kReadWrite, platform::Disposition::kCreateAlways);
  bool ok = file.valid() && file.Write(bytes.data(), bytes.size()) && file.Sync();
  ok = file.Close() && ok;
  ok = ok && platform::RenameFile(temp, path);
  if (!ok) (void)platform::DeleteFile(temp);  // the failure is reported; a left-over temporary is harmless
  return ok;
}

// The signature is kept first: a kept manifest is trusted only beside a signature that
// verifies it, so a crash between the two renames leaves the previous pair unusable, never a
// new manifest that is trusted without its signature.
bool KeepRelease(const std::string& manifest, const std::string& signature) {
  return WriteFileAtomically(kKeptSignatureTemp, kReleaseSignatureFile, signature) &&
         WriteFileAtomically(kKeptTemp, kReleaseFile, manifest);
}

void LogFault(ReleaseFault fault, const std::string& detail) {
  patch_log(kPatchLogError, kResultRelease, "release check fail, %s: %s\r\n", release_fault_text(fault),
            detail.c_str());
}

uint64_t Now() { return static_cast<uint64_t>(std::time(nullptr)); }

}  // namespace

const char* release_fault_text(ReleaseFault fault) {
  switch (fault) {
    case ReleaseFault::kNone: return "none";
    case ReleaseFault::kSignature: return "signature";
    case ReleaseFault::kManifest: return "manifest";
    case ReleaseFault::kVersion: return "version";
    case ReleaseFault::kDirHash: return "directory-file hash";
    case ReleaseFault::kItemHash: return "item hash";
    case ReleaseFault::kBlockHash: return "block hash";
    case ReleaseFault::kRollback: return "rollback";
    case ReleaseFault::kExpired: return "expired";
  }
  return "unknown";
}

void set_release_key(std::string key) {
  std::lock_guard<std::mutex> guard(State().mutex);
  State().key = std::move(key);
}

std::string release_key() {
  // The key is returned as a copy, so the caller can use it after the lock is released.
  std::lock_guard<std::mutex> guard(State().mutex);
  return State().key;
}

int fetch_release_file(PatchClient* client, uint32_t which, std::string* out, bool may_reconnect) {
  std::lock_guard<std::recursive_mutex> guard(client->socket_lock);
  if (client->http) return FetchFromWebServer(client, which, out);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!client->socket.valid() || attempt == 1) {
      if (!may_reconnect) {
        client_disconnect(client);  // possibly out of step: the next fetch connects anew
        return -1;
      }
      if (!network_enabled()) return -1;
      uint32_t version = 0;
      const Result rc = client_reconnect(client, false, &version);
      if (rc != kResultSuccess && rc != kResultVersionMismatch) return -1;
    }
    uint8_t length_bytes[4];
    if (!send_request(client->socket, CMD_GET_RELEASE, which, 0) ||
        recvn(client->socket, length_bytes, 4) != 4) {
      continue;  // a server that does not know the command closes the connection
    }
    const uint32_t length = Load32(length_bytes);
    if (length == kReleaseNone) return 1;
    const size_t limit = which == kReleaseWhichManifest ? kMaxReleaseManifest : kMaxReleaseSignature;
    if (length > limit) {
      patch_log(kPatchLogNetwork, 0, "%s:%d,release file length %u too large\r\n", __func__, __LINE__,
                length);
      client_disconnect(client);  // out of step
      continue;
    }
    out->resize(length);
    if (recvn(client->socket, out->data(), length) == static_cast<long long>(length)) return 0;
  }
  client_disconnect(client);
  return -1;
}

ReleaseFault check_release(std::string_view key, const ReleaseOffer& offer, ReleaseManifest* manifest,
                           std::string* detail) {
  // The signature is checked on a thread of its own while the manifest is parsed: both read
  // every byte, and the parser is built for hostile input, so nothing waits for the other.
  // What the parser made is used only once the signature holds.
  SignatureCheck check = SignatureCheck::kBadSignature;
  std::jthread verifier([&] {
    check =
        VerifySignature(key, offer.signature, reinterpret_cast<const unsigned char*>(offer.manifest.data()),
                        offer.manifest.size());
  });
  std::string parse_error;
  const bool parsed = parse_release_manifest(offer.manifest, manifest, &parse_error);
  verifier.join();
  if (check != SignatureCheck::kValid) {
    *manifest = ReleaseManifest();
    *detail = SignatureCheckText(check);
    return ReleaseFault::kSignature;
  }
  if (!parsed) {
    *detail = parse_error;
    return ReleaseFault::kManifest;
  }
  if (offer.dir_size < kDirHeaderSize) {
    *detail = "no directory file";
    return ReleaseFault::kDirHash;
  }
  const uint32_t dir_version = DirHeader::Parse(offer.dir).version;
  char text[160];
  if (manifest->version != dir_version || manifest->version != offer.greeting_version) {
    std::snprintf(text, sizeof text,
                  "the manifest names 0x%08" PRIx32 ", the directory file 0x%08" PRIx32
                  ", the server's greeting 0x%08" PRIx32,
                  manifest->version, dir_version, offer.greeting_version);
    *detail = text;
    return ReleaseFault::kVersion;
  }
  if (content_hash(offer.dir, offer.dir_size) != manifest->dir_hash) {
    *detail = "main.dir differs from the signed release";
    return ReleaseFault::kDirHash;
  }
  if (manifest->expires && offer.now > *manifest->expires) {
    std::snprintf(text, sizeof text, "expired at %" PRIu64 ", now %" PRIu64, *manifest->expires, offer.now);
    *detail = text;
    return ReleaseFault::kExpired;
  }
  if (offer.kept_version && manifest->version < *offer.kept_version) {
    std::snprintf(text, sizeof text, "0x%08" PRIx32 " is older than the verified 0x%08" PRIx32,
                  manifest->version, *offer.kept_version);
    *detail = text;
    return ReleaseFault::kRollback;
  }
  return ReleaseFault::kNone;
}

namespace {

// The kept manifest's text, when it and its signature are there and verify with the key.
bool LoadKeptText(std::string_view key, std::string* text) {
  std::string signature;
  return ReadFile(kReleaseFile, kMaxReleaseManifest, text) &&
         ReadFile(kReleaseSignatureFile, kMaxReleaseSignature, &signature) &&
         VerifySignature(key, signature, reinterpret_cast<const unsigned char*>(text->data()),
                         text->size()) == SignatureCheck::kValid;
}

// The kept release's verified text and its header.
bool LoadKeptHeader(std::string_view key, ReleaseManifest* header, std::string* text) {
  std::string error;
  return LoadKeptText(key, text) && parse_release_header(*text, header, &error);
}

}  // namespace

bool load_kept_release(std::string_view key, ReleaseManifest* manifest) {
  std::string text, error;
  return LoadKeptText(key, &text) && parse_release_manifest(text, manifest, &error);
}

namespace {

void ParsePending(ReleaseState& state) {
  std::lock_guard<std::mutex> guard(state.parse_mutex);
  if (!state.parse_pending.load(std::memory_order_relaxed)) return;
  auto full = std::make_unique<ReleaseManifest>();
  std::string error;
  if (parse_release_manifest(state.unparsed, full.get(), &error)) {
    state.active = std::move(full);
  } else {
    // Signed, but unreadable past its header: it lists nothing, so every content check of this
    // session fails. The next session fetches the server's release again.
    LogFault(ReleaseFault::kManifest, "the kept release, " + error);
    // Should they stay, the next session finds them unreadable the same way.
    (void)platform::DeleteFile(kReleaseFile);
    (void)platform::DeleteFile(kReleaseSignatureFile);
  }
  std::string().swap(state.unparsed);
  state.parse_pending.store(false, std::memory_order_release);
}

void ForgetActive(ReleaseState& state) {
  state.active.reset();
  std::string().swap(state.unparsed);
  state.parse_pending = false;
}

}  // namespace

bool load_kept_release_unverified(ReleaseManifest* manifest) {
  std::string text, error;
  return ReadFile(kReleaseFile, kMaxReleaseManifest, &text) && parse_release_manifest(text, manifest, &error);
}

Result release_finish_session() {
  ReleaseState& state = State();
  if (state.keeper.joinable()) state.keeper.join();
  if (state.keep_ok) return kResultSuccess;
  state.keep_ok = true;
  patch_log(kPatchLogError, kResultWriteFile, "%s:%d,keeping the verified release failed\r\n", __func__,
            __LINE__);
  return kResultWriteFile;
}

void release_reset_session() {
  ReleaseState& state = State();
  // A failure to keep the release is logged; a reset has nobody to report it to.
  static_cast<void>(release_finish_session());
  ForgetActive(state);
}

const ReleaseManifest* active_release() {
  ReleaseState& state = State();
  if (state.parse_pending.load(std::memory_order_acquire)) ParsePending(state);
  return state.active.get();
}

bool release_established() { return State().active != nullptr; }

namespace {

// Both release files; while other work runs beside the fetch (a joinable thread), a lost
// connection is made again only once that work is done.
int FetchOffer(PatchClient* client, std::jthread* work, std::string* manifest, std::string* signature) {
  auto fetch_both = [&](bool may_reconnect) {
    int rc = fetch_release_file(client, kReleaseWhichManifest, manifest, may_reconnect);
    return rc == 0 ? fetch_release_file(client, kReleaseWhichSignature, signature, may_reconnect) : rc;
  };
  const bool may_reconnect = !work->joinable();
  const int rc = fetch_both(may_reconnect);
  if (rc != -1 || may_reconnect) return rc;
  work->join();
  return fetch_both(true);
}

// Puts a verified release in force and starts keeping it on disk.
void Activate(ReleaseState& state, std::unique_ptr<ReleaseManifest> manifest, std::string manifest_text,
              std::string signature) {
  patch_log(kPatchLogInfo, 0, "release 0x%08x verified\r\n", manifest->version);
  state.active = std::move(manifest);
  // The two synced writes overlap the download. Until they are done the directory holds the
  // previous release (or none), which does not describe the fresh main.dir: a session cut
  // short before then fetches the release again and checks it against that previous one, so
  // nothing is trusted that was not verified.
  state.keep_ok = true;
  state.keeper =
      std::jthread([&state, manifest_text = std::move(manifest_text), signature = std::move(signature)] {
        state.keep_ok = KeepRelease(manifest_text, signature);
      });
}

}  // namespace

Result release_establish(PatchClient* client, const char* dir_path, uint32_t greeting_version, bool fetched,
                         const std::function<void()>& meanwhile) {
  const std::string key = release_key();
  if (key.empty()) {
    if (meanwhile) meanwhile();
    return kResultSuccess;
  }
  // Joined on return at the latest.
  std::jthread work;
  if (meanwhile) work = std::jthread(meanwhile);
  ReleaseState& state = State();
  ForgetActive(state);
  // A release kept earlier in this session is on disk before the kept one is read.
  if (Result rc = release_finish_session(); rc != kResultSuccess) return rc;

  std::string dir;
  if (!ReadFile(dir_path, kMaxDirFileSize, &dir)) {
    LogFault(ReleaseFault::kDirHash, std::string(dir_path) + " cannot be read");
    return kResultRelease;
  }
  const auto* dir_bytes = reinterpret_cast<const uint8_t*>(dir.data());

  // The release verified last in this directory: an installed directory file may be its own,
  // and then nothing is fetched; otherwise its version is the floor against a rollback.
  std::optional<uint32_t> kept_version;
  auto kept = std::make_unique<ReleaseManifest>();
  std::string kept_text;
  if (LoadKeptHeader(key, kept.get(), &kept_text)) {
    kept_version = kept->version;
    const bool describes = !fetched && dir.size() >= kDirHeaderSize &&
                           kept->version == DirHeader::Parse(dir_bytes).version &&
                           content_hash(dir_bytes, dir.size()) == kept->dir_hash;
    if (describes && !(kept->expires && Now() > *kept->expires)) {
      state.active = std::move(kept);
      state.unparsed = std::move(kept_text);
      state.parse_pending = true;
      return kResultSuccess;
    }
  }

  std::string manifest_text, signature;
  const int rc = FetchOffer(client, &work, &manifest_text, &signature);
  if (rc != 0) {
    LogFault(ReleaseFault::kSignature,
             rc == 1 ? "the server offers no signed release" : "fetching the release failed");
    return kResultRelease;
  }
  ReleaseOffer offer;
  offer.manifest = manifest_text;
  offer.signature = signature;
  offer.dir = dir_bytes;
  offer.dir_size = dir.size();
  offer.greeting_version = greeting_version;
  offer.kept_version = kept_version;
  offer.now = Now();
  auto manifest = std::make_unique<ReleaseManifest>();
  std::string detail;
  const ReleaseFault fault = check_release(key, offer, manifest.get(), &detail);
  if (fault != ReleaseFault::kNone) {
    LogFault(fault, detail);
    return kResultRelease;
  }
  Activate(state, std::move(manifest), std::move(manifest_text), std::move(signature));
  return kResultSuccess;
}

namespace {

int PipelineMismatch(ReleaseFault fault, const std::string& detail) {
  State().mismatch_seen = true;
  if (State().final_pass) {
    LogFault(fault, detail);
  } else {
    patch_log(kPatchLogNetwork, 0, "release check, %s: %s, fetching it once more\r\n",
              release_fault_text(fault), detail.c_str());
  }
  return -1;
}

}  // namespace

void release_begin_pipeline_pass(bool final) {
  State().final_pass = final;
  State().mismatch_seen = false;
}

bool release_pipeline_mismatch_seen() { return State().mismatch_seen; }

int release_pipeline_check_item(const PatchClient* client, uint32_t offset, const uint8_t* data,
                                size_t size) {
  const ReleaseManifest* release = active_release();
  if (!release) return 0;
  std::string path;
  // item_full_path only reads the tree, which does not change while the pipeline runs.
  if (item_full_path(const_cast<PatchClient*>(client), offset, &path) != 0)
    return PipelineMismatch(ReleaseFault::kItemHash, "an item without a path");
  const ReleaseItem* expected = release->FindItem(path);
  if (!expected) return PipelineMismatch(ReleaseFault::kItemHash, path + " is not in the release");
  if (expected->size != size || expected->hash != content_hash(data, size))
    return PipelineMismatch(ReleaseFault::kItemHash, path);
  return 0;
}

int release_pipeline_check_block(const PatchClient*, const char* path, uint32_t run_index, uint32_t,
                                 const uint8_t* data, size_t size) {
  const ReleaseManifest* release = active_release();
  if (!release) return 0;
  const std::string name = std::string(path) + " block " + std::to_string(run_index);
  const ReleaseHash* expected = release->FindBlock(path, run_index);
  if (!expected) return PipelineMismatch(ReleaseFault::kBlockHash, name + " is not in the release");
  if (content_hash(data, size) != *expected) return PipelineMismatch(ReleaseFault::kBlockHash, name);
  return 0;
}

int release_pipeline_undecodable_item(const PatchClient* client, uint32_t offset) {
  if (!active_release()) return 0;
  std::string path;
  if (item_full_path(const_cast<PatchClient*>(client), offset, &path) != 0) path = "an item without a path";
  return PipelineMismatch(ReleaseFault::kItemHash, path + " does not decode");
}

int release_pipeline_undecodable_block(const PatchClient*, const char* path, uint32_t run_index) {
  if (!active_release()) return 0;
  return PipelineMismatch(ReleaseFault::kBlockHash,
                          std::string(path) + " block " + std::to_string(run_index) + " does not decode");
}

}  // namespace brimvale::patch
