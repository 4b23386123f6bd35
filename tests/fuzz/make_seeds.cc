// Writes seed inputs for the fuzz targets, made by our own writers where there is one:
//   fuzz_seeds CORPUS_ROOT   (one folder per target below it, created when missing)
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/protocol_sample.h"
#include "fuzz/seeds.h"
#include "launch/client_settings.h"
#include "patch/engine_state.h"
#include "patch/format.h"
#include "patch/progress.h"
#include "patch/release_manifest.h"
#include "patch/repo_builder.h"
#include "patch/repository.h"
#include "platform/socket.h"
#include "platform/version_record.h"
#include "tools/patchd/patch_server.h"
#include "tools/publish/publisher.h"

using brimvale::patch::kNone;
using brimvale::testing::RepoBuilder;

namespace {

namespace fs = std::filesystem;

// Set once by main before the first writer runs. It may be a relative path, so a writer that
// changes the working directory has to change back before it builds another path from this.
std::string g_root;

// Makes the target's folder on demand, because an output stream does not create missing
// directories, and returns the path without creating the file itself.
std::string Seed(const std::string& target, const std::string& name) {
  fs::create_directories(g_root + "/" + target);
  return g_root + "/" + target + "/" + name;
}

// Binary mode and the string's own length keep "\r\n" and embedded zero bytes as given, which the
// binary seeds depend on. Truncation lets a second run replace the seeds of the first.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Lays the words out back to back, four bytes each, with no count in front: the 39 words of the
// patchd "session" seed become 156 bytes.
void WriteWords(const std::string& path, const std::vector<uint32_t>& words) {
  std::string bytes(words.size() * 4, '\0');
  for (size_t i = 0; i < words.size(); ++i)
    brimvale::patch::Store32(reinterpret_cast<uint8_t*>(&bytes[i * 4]), words[i]);
  WriteText(path, bytes);
}

// A small tree that still has a directory in a directory, a vacant entry, a plain item and an item
// kept in blocks. The names "data" and "sub" matter: Exercise walks "data\sub" by name, so a
// renamed directory would leave that walk with nothing to find in this seed.
RepoBuilder Sample() {
  RepoBuilder b;
  uint32_t data = b.AddDir(kNone, "data");
  b.AddItem(data, "hero", {.code = 2, .size = 10});
  b.AddVacant(data);
  uint32_t sub = b.AddDir(data, "sub");
  b.AddItem(sub, "tool.exe", {.code = 37});
  // The block state is what sends the callback in Exercise on to block_run. Location 0 refers to
  // the first block added, so the AddBlock and AddBlockEnd calls below have to stay the first ones
  // made on this builder.
  b.AddItem(kNone, "big", {.code = 36, .state = brimvale::patch::MY_STATE_BLOCKS, .location = 0});
  b.AddBlock({.size = 100});
  b.AddBlockEnd();
  b.AddLevel({1, 2});
  return b;
}

// Writes the same sample in two shapes: complete directory files as the builder lays them out, and
// for fuzz_dir_tree a looser layout of header, two count bytes, blocks, levels and tree.
void DirectoryFiles() {
  RepoBuilder b = Sample();
  RepoBuilder::WriteFile(Seed("fuzz_dir_file", "sample"), b.Build());
  RepoBuilder::WriteFile(Seed("fuzz_dir_file", "sample-no-end-mark"), b.Build(false));

  std::vector<uint8_t> raw(brimvale::patch::kDirHeaderSize);
  b.header().Serialize(raw.data());
  // Each count gets a single byte, so this layout holds only while the sample has at most 255
  // blocks and 255 levels.
  raw.push_back(static_cast<uint8_t>(b.block_count()));
  // levels() is raw bytes, hence the division to get a number of entries.
  raw.push_back(static_cast<uint8_t>(b.levels().size() / brimvale::patch::kLevelEntrySize));
  raw.insert(raw.end(), b.blocks().begin(), b.blocks().end());
  raw.insert(raw.end(), b.levels().begin(), b.levels().end());
  // Copies only the first tree_size() bytes, not the whole buffer that tree() returns.
  raw.insert(raw.end(), b.tree().begin(), b.tree().begin() + b.tree_size());
  raw[20] = 1;  // level count
  RepoBuilder::WriteFile(Seed("fuzz_dir_tree", "sample"), raw);
}

// The three entries differ on purpose: one with only an address and port, one with every attribute
// well formed, and one with a negative state and a type, "2x", that starts as a number but is not
// one.
void ServerLists() {
  WriteText(Seed("fuzz_server_list", "list.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<servers>\n"
            "  <server ip=\"10.0.0.1\" port=\"8089\"/>\n"
            "  <server ip=\"10.0.0.5\" port=\"81\" zone=\"East\" name=\"Dragon\" ver=\"1.0.5\" alias=\"s1\" "
            "state=\"0\" type=\"0\"/>\n"
            "  <server ip=\"10.0.0.6\" port=\"82\" zone=\"West\" name=\"Tiger\" ver=\"1.0.5\" alias=\"S2\" "
            "state=\"-3\" type=\"2x\"/>\n"
            "</servers>\n");
}

// One file fills in the sections and repeats patch_host, the other is a bare root element that
// leaves everything to the defaults. The game directory is written without a trailing separator,
// while the target traps if a successful load yields a directory that does not end in one.
void LauncherConfigs() {
  WriteText(Seed("fuzz_launcher_config", "full.config"),
            "<?xml version=\"1.0\"?>\n<config>\n"
            "  <remote><protocol>http</protocol><host>update1.test</host><host2>update2.test</host2>"
            "<port>8080</port><account>a</account><password>p</password><timeout>30</timeout></remote>\n"
            "  "
            "<proxy><protocol>socks5</protocol><host>proxy.test</host><port>1080</port><timeout>5</timeout></"
            "proxy>\n"
            "  <game><directory>D:\\Games\\Brimvale</directory><runner>/usr/bin/wine64</runner></game>\n"
            "  <services><notice_host>www.test:8080</notice_host><platform_host>p.test</platform_host>"
            "<platform_domain>p.test</platform_domain><handover_host>h.test</handover_host>"
            "<patch_host>patch1.test:8089</patch_host><patch_host>patch2.test</patch_host>"
            "<update_key>RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3</update_key></services>\n"
            "</config>\n");
  WriteText(Seed("fuzz_launcher_config", "empty.config"), "<config/>");
}

void ClientSettings() {
  // The game's own file as it ships, then edited by the launcher's writer.
  std::string path = Seed("fuzz_client_settings", brimvale::kGameClientSettingsName);
  WriteText(path,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<GameClient>\n"
            "  <system width=\"1024\" height=\"768\" fullscreen=\"False\" vsync=\"1\"/>\n"
            "  <sound volume=\"80\"/>\n</GameClient>\n");
  // Edits the file just written, in place, so the text above must already be there. The seed that
  // remains is the edited version, not the 1024 by 768 original.
  brimvale::WriteGameClientSettings({1920, 1080, true}, path);
}

// The first URL uses a host and a server id, "s1", that the hand-over target has in its own lists,
// so mutation starts from a login that can get past those checks. Changing either here or there
// loses that.
void HandoverUrls() {
  WriteText(
      Seed("fuzz_handover_url", "complete"),
      "http://launcher.brimvale.example/login/done.php?qid=77&server_id=s1&sign=9f8e7d&time=123&isAdult=1");
  // Packs the awkward URL parts into one seed: user info, a bracketed IPv6 host, a port, a
  // fragment and mixed-case keys, which the target expects to see lowered. Its host is not among
  // those the target accepts.
  WriteText(Seed("fuzz_handover_url", "other-host"),
            "https://user@[::1]:8080/x?QID=77&Server_ID=S2&sign=a&time=1&isadult=0#frag");
}

std::string Base64(const unsigned char* data, size_t size) {
  // The length macro counts the terminating zero that sodium writes. For the 42-byte key blob it
  // gives 57, and the resize below leaves the 56 characters of text.
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

// A key and both kinds of signature over kFuzzSignedText, in the format the verifier reads.
void Signatures() {
  // sodium_init returns 1 when the library is already set up, so only a negative result counts as
  // failure. In that case the signature seeds are skipped and the other writers still run.
  if (sodium_init() < 0) return;
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES], secret_key[crypto_sign_SECRETKEYBYTES];
  // The pair is new on every run, so these seeds differ from run to run. Each still verifies,
  // because the public key is written into the seed next to the signatures.
  crypto_sign_keypair(public_key, secret_key);
  const unsigned char key_id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Two tag bytes, the 8-byte key id and the 32-byte public key make 42 bytes. The signature blob
  // below repeats the same id, which ties it to this key.
  std::vector<unsigned char> key_blob = {'E', 'd'};
  key_blob.insert(key_blob.end(), key_id, key_id + 8);
  key_blob.insert(key_blob.end(), public_key, public_key + sizeof public_key);
  const auto* text = reinterpret_cast<const unsigned char*>(brimvale::fuzz::kFuzzSignedText);
  // sizeof counts the literal's terminating zero, which is not part of the signed text. This works
  // only while kFuzzSignedText is an array and not a pointer.
  const size_t text_size = sizeof brimvale::fuzz::kFuzzSignedText - 1;
  for (bool prehashed : {true, false}) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, text, text_size, nullptr, 0);
    unsigned char signature[crypto_sign_BYTES];
    // The prehashed kind signs the 64-byte hash, the pure kind the text itself. The tag in the
    // blob, 'D' or 'd', has to agree with this choice, since it is how a reader tells which of the
    // two was signed.
    crypto_sign_detached(signature, nullptr, prehashed ? hash : text, prehashed ? sizeof hash : text_size,
                         secret_key);
    std::vector<unsigned char> blob = {'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
    blob.insert(blob.end(), key_id, key_id + 8);
    blob.insert(blob.end(), signature, signature + sizeof signature);
    const std::string comment = "timestamp:1700000000\tfile:update.exe";
    // The second signature covers the 64 raw signature bytes followed by the comment text, without
    // the tag, the key id or the "trusted comment: " prefix. Changing either the signature or the
    // comment therefore invalidates it.
    std::vector<unsigned char> signed_comment(signature, signature + sizeof signature);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, signed_comment.data(), signed_comment.size(), secret_key);
    WriteText(Seed("fuzz_signature", prehashed ? "prehashed" : "pure"),
              Base64(key_blob.data(), key_blob.size()) + "\nuntrusted comment: signature from brimvale\n" +
                  Base64(blob.data(), blob.size()) + "\ntrusted comment: " + comment + "\n" +
                  Base64(global, sizeof global) + "\n");
  }
}

// After the six sizes each request is three words, a command and two arguments, and
// CMD_READ_RANGES is followed by as many offset and length pairs as its first argument says. The
// last pair of the session, 106372000 and 32, ends exactly at the pack's size of 106372032.
void PatchdRequests() {
  using namespace brimvale::tools;
  // Sizes of directory file, pack, packblock, release manifest and signature, the reply cap,
  // then a session's requests.
  WriteWords(Seed("fuzz_patchd_request", "session"), {2774,
                                                      106372032,
                                                      1521995,
                                                      18000,
                                                      330,
                                                      64u << 20,
                                                      CMD_HELLO,
                                                      0,
                                                      0,
                                                      CMD_GET_RELEASE,
                                                      0,
                                                      0,
                                                      CMD_GET_RELEASE,
                                                      1,
                                                      0,
                                                      CMD_GET_DIR,
                                                      1,
                                                      0xFFFFFFFF,
                                                      CMD_LOAD_QUERY,
                                                      0,
                                                      0,
                                                      CMD_KEEPALIVE,
                                                      0,
                                                      0,
                                                      CMD_READ_PACK,
                                                      4096,
                                                      100,
                                                      CMD_READ_PACKBLOCK,
                                                      32768,
                                                      65536,
                                                      CMD_READ_RANGES,
                                                      3,
                                                      0,
                                                      0,
                                                      10,
                                                      500,
                                                      4096,
                                                      106372000,
                                                      32});
  // A short request for a huge reply: 1024 ranges that each span the whole pack add up to about
  // 109 billion bytes, against a reply cap of 64 MiB. It also asks for a release file whose size
  // is given as kNoReleaseFile.
  std::vector<uint32_t> amplified = {2774,
                                     106372032,
                                     0,
                                     kNoReleaseFile,
                                     kNoReleaseFile,
                                     64u << 20,
                                     CMD_HELLO,
                                     0,
                                     0,
                                     CMD_GET_RELEASE,
                                     0,
                                     0,
                                     CMD_READ_RANGES,
                                     1024,
                                     0};
  for (int i = 0; i < 1024; ++i) amplified.insert(amplified.end(), {0, 106372032});
  WriteWords(Seed("fuzz_patchd_request", "amplified"), amplified);
}

// The progress file as the engine writes it mid-download.
void ProgressFiles() {
  using namespace brimvale::patch;
  std::string dir = g_root + "/fuzz_progress_file";
  fs::create_directories(dir);
  std::string previous = fs::current_path();
  // The engine's progress file is opened by its bare name, so the work is done inside the corpus
  // folder, and the previous directory is restored at the end.
  if (::chdir(dir.c_str()) != 0) return;
  // The engine keeps its session in shared state. Clearing it first keeps earlier values out of
  // the seed, and the client must be bound before the phase and the progress calls that follow.
  reset_session_state();
  PatchClient client;
  client.bytes_to_fetch = 5000000;
  client.header.version = 0x00030007;
  bind_progress_client(&client);
  set_phase(kPhaseDownloading);
  restore_progress();
  client.bytes_fetched = 1200000;
  (void)get_progress(nullptr);  // advances the estimate as a poll does
  write_download_progess_file();
  // Unbinds the client while it is still alive, because it is a local and the engine would
  // otherwise keep a pointer to it after return.
  bind_progress_client(nullptr);
  std::ifstream in(kProgressFileName, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(kProgressFileName);
  // Three words go ahead of the file's text. The first two repeat the client's bytes_to_fetch and
  // header version, so they agree with the progress text they precede.
  std::string input(12, '\0');
  Store32(reinterpret_cast<uint8_t*>(&input[0]), 5000000);
  Store32(reinterpret_cast<uint8_t*>(&input[4]), 0x00030007);
  Store32(reinterpret_cast<uint8_t*>(&input[8]), 250000);
  // A bare name, since the working directory is already the target's folder. A path from Seed
  // would resolve wrongly here if the root is relative.
  WriteText("written", input + text);
  if (::chdir(previous.c_str()) != 0) return;
}

// A small game published twice, so the manifest has items, a block file and extract globs.
void PublishManifests() {
  std::string work = g_root + "/.publish";
  // Leftovers of an interrupted run would otherwise end up in the published build.
  fs::remove_all(work);
  fs::create_directories(work + "/src/data");
  for (int i = 0; i < 5; ++i)
    WriteText(work + "/src/data/f" + std::to_string(i) + ".txt", std::string(200 + i, 'a' + i));
  WriteText(work + "/src/game.exe", "MZ game");
  std::string big(300000, '\0');
  // The pattern repeats every 251 bytes, and 65536 is not a multiple of 251, so consecutive blocks
  // start at different points of it and do not come out identical.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  WriteText(work + "/src/big.assets", big);
  brimvale::tools::PublishOptions options;
  options.version = 0x00010001;
  // Of the files above only big.assets, at 300000 bytes, passes this threshold. With 65536-byte
  // blocks it splits into four full ones and a last one of 37856 bytes.
  options.block_threshold = 100000;
  options.block_size = 65536;
  options.level = 0;
  options.jobs = 1;
  brimvale::tools::PublishSummary summary;
  std::string error;
  if (brimvale::tools::publish_build(work + "/src", work + "/out", options, &summary, &error)) {
    fs::copy_file(work + "/out/" + brimvale::tools::kPublishedManifestFile,
                  Seed("fuzz_publish_manifest", "published"), fs::copy_options::overwrite_existing);
  } else {
    // A failed publish costs only this seed: it is reported, the work folder is still removed and
    // the remaining writers run.
    std::fprintf(stderr, "fuzz_seeds: publish: %s\n", error.c_str());
  }
  fs::remove_all(work);
}

// A release manifest with every kind of record, by the release writer; the first byte of a
// seed is the harness's piece size.
void ReleaseManifests() {
  using namespace brimvale::patch;
  ReleaseManifest manifest;
  manifest.version = 0x06020009;
  manifest.pack_layout_stamp = 3;
  manifest.dir_hash = content_hash("dir", 3);
  manifest.items["data/hero.txt"] = {content_hash("hero", 4), 4};
  manifest.items["game.exe"] = {content_hash("MZ", 2), 2};
  manifest.block_files["big.assets"] = {131072, {content_hash("a", 1), content_hash("b", 1)}};
  WriteText(Seed("fuzz_release_manifest", "release"), "\x07" + write_release_manifest(manifest));
  // The second seed builds on the first manifest, adding an expiry, a name with a blank in it and
  // an item of zero length.
  manifest.expires = 1767225600;
  manifest.items["with blank/name.txt"] = {content_hash("", 0), 0};
  WriteText(Seed("fuzz_release_manifest", "expiring"), "\x00" + write_release_manifest(manifest));
}

// Receive may deliver fewer bytes than asked, so this loops until the buffer is full and gives up
// on any result but kOk. A size of 0 succeeds without touching the socket, which is what a request
// without a range list needs.
bool ReadAll(brimvale::platform::Socket& socket, uint8_t* data, size_t size) {
  for (size_t got = 0, n = 0; got < size; got += n)
    if (socket.Receive(data + got, size - got, &n) != brimvale::platform::SocketResult::kOk) return false;
  return true;
}

// The protocol target's session against a server that answers from the sample with the patch
// server's own request parser; what it sends is the seed.
void ProtocolReplies() {
  using namespace brimvale::tools;
  const brimvale::fuzz::ProtocolSample sample = brimvale::fuzz::BuildProtocolSample();
  std::string dir = g_root + "/fuzz_protocol_reply";
  fs::create_directories(dir + "/.session");
  brimvale::platform::Socket ours, theirs;
  if (!brimvale::platform::CreateSocketPair(&ours, &theirs)) return;
  std::vector<uint8_t> sent;
  // The server needs its own thread because the session below waits for replies while it runs. The
  // loop ends when a read fails, as it does once the other end is closed, or when a request cannot
  // be planned.
  std::thread server([&] {
    const ServedSizes sizes{sample.image.size(), sample.pack.size(), sample.packblock.size()};
    uint8_t header[kRequestSize];
    std::vector<uint8_t> ranges;
    ReplyPlan plan;
    std::string reason;
    while (ReadAll(theirs, header, sizeof header)) {
      const Request request = parse_request(std::span<const uint8_t, kRequestSize>(header, kRequestSize));
      // range_list_size can be negative. Without the clamp, the cast to size_t would turn that
      // into an enormous resize.
      ranges.resize(static_cast<size_t>(std::max(0LL, range_list_size(request))));
      if (!ReadAll(theirs, ranges.data(), ranges.size()) ||
          !plan_reply(request, ranges, sizes, 64u << 20, &plan, &reason)) {
        break;
      }
      std::vector<uint8_t> reply;
      for (const ReplyPiece& piece : plan.pieces) {
        const std::vector<uint8_t>* file = piece.kind == ReplyPiece::kPack        ? &sample.pack
                                           : piece.kind == ReplyPiece::kPackblock ? &sample.packblock
                                                                                  : nullptr;
        // The directory file is sent with its length in front as one word, while pack and
        // packblock pieces go out as bare bytes. Any other kind of piece is answered with a single
        // fixed word.
        if (piece.kind == ReplyPiece::kDirFile) {
          reply.resize(4);
          brimvale::patch::Store32(reply.data(), static_cast<uint32_t>(sample.image.size()));
          reply.insert(reply.end(), sample.image.begin(), sample.image.end());
        } else if (file) {
          reply.insert(reply.end(), file->begin() + static_cast<long>(piece.offset),
                       file->begin() + static_cast<long>(piece.offset + piece.length));
        } else {
          reply.resize(reply.size() + 4);
          brimvale::patch::Store32(reply.data() + reply.size() - 4, 0x06020007);
        }
      }
      // Recorded before sending, so a reply is in the seed even if the session has closed its end
      // by then.
      sent.insert(sent.end(), reply.begin(), reply.end());
      if (theirs.SendAll(reply.data(), reply.size()) != brimvale::platform::SocketResult::kOk) break;
    }
  });
  std::string previous = fs::current_path();
  // The session runs in a scratch folder so that files it leaves in the working directory do not
  // become seeds. The return to the previous directory comes before dir is used again, since dir
  // may be relative.
  if (::chdir((dir + "/.session").c_str()) == 0) {
    brimvale::fuzz::RunProtocolSession(sample, std::move(ours), 1);
    if (::chdir(previous.c_str()) != 0) std::perror("chdir");
  } else {
    // No session took over the socket in this branch, so it is closed here. Otherwise the server
    // thread would wait for a request forever and the join would not return.
    ours.Close();
  }
  // Once the thread has ended, this thread can read sent without a lock.
  server.join();
  theirs.Close();
  fs::remove_all(dir + "/.session");
  WriteText(dir + "/session", std::string(sent.begin(), sent.end()));
}

}  // namespace

// What a web server answers: a range as asked, a whole small file, a redirect, an error.
void HttpReplies() {
  // 52 bytes is the size of the first range the reply target asks for, and "bytes 0-51" is the
  // same count with both ends included.
  std::string body(52, '\x05');
  WriteText(
      Seed("fuzz_http_reply", "range"),
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-51/5000\r\nContent-Length: 52\r\n\r\n" + body);
  WriteText(Seed("fuzz_http_reply", "pointer"), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nr1\n");
  WriteText(Seed("fuzz_http_reply", "whole"), "HTTP/1.1 200 OK\r\nContent-Length: 52\r\n\r\n" + body);
  // The chunk size is hexadecimal, so "a" announces the ten bytes that the range 0-9 promises.
  WriteText(
      Seed("fuzz_http_reply", "chunked"),
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\n0\r\n\r\n");
  WriteText(Seed("fuzz_http_reply", "missing"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

// The map file of the protocol sample as written, cut short, and one entry changed.
void MapFiles() {
  const brimvale::fuzz::ProtocolSample sample = brimvale::fuzz::BuildProtocolSample();
  RepoBuilder::WriteFile(Seed("fuzz_map_file", "whole"), sample.map);
  RepoBuilder::WriteFile(
      Seed("fuzz_map_file", "cut"),
      std::vector<uint8_t>(sample.map.begin(), sample.map.begin() + sample.map.size() / 2));
  std::vector<uint8_t> changed = sample.map;
  // The XOR flips four bits, so the byte is sure to differ from the original. The size test keeps
  // the index valid if the sample map shrinks.
  if (changed.size() > 60) changed[60] ^= 0x5a;
  RepoBuilder::WriteFile(Seed("fuzz_map_file", "changed"), changed);
}

// A launcher's bytes with its version record somewhere in the middle, and a broken record.
void LauncherVersions() {
  const std::string record = brimvale::platform::EncodeVersionRecord({6, 2, 9, 1});
  WriteText(Seed("fuzz_launcher_version", "record"),
            std::string(300, '\x7f') + record + std::string(100, 'x'));
  // Flipping the lowest bit of the last byte damages the record while its beginning stays intact.
  // A further partial copy of a good record follows it, so a search that carries on past the
  // broken one meets another beginning.
  std::string broken = record;
  broken.back() ^= 1;
  WriteText(Seed("fuzz_launcher_version", "broken"), broken + record.substr(0, 20));
}

// The version file and the updater signature's trusted comment (first byte 0 and 1).
void UpdateHostTexts() {
  // The leading zero byte is built with a count because a literal "\0" would be taken as an empty
  // C string and add nothing.
  WriteText(Seed("fuzz_update_host", "filever"), std::string(1, '\0') + "BrimvaleLauncher.exe 1.2.3.4\r\n");
  // Leading blanks, a lower-case name, only two number parts and no line end.
  WriteText(Seed("fuzz_update_host", "filever-short"), std::string(1, '\0') + "  brimvalelauncher.exe 6.25");
  WriteText(Seed("fuzz_update_host", "comment"),
            std::string(1, '\1') + "version 6.2.9.1 timestamp:1767225600");
}

// Requests as a browser, the transfer client and a range reader send them.
void DevhostRequests() {
  WriteText(Seed("fuzz_devhost_request", "get"),
            "GET /update/filever.txt?0123abcd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Two ranges in one header, a closed one of 11 bytes and one left open at the end.
  WriteText(Seed("fuzz_devhost_request", "range"),
            "GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=10-20,100-\r\nConnection: close\r\n\r\n");
  WriteText(Seed("fuzz_devhost_request", "head"), "HEAD /index.html HTTP/1.0\r\n\r\n");
  WriteText(Seed("fuzz_devhost_request", "link"), "GET /out/key.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first ".." only undoes "update". The second climbs above the served root.
  WriteText(Seed("fuzz_devhost_request", "dots"),
            "GET /update/../../secret/key.txt HTTP/1.1\r\nHost: x\r\n\r\n");
}

// Takes exactly one argument and returns 2 on wrong usage. The writers do not use each other's
// output, but they share the working directory, so each one that changes it must restore it for
// the next.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  DirectoryFiles();
  ServerLists();
  LauncherConfigs();
  ClientSettings();
  HandoverUrls();
  Signatures();
  PatchdRequests();
  ProgressFiles();
  PublishManifests();
  ReleaseManifests();
  ProtocolReplies();
  HttpReplies();
  MapFiles();
  LauncherVersions();
  UpdateHostTexts();
  DevhostRequests();
  return 0;
}
