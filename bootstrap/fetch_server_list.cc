#include "bootstrap/server_list.h"
#include "network/output_file.h"
#include "network/temp_file.h"
#include "network/transfer.h"

namespace brimvale {

bool FetchServerList(CurlEasy& handle, const std::string& url, int timeout_seconds, GameServerList* list) {
  std::string buffer;
  buffer.reserve(8192);
  if (FetchToBuffer(handle, url, &buffer, timeout_seconds, nullptr) != CURLE_OK || buffer.empty())
    return false;

  // The temporary file goes when `temp` does, on every path.
  TempFile temp;
  if (temp.empty()) return false;
  OutputFile file;
  file.Open(temp.path(), OutputFile::kCreateAlways);
  if (!file.is_open()) return false;
  size_t written = 0;
  if (!file.Write(buffer.data(), buffer.size(), &written) || written != buffer.size()) {
    (void)file.Close();  // the write failed already; the temporary file goes anyway
    return false;
  }
  if (!file.Close()) return false;
  return list->Load(temp.path());
}

}  // namespace brimvale
