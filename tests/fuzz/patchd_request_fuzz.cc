// The patch server's request parser. Input: the served sizes (directory file, pack and
// packblock, 4 bytes each) and the reply cap (4 bytes), then requests as a client sends them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "patch/format.h"
#include "tools/patchd/patch_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale::tools;
  using brimvale::patch::Load32;
  if (size < 16) return 0;
  const ServedSizes sizes{Load32(data), Load32(data + 4), Load32(data + 8)};
  const uint64_t max_reply = Load32(data + 12);
  std::span<const uint8_t> stream(data + 16, size - 16);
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
      }
    }
    if (total != plan.length) __builtin_trap();
    if (request.command == CMD_READ_RANGES && plan.length > max_reply) __builtin_trap();
  }
  return 0;
}
