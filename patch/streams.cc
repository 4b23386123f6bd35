#include "patch/streams.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/patch_log.h"
#include "patch/format.h"
#include "patch/session_params.h"

namespace brimvale::patch {
namespace {

// Size of both decode buffers. Each write to memory takes one chunk, so 1023 chunks hold at most
// 255.75 MiB of decoded output.
constexpr size_t kDecodeStep = 256u << 10;
constexpr size_t kCopyStep = 1024000;

void* SdkAlloc(void*, size_t size) { return std::malloc(size); }
void SdkFree(void*, void* address) { std::free(address); }

// Returns null instead of throwing, and leaves the bytes uninitialised.
std::unique_ptr<uint8_t[]> Allocate(size_t size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

size_t WriteBuf(Writer* base, const void* data, size_t n) {
  auto* writer = static_cast<BufOutput*>(base);
  if (n == 0) return 0;
  if (writer->file) {
    if (!writer->file->Write(data, n)) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail, errcode:%d\r\n", __func__, __LINE__,
                errno);
      return 0;
    }
    // The flush's own failure surfaces at the caller's flush of the same file.
    (void)writer->file->Sync();
    writer->total += n;
    return n;
  }
  if (!writer->chunks) return 0;
  size_t slot = 0;
  while (slot < kMaxChunks && writer->chunks[slot].length != 0) ++slot;
  if (slot == kMaxChunks) {
    // More than the formats ever need: refuse rather than grow without bound.
    patch_log(kPatchLogError, kResultNoMemory, "%s:%d,too many chunks, errcode:%d\r\n", __func__, __LINE__,
              0);
    return 0;
  }
  auto* piece = static_cast<uint8_t*>(std::malloc(n));
  if (!piece) {
    patch_log(kPatchLogError, kResultNoMemory, "%s:%d,mem_malloc fail, errcode:%d\r\n", __func__, __LINE__,
              errno);
    return 0;
  }
  std::memcpy(piece, data, n);
  writer->chunks[slot].data = piece;
  writer->chunks[slot].length = n;
  writer->total += n;
  return n;
}

}  // namespace

int _read(Reader* base, void* buffer, size_t* size) {
  auto* reader = static_cast<FileReader*>(base);
  uint64_t left = reader->end > reader->position ? reader->end - reader->position : 0;
  size_t n = *size < left ? *size : static_cast<size_t>(left);
  if (n > 0 && buffer) {
    if (reader->memory) {
      std::memcpy(buffer, reader->memory + reader->position, n);
    } else if (reader->file) {
      long long got = reader->file->Read(buffer, n);
      if (got != static_cast<long long>(n)) {
        if (got >= 0) errno = EIO;  // the file ended inside the range
        patch_log(kPatchLogError, kResultReadFile, "%s:%d,ReadFile, errcode:%d\r\n", __func__, __LINE__,
                  errno);
        *size = 0;
        return kResultReadFile;
      }
    }
  } else if (n > 0 && !reader->memory && reader->file) {
    // A skip must move the file too, or the next read starts in the wrong place.
    if (!reader->file->Seek(static_cast<int64_t>(n), platform::Whence::kCurrent)) {
      patch_log(kPatchLogError, kResultReadFile, "%s:%d,ReadFile, errcode:%d\r\n", __func__, __LINE__, errno);
      *size = 0;
      return kResultReadFile;
    }
  }
  reader->position += n;
  *size = n;
  return 0;
}

// position counts from 0 wherever the file stands: a file at offset 4096 with length 100 covers
// offsets 4096 to 4195. The memory or file must outlive the reader.
FileReader make_file_reader(const uint8_t* memory, platform::File* file, uint64_t length) {
  FileReader reader;
  reader.read = _read;
  reader.position = 0;
  reader.end = length;
  reader.memory = memory;
  reader.file = file;
  return reader;
}

BufOutput::~BufOutput() { free_chunks(this); }

int open_buf_output(BufOutput* writer) {
  // Releases the chunks of an earlier use, so reopening does not leak them.
  free_chunks(writer);
  writer->write = WriteBuf;
  writer->file = nullptr;
  writer->total = 0;
  // Each slot starts with length 0 and null data, which WriteBuf and free_chunks rely on.
  writer->chunks = new (std::nothrow) Chunk[kChunkSlots]();
  if (!writer->chunks) {
    patch_log(kPatchLogError, kResultNoMemory, "%s:%d,mem_malloc, errcode:%d\r\n", __func__, __LINE__, errno);
    return -1;
  }
  return 0;
}

// The destination needs room for all chunk bytes, and nothing is freed. WriteBuf leaves the last
// slot empty, so the walk meets a free slot even when the list is full.
void gather_chunks(const BufOutput* writer, uint8_t* destination) {
  if (!writer->chunks) return;
  for (size_t i = 0; i < kChunkSlots && writer->chunks[i].length != 0; ++i) {
    std::memcpy(destination, writer->chunks[i].data, writer->chunks[i].length);
    destination += writer->chunks[i].length;
  }
}

// Unused slots hold null, which free accepts. Clearing chunks makes a second call, or the
// destructor after it, do nothing.
void free_chunks(BufOutput* writer) {
  if (!writer->chunks) return;
  for (size_t i = 0; i < kChunkSlots; ++i) std::free(writer->chunks[i].data);
  delete[] writer->chunks;
  writer->chunks = nullptr;
  writer->total = 0;
}

int copy(Reader* reader, Writer* writer) {
  std::unique_ptr<uint8_t[]> buffer = Allocate(kCopyStep);
  if (!buffer) {
    patch_log(kPatchLogError, kResultNoMemory, "%s:%d,mem_malloc, errcode:%d\r\n", __func__, __LINE__, errno);
    std::printf("Error,%s:%d,mem_malloc fail\r\n", __func__, __LINE__);
    return -1;
  }
  for (;;) {
    // Set again each round because the reader overwrites it: 2,500,000 bytes move as 1,024,000,
    // 1,024,000 and 452,000, and the next read delivers 0.
    size_t n = kCopyStep;
    // Any failure of the reader fails the copy (the file reader's failure is 31, not -1).
    if (reader->read(reader, buffer.get(), &n) != 0) return -1;
    if (n == 0) return 0;
    if (writer->write(writer, buffer.get(), n) != n) return -1;
  }
}

int Decode2(CLzmaDec* decoder, Writer* writer, Reader* reader, uint64_t output_size) {
  std::unique_ptr<uint8_t[]> in = Allocate(kDecodeStep);
  const size_t out_step = output_size < kDecodeStep ? static_cast<size_t>(output_size) + 1 : kDecodeStep;
  std::unique_ptr<uint8_t[]> out = Allocate(out_step);
  if (!in || !out) {
    patch_log(kPatchLogError, kResultNoMemory, "%s:%d,mem_malloc fail, errcode:%d\r\n", __func__, __LINE__,
              errno);
    return -1;
  }
  LzmaDec_Init(decoder);
  uint64_t remaining = output_size;
  size_t in_pos = 0, in_size = 0;
  for (;;) {
    if (in_pos == in_size) {
      in_pos = 0;
      in_size = kDecodeStep;
      int rc = reader->read(reader, in.get(), &in_size);
      if (rc != 0) return rc;
    }
    SizeT out_processed = remaining < out_step ? static_cast<SizeT>(remaining) : out_step;
    SizeT in_processed = in_size - in_pos;
    // The step that can complete the output checks that the stream ends there too, so content
    // longer than its announced size fails even when that size is a whole number of steps.
    ELzmaFinishMode mode = remaining <= out_step ? LZMA_FINISH_END : LZMA_FINISH_ANY;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    SRes res = LzmaDec_DecodeToBuf(decoder, out.get(), &out_processed, in.get() + in_pos, &in_processed, mode,
                                   &status);
    in_pos += in_processed;
    remaining -= out_processed;
    if (out_processed > 0 && writer->write(writer, out.get(), out_processed) != out_processed) {
      return SZ_ERROR_WRITE;
    }
    if (res != SZ_OK) {
      patch_log(kPatchLogError, kResultDecode, "%s:%d,LzmaDec_DecodeToBuf,errcode:%d\r\n", __func__, __LINE__,
                errno);
      return res;
    }
    if (remaining == 0) return SZ_OK;
    // No progress with output still owed: the stream ended short, end mark or not.
    if (in_processed == 0 && out_processed == 0) return SZ_ERROR_DATA;
  }
}

uint32_t dictionary_for(uint64_t output_size) {
  // A match never reaches back past the start of the output, so a window as long as the
  // output decodes every valid stream; the fixed window is only the bound.
  if (output_size < kMinDictionary) return kMinDictionary;
  return output_size < kLzmaDictionary ? static_cast<uint32_t>(output_size) : kLzmaDictionary;
}

int decode_stream(Reader* reader, Writer* writer, uint64_t output_size) {
  Byte props[LZMA_PROPS_SIZE] = {kLzmaPropsByte};
  Store32(props + 1, dictionary_for(output_size));
  ISzAlloc alloc = {SdkAlloc, SdkFree};
  CLzmaDec decoder;
  LzmaDec_Construct(&decoder);
  SRes res = LzmaDec_Allocate(&decoder, props, LZMA_PROPS_SIZE, &alloc);
  if (res != SZ_OK) return res;
  int rc = Decode2(&decoder, writer, reader, output_size);
  LzmaDec_Free(&decoder, &alloc);
  return rc == 0 ? 0 : -1;
}

}  // namespace brimvale::patch
