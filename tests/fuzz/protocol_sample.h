// The repository and the session of the protocol fuzz target, shared with the seed maker: a
// directory file fetch, a group blob, a batch of two small items and a block file, each read
// through the engine's client from one socket.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "patch/engine_state.h"
#include "patch/extract.h"
#include "patch/pipeline.h"
#include "patch/format.h"
#include "patch/hosts.h"
#include "patch/protocol.h"
#include "patch/repo_builder.h"
#include "patch/repository.h"
#include "platform/socket.h"

namespace brimvale::fuzz {

struct ProtocolSample {
  std::vector<uint8_t> image, map, pack, packblock;
  uint32_t group = 0, raw = 0, packed = 0, block_file = 0;
};

inline std::vector<uint8_t> SampleText(size_t size, char seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i % 23);
  return v;
}

inline ProtocolSample BuildProtocolSample() {
  using namespace patch;
  using namespace patch::item_node;
  using testing::RepoBuilder;
  ProtocolSample s;
  RepoBuilder b;
  b.header().version = 0x06020007;
  auto add_packed = [&s](const std::vector<uint8_t>& bytes) {
    uint32_t at = static_cast<uint32_t>(s.pack.size());
    s.pack.insert(s.pack.end(), bytes.begin(), bytes.end());
    return at;
  };
  const uint32_t data = b.AddDir(kNone, "data");
  // A group: head and two members in one LZMA payload behind the 8-byte blob header.
  const std::vector<uint8_t> head = SampleText(300, 'h'), first = SampleText(200, 'm'),
                             second = SampleText(100, 'n');
  s.group =
      b.AddItem(data, "head", {.code = 12, .state = MY_STATE_LIST_FIRST | MY_FLAG_REQUIRED, .size = 300});
  const uint32_t m1 =
      b.AddItem(data, "m1", {.code = 12, .state = MY_STATE_LIST_MEMBER, .size = 200, .location = s.group});
  const uint32_t m2 =
      b.AddItem(data, "m2", {.code = 12, .state = MY_STATE_LIST_MEMBER, .size = 100, .location = s.group});
  Store32(b.node(m1) + kPacked, m2);
  Store32(b.node(m2) + kPacked, kNone);
  std::vector<uint8_t> payload = head;
  payload.insert(payload.end(), first.begin(), first.end());
  payload.insert(payload.end(), second.begin(), second.end());
  std::vector<uint8_t> blob(8);
  Store32(blob.data(), static_cast<uint32_t>(payload.size()));
  Store32(blob.data() + 4, m1);
  std::vector<uint8_t> body = RepoBuilder::Encode(payload.data(), payload.size());
  blob.insert(blob.end(), body.begin(), body.end());
  Store32(b.node(s.group) + kLocation, add_packed(blob));
  Store32(b.node(s.group) + kPacked, static_cast<uint32_t>(blob.size()));
  // Two small items for one batch: plain bytes and LZMA.
  const std::vector<uint8_t> plain = SampleText(120, 'p'), text = SampleText(400, 't');
  s.raw = b.AddItem(data, "plain", {.code = 2, .size = 120, .location = add_packed(plain), .packed = 120});
  std::vector<uint8_t> encoded = RepoBuilder::Encode(text.data(), text.size());
  s.packed = b.AddItem(data, "notes",
                       {.code = 12,
                        .size = 400,
                        .location = add_packed(encoded),
                        .packed = static_cast<uint32_t>(encoded.size())});
  // A block file of two blocks from the packblock.
  uint32_t first_block = 0;
  for (uint32_t i = 0; i < 2; ++i) {
    std::vector<uint8_t> content = SampleText(1000, static_cast<char>('A' + i));
    std::vector<uint8_t> packed = RepoBuilder::Encode(content.data(), content.size());
    uint32_t index = b.AddBlock({.file_offset = i * 1000,
                                 .size = 1000,
                                 .pack_offset = static_cast<uint32_t>(s.packblock.size()),
                                 .packed = static_cast<uint32_t>(packed.size())});
    if (i == 0) first_block = index;
    s.packblock.insert(s.packblock.end(), packed.begin(), packed.end());
  }
  b.AddBlockEnd();
  s.block_file = b.AddItem(
      kNone, "video",
      {.code = 38, .state = MY_STATE_BLOCKS | MY_FLAG_REQUIRED, .size = 2000, .location = first_block});
  s.image = b.Build();
  s.map = b.MapImage();
  return s;
}

// Runs the session in the current directory on the client's socket (closed after).
// Reconnects go to two loopback addresses that refuse at once.
inline void RunProtocolSession(const ProtocolSample& s, platform::Socket socket, uint16_t refusing_port) {
  using namespace patch;
  reset_engine_state();
  HostTable hosts;
  hosts.count = 2;
  hosts.entries[0] = {"127.0.0.1", refusing_port, 0, 1};
  hosts.entries[1] = {"127.0.0.1", refusing_port, 0, 1};
  set_host_table(hosts);
  set_network_enabled(true);

  PatchClient client;
  if (client_open_image(&client, s.image.data(), s.image.size()) != 0) __builtin_trap();
  testing::RepoBuilder::WriteFile("main.map", s.map);
  client.map = SysCreateFileA("main.map", platform::Access::kReadWrite, platform::Disposition::kOpenExisting);
  client.mapdata =
      SysCreateFileA("main.mapdata", platform::Access::kReadWrite, platform::Disposition::kCreateAlways);
  client.socket = std::move(socket);

  bool ok = client_get_main(&client, "fetched") == 0;
  {
    // The session's fetching: one decode thread, so that a run repeats.
    set_decode_threads(1);
    DownloadPipeline pipeline(&client);
    ActivePipeline active(&pipeline);
    client.bytes_fetched = 0;
    ok = queue_item(&client, s.group) == 0 && ok;
    ok = queue_item(&client, s.raw) == 0 && ok;
    ok = queue_item(&client, s.packed) == 0 && ok;
    ok = queue_item(&client, kNone) == 0 && ok;
    ok = extract_block_file(&client, "video.video", s.block_file) == 0 && ok;
    ok = pipeline.Finish() == 0 && ok;
  }
  (void)ok;
  client_disconnect(&client);
  client_close(&client);
  reset_engine_state();
}

}  // namespace brimvale::fuzz
