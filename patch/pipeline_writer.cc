// The download pipeline's writer: it stores the decoded units strictly in their order and makes
// each group of them durable at once before the session thread marks it (pipeline_internal.h).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/patch_log.h"
#include "patch/extract.h"
#include "patch/pipeline_internal.h"
#include "patch/repository.h"
#include "platform/beneath.h"

namespace brimvale::patch {
namespace {

// A group is made durable when it holds this much, or when the writer would otherwise wait
// with a group this old.
constexpr uint64_t kGroupBytes = 16u << 20;
constexpr auto kGroupAge = std::chrono::milliseconds(200);

}  // namespace

// Stores one planned item: written at its place in the data file (given as its unit started;
// for an empty one the data file's end), unless a decode worker wrote it there; a real file,
// which a decode worker wrote, joins the group's sync. Nothing is flushed here; the group is made durable at
// once before any of its nodes is marked.
bool DownloadPipeline::State::write_item(PlannedItem& item, const uint8_t* data) {
  if (item.store == Store::kDataFile) {
    std::lock_guard<std::recursive_mutex> guard(client->mapdata_lock);
    if (item.location > kMaxDataFileOffset) {
      platform::NoteWriteFailure(kDataFileName, EFBIG);
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n", "write_item",
                __LINE__, EFBIG, item.path.c_str());
      return false;
    }
    if (!item.written && item.size != 0 && !client->mapdata.WriteAt(item.location, data, item.size)) {
      NoteFailedWrite(kDataFileName);
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n", "write_item",
                __LINE__, errno, item.path.c_str());
      return false;
    }
    group.data_file = true;
    return true;
  }
  if (item.store != Store::kRealFile || item.durable || group.file_systems.count(item.file_system))
    return true;
  // The first real file of this file system in the group: its handle serves the group's sync.
  platform::File file =
      platform::OpenBeneath(item.path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!file.valid()) {
    patch_log(kPatchLogError, kResultOpenFile, "%s:%d,CreateFile, errcode:%d,filename:%s\r\n", "write_item",
              __LINE__, errno, item.path.c_str());
    return false;
  }
  group.file_systems.emplace(item.file_system, std::move(file));
  return true;
}

bool DownloadPipeline::State::WriteUnit(Unit* unit) {
  if (unit->block) {
    if (!unit->file->WriteAt(unit->file_offset, unit->block_out.get(), unit->block_size)) {
      NoteFailedWrite(unit->block_path);
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail, errcode:%d\r\n", "extract_block",
                __LINE__, errno);
      return false;
    }
    if (std::find(group.block_files.begin(), group.block_files.end(), unit->file) == group.block_files.end())
      group.block_files.push_back(unit->file);
    group.bytes += unit->block_size;
    return true;
  }
  for (Stream& s : unit->streams) {
    for (PlannedItem& item : s.items) {
      if (!write_item(item, s.out.get() + item.data_at)) return false;
      if (item.store != Store::kNothing) group.bytes += item.size;
    }
  }
  return true;
}

// Makes the group's real files durable, with the folder entries that name them: one sync of
// each file system they are on.
bool DownloadPipeline::State::SyncRealFiles() {
  bool ok = true;
  for (auto& [id, file] : group.file_systems) {
    (void)id;
    if (ok && !file.SyncFileSystem()) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n", "write_item",
                __LINE__, errno);
      ok = false;
    }
    ok = file.Close() && ok;
  }
  group.file_systems.clear();
  return ok;
}

// Makes the open group durable and hands it to the session thread.
bool DownloadPipeline::State::Commit() {
  bool ok = true;
  if (group.data_file) {
    std::lock_guard<std::recursive_mutex> guard(client->mapdata_lock);
    if (!client->mapdata.Sync()) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n",
                "extract_item", __LINE__, errno);
      ok = false;
    }
  }
  ok = SyncRealFiles() && ok;
  for (const auto& file : group.block_files) {
    if (ok && !file->Sync()) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n",
                "extract_block", __LINE__, errno);
      ok = false;
    }
  }
  std::vector<std::unique_ptr<Unit>> units = std::move(group.units);
  group = Group{};
  if (units.empty()) return ok;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (ok)
      for (auto& unit : units) durable.push_back(std::move(unit));
    else
      Fail(units.front().get());
  }
  progress.notify_all();
  return ok;
}

void DownloadPipeline::State::WriterLoop() {
  for (;;) {
    std::unique_ptr<Unit> unit;
    bool end = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      auto ready = [&] {
        return (!pending.empty() && pending.front()->decoded) || stopping || failed ||
               (finishing && pending.empty());
      };
      if (group.units.empty()) {
        written.wait(lock, ready);
      } else if (!written.wait_until(lock, group.opened + kGroupAge, ready)) {
        lock.unlock();
        Commit();
        continue;
      }
      if (!pending.empty() && pending.front()->decoded && !stopping && !failed) {
        unit = std::move(pending.front());
        pending.pop_front();
      } else {
        end = true;
      }
    }
    if (end) break;
    ForgetWriteFailure();
    const bool ok = !unit->failed && WriteUnit(unit.get());
    if (!ok && unit->write_failure.path.empty()) unit->write_failure = platform::LastWriteFailure();
    {
      std::lock_guard<std::mutex> lock(mutex);
      in_flight -= unit->decoded_size;
    }
    progress.notify_all();
    for (Stream& s : unit->streams) s.out.reset();
    unit->block_out.reset();
    if (!ok) {
      // What was written before it still becomes durable and is marked.
      Commit();
      std::lock_guard<std::mutex> lock(mutex);
      Fail(unit.get());
      break;
    }
    if (group.units.empty()) group.opened = std::chrono::steady_clock::now();
    group.units.push_back(std::move(unit));
    if (group.bytes >= kGroupBytes) Commit();
  }
  Commit();
  {
    std::lock_guard<std::mutex> lock(mutex);
    writer_done = true;
  }
  work.notify_all();
  progress.notify_all();
}

}  // namespace brimvale::patch
