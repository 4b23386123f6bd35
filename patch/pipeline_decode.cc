// The download pipeline's decode workers: they undo the units' compression side by side, check
// the content and write the units' real files (pipeline_internal.h).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "core/patch_log.h"
#include "patch/extract.h"
#include "patch/format.h"
#include "patch/pipeline_internal.h"
#include "patch/repository.h"

extern "C" {
#include "LzmaDec.h"
}

namespace brimvale::patch {
namespace pipeline_detail {

void ForgetWriteFailure() {
  const int error = errno;
  platform::NoteWriteFailure("", 0);
  errno = error;
}

bool DecodeInPieces(
    const uint8_t* in, size_t in_size, uint8_t* window, size_t window_size, uint64_t out_size,
    const std::function<bool(const uint8_t* piece, size_t size, uint64_t done, size_t used)>& put) {
  if (out_size == 0) return true;
  if (window_size == 0) return false;
  Byte props[LZMA_PROPS_SIZE] = {kLzmaPropsByte};
  Store32(props + 1, kLzmaDictionary);
  static ISzAlloc alloc = {[](void*, size_t size) { return std::malloc(size); },
                           [](void*, void* address) { std::free(address); }};
  CLzmaDec decoder;
  LzmaDec_Construct(&decoder);
  if (LzmaDec_AllocateProbs(&decoder, props, LZMA_PROPS_SIZE, &alloc) != SZ_OK) return false;
  decoder.dic = window;
  decoder.dicBufSize = static_cast<SizeT>(window_size);
  LzmaDec_Init(&decoder);
  size_t in_pos = 0;
  uint64_t done = 0;
  bool handed_on = true;
  SRes res = SZ_OK;
  for (;;) {
    // The window is a ring: once its end is handed on, its start is decoded over.
    if (decoder.dicPos == window_size) decoder.dicPos = 0;
    const uint64_t left = out_size - done;
    const SizeT room = std::min<SizeT>(kDecodeStep, window_size - decoder.dicPos);
    // The step that completes the output checks that the stream ends there too.
    const bool last = room >= left;
    const SizeT limit = decoder.dicPos + (last ? static_cast<SizeT>(left) : room);
    SizeT in_length = in_size - in_pos;
    const SizeT before = decoder.dicPos;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    res = LzmaDec_DecodeToDic(&decoder, limit, in + in_pos, &in_length,
                              last ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
    in_pos += in_length;
    const SizeT produced = decoder.dicPos - before;
    done += produced;
    if (produced != 0 && !put(window + before, produced, done, in_pos)) {
      handed_on = false;
      break;
    }
    if (res != SZ_OK || done == out_size) break;
    // No progress with output still owed: the stream ended short.
    if (in_length == 0 && produced == 0) {
      res = SZ_ERROR_DATA;
      break;
    }
  }
  LzmaDec_FreeProbs(&decoder, &alloc);
  if (!handed_on) return false;
  const bool ok = res == SZ_OK && done == out_size;
  if (!ok)
    patch_log(kPatchLogError, kResultDecode, "%s:%d,LzmaDec_DecodeToBuf,errcode:%d\r\n", "Decode2", __LINE__,
              res);
  return ok;
}

bool DecodeInto(const uint8_t* in, size_t in_size, uint8_t* out, uint64_t out_size,
                std::atomic<uint32_t>* counter, uint32_t credit) {
  if (out_size > SIZE_MAX) return false;
  uint32_t credited = 0;
  return DecodeInPieces(in, in_size, out, static_cast<size_t>(out_size), out_size,
                        [&](const uint8_t*, size_t, uint64_t done, size_t) {
                          if (counter) {
                            const uint32_t due = static_cast<uint32_t>(uint64_t{credit} * done / out_size);
                            *counter += due - credited;
                            credited = due;
                          }
                          return true;
                        });
}

}  // namespace pipeline_detail

void DownloadPipeline::State::Decode(Unit* unit) {
  const uint8_t* packed = unit->packed.get();
  if (unit->block) {
    if (!unit->block_out.allocate(unit->block_size)) {
      patch_log(kPatchLogError, kResultNoMemory, "%s:%d,mem_malloc, errcode:%d\r\n", "extract_block",
                __LINE__, ENOMEM);
      unit->failed = true;
      return;
    }
    if (!DecodeInto(packed, unit->packed_size, unit->block_out.get(), unit->block_size,
                    &client->bytes_fetched, unit->packed_size)) {
      if (checks.undecodable_block)
        checks.undecodable_block(client, unit->block_path.c_str(), unit->run_index);
      unit->failed = true;
    } else if (checks.block &&
               checks.block(client, unit->block_path.c_str(), unit->run_index, unit->block_index,
                            unit->block_out.get(), unit->block_size) != 0) {
      unit->failed = true;
    }
    return;
  }
  for (Stream& s : unit->streams) {
    if (s.in_pieces) {
      if (!WriteInPieces(unit, s)) {
        unit->failed = true;
        return;
      }
      continue;
    }
    if (!s.out.allocate(s.out_size)) {
      patch_log(kPatchLogError, kResultNoMemory, "%s:%d,mem_malloc, errcode:%d\r\n", "extract_item", __LINE__,
                ENOMEM);
      unit->failed = true;
      return;
    }
    const uint8_t* in = packed + s.in_at;
    if (s.raw) {
      const uint64_t have = s.prefix_only ? std::min<uint64_t>(s.in_length, s.out_size) : s.in_length;
      if (have != s.out_size) {
        patch_log(kPatchLogError, kResultDecode, "%s:%d,size mismatch, errcode:%d,size:%u,got:%llu\r\n",
                  "extract_item", __LINE__, 0, static_cast<unsigned>(s.out_size),
                  static_cast<unsigned long long>(have));
        Undecodable(s.items.front().offset);
        unit->failed = true;
        return;
      }
      std::memcpy(s.out.get(), in, s.out_size);
    } else if (!DecodeInto(in, s.in_length, s.out.get(), s.out_size)) {
      Undecodable(s.items.front().offset);
      unit->failed = true;
      return;
    }
    for (PlannedItem& item : s.items) {
      if (item.store == Store::kNothing) continue;
      uint8_t* data = s.out.get() + item.data_at;
      if (checks.item && checks.item(client, item.offset, data, item.size) != 0) {
        unit->failed = true;
        return;
      }
      if (item.store == Store::kDataFile && scramble) scramble_bytes(data, item.size);
    }
  }
  for (Stream& s : unit->streams)
    for (PlannedItem& item : s.items)
      if (item.store == Store::kRealFile && !WriteRealFile(item, s.out.get() + item.data_at)) {
        unit->failed = true;
        return;
      }
}

// An item alone decoded through a window and written at its place in the data file as it
// decodes, so that its output is never held whole; the writer only makes it durable with its
// group. One placed past what the data file can address is left to write_item, which fails it.
bool DownloadPipeline::State::WriteInPieces(Unit* unit, Stream& s) {
  PlannedItem& item = s.items.front();
  if (item.location > kMaxDataFileOffset) return true;
  Buffer copy;
  if (!s.out.allocate(kPiecesWindow) || (scramble && !copy.allocate(kDecodeStep))) {
    patch_log(kPatchLogError, kResultNoMemory, "%s:%d,mem_malloc, errcode:%d\r\n", "extract_item", __LINE__,
              ENOMEM);
    return false;
  }
  bool write_failed = false;
  const bool alone = unit->streams.size() == 1;
  const bool ok = DecodeInPieces(
      unit->packed.get() + s.in_at, s.in_length, s.out.get(), kPiecesWindow, s.out_size,
      [&](const uint8_t* piece, size_t size, uint64_t done, size_t used) {
        // The packed bytes it has used up go back as it decodes, so that one more unit fits.
        if (alone && s.in_at + used - unit->packed_discarded >= kDiscardStep) {
          const size_t handed_back = unit->packed.DiscardStart(s.in_at + used);
          {
            std::lock_guard<std::mutex> lock(mutex);
            unit->packed_discarded += handed_back;
            in_flight -= handed_back;
          }
          progress.notify_all();
        }
        // The window is the decoder's dictionary: what is scrambled is a copy.
        if (scramble) {
          std::memcpy(copy.get(), piece, size);
          scramble_bytes(copy.get(), size);
          piece = copy.get();
        }
        if (client->mapdata.WriteAt(item.location + done - size, piece, size)) return true;
        NoteFailedWrite(kDataFileName);
        patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n",
                  "write_item", __LINE__, errno, item.path.c_str());
        write_failed = true;
        return false;
      });
  s.out.reset();
  if (!ok && !write_failed) Undecodable(item.offset);
  item.written = ok;
  return ok;
}

void DownloadPipeline::State::WorkerLoop() {
  for (;;) {
    Unit* unit = nullptr;
    bool skip = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      work.wait(lock, [&] { return !to_decode.empty() || stopping || writer_done; });
      if (to_decode.empty()) return;
      unit = to_decode.front();
      to_decode.pop_front();
      skip = stopping || failed || unit->failed;
    }
    if (skip) {
      unit->failed = true;
    } else {
      ForgetWriteFailure();
      Decode(unit);
      if (unit->failed) unit->write_failure = platform::LastWriteFailure();
    }
    // Given back before the unit is published as decoded: from then on the writer and the
    // session thread may finish with it and free it.
    unit->packed.reset();
    {
      std::lock_guard<std::mutex> lock(mutex);
      unit->decoded = true;
      // What a unit decoded in pieces held is free once it is decoded.
      uint64_t freed = 0;
      for (const Stream& s : unit->streams)
        if (s.in_pieces) freed += kPiecesHeld;
      unit->decoded_size -= freed;
      in_flight -= unit->packed_size - unit->packed_discarded + freed;
    }
    written.notify_one();
    progress.notify_all();
  }
}

}  // namespace brimvale::patch
