// The patch protocol's wire: command numbers and the sizes of requests and replies, for the
// engine's client and the patch server alike.
//
// Every request is a 12-byte header of three little-endian words (command, first argument,
// second argument), followed by a body only for CMD_READ_RANGES. Replies have no header: the
// request tells their length. Every number on the wire is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brimvale::patch {
inline namespace wire {

// Commands, with their arguments and replies.
inline constexpr uint32_t CMD_GET_DIR = 0;      // 1, 0xFFFFFFFF -> length word, directory file
inline constexpr uint32_t CMD_HELLO = 1;        // 0, 0 -> version word
inline constexpr uint32_t CMD_READ_PACK = 2;    // length, offset -> length bytes of the pack
inline constexpr uint32_t CMD_READ_RANGES = 3;  // count, 0; count (offset, length) pairs -> the ranges' bytes
inline constexpr uint32_t CMD_KEEPALIVE = 5;    // 0, 0 -> nothing
inline constexpr uint32_t CMD_READ_PACKBLOCK = 6;  // length, offset -> length bytes of the packblock
inline constexpr uint32_t CMD_LOAD_QUERY = 7;      // 0, 0 -> load-level word
// The signed release's files: first argument which file, reply a length word and the bytes,
// or the length kReleaseNone when the folder has none (the connection stays open).
inline constexpr uint32_t CMD_GET_RELEASE = 8;

inline constexpr size_t kRequestHeaderSize = 12;
inline constexpr size_t kRangePairSize = 8;        // one (offset, length) pair of CMD_READ_RANGES
inline constexpr uint32_t kMaxBatchRanges = 1024;  // pairs in one CMD_READ_RANGES request
inline constexpr size_t kReplyWordSize = 4;        // a version, a load level or a length

// CMD_GET_RELEASE's first argument, and its reply for a file the folder does not have.
inline constexpr uint32_t kReleaseWhichManifest = 0;
inline constexpr uint32_t kReleaseWhichSignature = 1;
inline constexpr uint32_t kReleaseNone = 0xFFFFFFFFu;

}  // namespace wire
}  // namespace brimvale::patch
