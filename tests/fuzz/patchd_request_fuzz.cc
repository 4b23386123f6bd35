// The patch server's request parser. Input: the served sizes (directory file, pack,
// packblock, release manifest and its signature, 4 bytes each, 0xFFFFFFFF for a release file
// the folder lacks) and the reply cap (4 bytes), then requests as a client sends them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "patch/format.h"
#include "tools/patchd/patch_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale::tools;
  using brimvale::patch::Load32;
  constexpr size_t kHeader = 24;
  if (size < kHeader) return 0;
  ServedSizes sizes{Load32(data), Load32(data + 4), Load32(data + 8)};
  sizes.release[0] = Load32(data + 12);
  sizes.release[1] = Load32(data + 16);
  const uint64_t max_reply = Load32(data + 20);
  std::span<const uint8_t> stream(data + kHeader, size - kHeader);
  ReplyPlan plan;
  std::string reason;
  while (stream.size() >= kRequestSize) {
    const Request request = parse_request(stream.first<kRequestSize>());
    stream = stream.subspan(kRequestSize);
    const long long list = range_list_size(request);
    if (list < 0 || static_cast<size_t>(list) > stream.size()) return 0;  // the server closes here
    std::span<const uint8_t> ranges = stream.first(static_cast<size_t>(list));
    stream = stream.subspan(static_cast<size_t>(list));
    reason.clear();
    if (!plan_reply(request, ranges, sizes, max_reply, &plan, &reason)) {
      if (reason.empty()) __builtin_trap();
      return 0;
    }
    // Every piece lies inside its file and the announced length is what the pieces send.
    uint64_t total = 0;
    for (const ReplyPiece& piece : plan.pieces) {
      switch (piece.kind) {
        case ReplyPiece::kDirFile: total += 4 + sizes.dir; break;
        case ReplyPiece::kVersion:
        case ReplyPiece::kLoadLevel: total += 4; break;
        case ReplyPiece::kPack:
        case ReplyPiece::kPackblock: {
          const uint64_t file = piece.kind == ReplyPiece::kPack ? sizes.pack : sizes.packblock;
          if (piece.offset > file || piece.length > file - piece.offset) __builtin_trap();
          total += piece.length;
          break;
        }
        case ReplyPiece::kRelease:
          if (piece.offset != kNoReleaseFile &&
              (piece.offset > 1 || sizes.release[piece.offset] != piece.length)) {
            __builtin_trap();
          }
          total += 4 + (piece.offset == kNoReleaseFile ? 0 : piece.length);
          break;
      }
    }
    if (total != plan.length) __builtin_trap();
    if (request.command == CMD_READ_RANGES && plan.length > max_reply) __builtin_trap();
  }
  return 0;
}
