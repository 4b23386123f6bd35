// Stream machinery of the patch engine: readers over a bounded range of a source, the chunk
// writer that takes decoded bytes, a plain copy, and the raw LZMA decode loop.
// No shared state: each reader, writer and decoder belongs to the thread that uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

extern "C" {
#include "LzmaDec.h"
}

namespace brimvale::patch {

// A reader's first member is its read function. read(reader, buffer or null, size in/out):
// delivers at most *size bytes and sets *size to what it delivered (0 at the end); a null
// buffer only skips. Returns 0 on success, another value on failure.
struct Reader {
  using ReadFn = int (*)(Reader* reader, void* buffer, size_t* size);
  ReadFn read = nullptr;
};

// File reader: delivers the range [position, end) from `memory` when set, otherwise from the
// file at its current position; with neither it only advances. Does not own either.
struct FileReader : Reader {
  uint64_t position = 0;
  uint64_t end = 0;
  const uint8_t* memory = nullptr;
  platform::File* file = nullptr;
};

// The file reader's read function: 31 when the file cannot be read completely.
int _read(Reader* reader, void* buffer, size_t* size);

// A file reader over [0, length) of memory, or of the file from its current position.
FileReader make_file_reader(const uint8_t* memory, platform::File* file, uint64_t length);

// A writer's first member is its write function: returns the bytes taken (n, or 0 on failure).
struct Writer {
  using WriteFn = size_t (*)(Writer* writer, const void* data, size_t n);
  WriteFn write = nullptr;
};

struct Chunk {
  uint8_t* data = nullptr;
  size_t length = 0;  // 0 marks a free slot
};

inline constexpr size_t kChunkSlots = 1024;
inline constexpr size_t kMaxChunks = kChunkSlots - 1;

// Chunk writer. With a file it writes straight through (write, then flush); without one it
// keeps each piece in its own heap chunk, at most kMaxChunks of them. Owns its chunks: the
// destructor frees them, as free_chunks does.
struct BufOutput : Writer {
  platform::File* file = nullptr;  // not owned; null = keep chunks in memory
  Chunk* chunks = nullptr;         // kChunkSlots slots; filled slots form a prefix
  uint64_t total = 0;

  BufOutput() = default;
  ~BufOutput();
  BufOutput(const BufOutput&) = delete;
  BufOutput& operator=(const BufOutput&) = delete;
};

// Prepares an empty chunk writer without a file (set `file` afterwards to write through).
// 0, or -1 when the slot list cannot be allocated.
[[nodiscard]] int open_buf_output(BufOutput* writer);
// Copies all chunks, in order, to destination (writer->total bytes).
void gather_chunks(const BufOutput* writer, uint8_t* destination);
// Frees every chunk and the slot list; the writer may be opened again.
void free_chunks(BufOutput* writer);

// Moves everything the reader delivers to the writer. 0 or -1.
[[nodiscard]] int copy(Reader* reader, Writer* writer);

// The decode loop: 0, an LZMA SDK result code, the reader's failure value, 9 when the writer
// refuses output, 1 when the stream ends (or stalls) before output_size bytes, -1 when its
// buffers cannot be allocated. The decoder must be allocated with the fixed properties.
[[nodiscard]] int Decode2(CLzmaDec* decoder, Writer* writer, Reader* reader, uint64_t output_size);

// The smallest window the decoder takes.
inline constexpr uint32_t kMinDictionary = 1u << 12;
// The window a stream of output_size bytes needs: its output, within the fixed window.
uint32_t dictionary_for(uint64_t output_size);

// One raw LZMA stream with the fixed properties, expected to decode to output_size bytes.
// 0 on success, nonzero otherwise.
[[nodiscard]] int decode_stream(Reader* reader, Writer* writer, uint64_t output_size);

}  // namespace brimvale::patch
