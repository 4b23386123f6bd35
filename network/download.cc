// DownloadToFile: the resumable download of the launcher update.

#include <atomic>

#include "network/output_file.h"
#include "network/transfer.h"
#include "platform/file.h"

namespace brimvale {
namespace {

std::atomic<FreeSpaceQuery> free_space_for_testing{nullptr};

struct DownloadContext {
  ProgressListener* listener = nullptr;
  OutputFile* file = nullptr;
  int64_t total = 0;
  int64_t present = 0;
};

size_t FileWriter(char* data, size_t size, size_t count, void* user) {
  auto* context = static_cast<DownloadContext*>(user);
  size_t bytes = size * count;
  if (bytes == 0) return 0;
  // Never more than the size the server announced: the free-space check was made for that.
  if (static_cast<int64_t>(bytes) > context->total - context->present) return 0;
  size_t written = 0;
  if (!context->file->Write(data, bytes, &written) || written != bytes) return 0;
  context->present += static_cast<int64_t>(bytes);
  if (context->listener) {
    context->listener->OnProgress(static_cast<float>(static_cast<double>(context->present) / context->total));
  }
  return bytes;
}

// The directory part of a path, up to and including its last separator.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool FreeSpace(const std::string& directory, uint64_t* bytes) {
  std::string where = directory.empty() ? std::string(".") : directory;
  if (FreeSpaceQuery query = free_space_for_testing.load()) return query(where, bytes);
  return platform::FreeDiskSpace(where, bytes);
}

}  // namespace

void SetFreeSpaceQueryForTesting(FreeSpaceQuery query) { free_space_for_testing.store(query); }

bool DownloadToFile(CurlEasy& handle, const std::string& url, const std::string& path,
                    ProgressListener* listener) {
  const std::string unique = MakeUniqueUrl(url);
  int64_t total = 0;
  if (QueryRemoteSize(handle, unique, &total) != 0) return false;

  OutputFile file;
  file.Open(path, OutputFile::kOpenAlways);
  if (!file.is_open()) return false;
  uint64_t size = 0;
  if (!file.Size(&size)) return false;
  int64_t local = static_cast<int64_t>(size);
  if (local > total) {
    // Longer than the remote file: it cannot be a prefix of it, so start over.
    if (!file.Truncate(0)) return false;
    local = 0;
  }
  if (local == total) return true;

  uint64_t free_bytes = 0;
  if (!FreeSpace(DirectoryOf(path), &free_bytes)) return false;
  if (free_bytes < static_cast<uint64_t>(total)) return false;  // the whole size, as announced
  if (!file.Seek(0, platform::Whence::kEnd)) return false;

  CURL* curl = handle.get();
  DownloadContext context;
  context.listener = listener;
  context.file = &file;
  context.total = total;
  context.present = local;
  // Without its writer the transfer would not reach the file.
  if (SetStringOption(handle, CURLOPT_URL, unique) != CURLE_OK ||
      SetWriter(handle, FileWriter, &context) != CURLE_OK)
    return false;

  // Every attempt resumes where the file ends; one that adds a byte earns another, three in a
  // row that add nothing end the download.
  CURLcode result = CURLE_OK;
  int stalls = 0;
  for (;;) {
    int64_t before = context.present;
    curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(context.present));
    result = curl_easy_perform(curl);
    if (result == CURLE_OK) break;
    uint64_t position = 0;
    if (!file.Seek(0, platform::Whence::kCurrent, &position)) break;
    context.present = static_cast<int64_t>(position);
    stalls = context.present == before ? stalls + 1 : 0;
    if (stalls >= 3) break;
  }
  (void)SetWriter(handle, nullptr, nullptr);  // pointer options are stored, never refused
  curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));

  uint64_t end = 0;
  if (file.Seek(0, platform::Whence::kCurrent, &end)) {
    if (!file.Truncate(end)) result = CURLE_WRITE_ERROR;
  }
  if (!file.Close()) result = CURLE_WRITE_ERROR;
  // A server may end a resumed answer early yet cleanly; only the announced size counts.
  return result == CURLE_OK && context.present == total;
}

}  // namespace brimvale
