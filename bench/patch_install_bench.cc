// Installs generated repositories from brimvale-patchd on loopback with brimvale-patch and
// compares the install with the limit of this design: decoding the same streams in-process
// with the LZMA decoder alone (one thread) plus one fdatasync per stored item (per block for
// a block file). Scenarios:
//   a  200 items of 1 MiB
//   b  20,000 items of 1 to 16 KiB in directories (published in groups)
//   c  one 256 MiB block file
// and, for a and b, an upgrade that changes 1 % of the items.
//
//   brimvale_patch_bench [--scenario a|b|c] [--build DIR]
// Prints one table. Needs about 1.5 GB of temporary space.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "patch/format.h"
#include "patch/repository.h"
#include "tools/common/lzma_decoder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace p = brimvale::patch;
using Clock = std::chrono::steady_clock;

std::string g_build;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Mixed content: text-like, structured binary and incompressible, by seed.
std::string Content(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  const int kind = seed % 3;
  static const char kWords[] = "the brimvale zone mesh texture quest item role bone anim ";
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    if (kind == 0) s[i] = kWords[(i + (x >> 28)) % (sizeof kWords - 1)];
    else if (kind == 1) s[i] = (i % 4 == 0) ? static_cast<char>(x >> 24) : static_cast<char>(i / 64);
    else s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Child {
  int status = -1;
  std::string out;
  double seconds_after_marker = 0;  // from the marker on its output to its end
  long max_rss_kib = 0;
};

// Runs a program, collecting its output; the time from marker (when given) to the end.
Child RunChild(const std::vector<std::string>& args, const std::string& marker = "") {
  int pipe_fds[2];
  Child child;
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return child;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Clock::time_point seen = Clock::now();
  bool have = marker.empty();
  // The child's own high-water mark: its rusage would include the parent's memory, which it
  // shares until exec.
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  auto sample = [&] {
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) child.max_rss_kib = std::max(child.max_rss_kib, std::atol(line.c_str() + 6));
  };
  char buffer[4096];
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 20) == 0) {
      sample();
      continue;
    }
    sample();
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    child.out.append(buffer, static_cast<size_t>(n));
    if (!have && child.out.find(marker) != std::string::npos) {
      have = true;
      seen = Clock::now();
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  child.seconds_after_marker = Seconds(Clock::now() - seen);
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return child;
}

uint64_t NumberAfter(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string log;

  void Start(const std::string& repo, const std::string& log_path) {
    log = log_path;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::string binary = g_build + "/tools/patchd/brimvale-patchd";
    std::vector<std::string> args = {binary, "--repo", repo, "--port", "0", "--log", log_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    size_t at = line.rfind(" port ");
    if (at != std::string::npos) port = static_cast<uint16_t>(std::stoi(line.substr(at + 6)));
  }
  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status;
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
  }
  // Requests (keep-alives excluded) and bytes sent, from the request log.
  void Traffic(uint64_t* requests, uint64_t* sent) const {
    std::ifstream in(log);
    std::string line;
    *requests = 0;
    *sent = 0;
    while (std::getline(in, line)) {
      if (line.find(" request cmd=") == std::string::npos) continue;
      if (line.find("cmd=5 ") != std::string::npos) continue;
      ++*requests;
      *sent += NumberAfter(line, "sent=");
    }
  }
};

// The limit: every stream of the published folder decoded in-process, each stored item
// written to a file and flushed once (each block in place, flushed once).
double DecodeLimit(const std::string& folder, const std::string& scratch, uint64_t* decoded) {
  std::string pack = ReadFile(folder + "/main.pack");
  std::string packblock = ReadFile(folder + "/main.packblock");
  const fs::path cwd = fs::current_path();
  fs::current_path(folder);
  p::PatchClient client;
  const int opened = p::client_open(&client, "main");
  fs::current_path(cwd);
  if (opened != 0) return -1;
  client.pack.Close();
  client.packblock.Close();

  int out = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  *decoded = 0;
  auto store = [&](const uint8_t* data, size_t size) {
    if (::pwrite(out, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    ::fdatasync(out);
  };
  std::vector<uint8_t> buffer;
  const auto start = Clock::now();
  p::WalkContext walk;
  walk.client = &client;
  walk.recursive = true;
  walk.callback = [&](p::PatchClient* c, const char*, uint32_t o) {
    const uint8_t* node = p::node_at(c, o);
    const uint8_t state = node[p::item_node::kState] & p::MY_STATE_MASK;
    const uint32_t size = p::Load32(node + p::item_node::kSize);
    const uint32_t location = p::Load32(node + p::item_node::kLocation);
    const uint32_t packed = p::Load32(node + p::item_node::kPacked);
    const auto* in = reinterpret_cast<const uint8_t*>(pack.data()) + location;
    if (state == p::MY_STATE_NEED) {
      if (p::code_is_raw(node[0])) {
        store(in, size);
      } else {
        brimvale::tools::lzma_decode_raw(in, packed, size, &buffer);
        store(buffer.data(), buffer.size());
      }
      *decoded += size;
    } else if (state == p::MY_STATE_LIST_FIRST && packed > p::kGroupHeaderSize) {
      const uint32_t payload = p::Load32(in);
      const uint8_t* data = in + p::kGroupHeaderSize;
      if (!p::code_is_raw(node[0])) {
        brimvale::tools::lzma_decode_raw(data, packed - p::kGroupHeaderSize, payload, &buffer);
        data = buffer.data();
      }
      // One flush per stored item of the group.
      size_t at = 0;
      uint32_t member = o;
      for (int guard = 0; member != p::kNone && guard < 2048; ++guard) {
        const uint8_t* m = p::node_at(c, member);
        const uint32_t item_size = p::Load32(m + p::item_node::kSize);
        if (item_size) store(data + at, item_size);
        at += item_size;
        member = member == o ? p::Load32(in + 4) : p::Load32(m + p::item_node::kPacked);
      }
      *decoded += payload;
    } else if (state == p::MY_STATE_BLOCKS) {
      uint32_t count = 0;
      p::block_run(c, location, &count);
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = p::block_at(c, location + i);
        const uint32_t block_size = p::Load32(e + p::block_entry::kSize);
        brimvale::tools::lzma_decode_raw(
            reinterpret_cast<const uint8_t*>(packblock.data()) + p::Load32(e + p::block_entry::kPackOffset),
            p::Load32(e + p::block_entry::kPackedSize), block_size, &buffer);
        if (::pwrite(out, buffer.data(), buffer.size(), p::Load32(e + p::block_entry::kFileOffset)) < 0) std::abort();
        ::fdatasync(out);
        *decoded += block_size;
      }
    }
    return 0;
  };
  p::walk_tree(&walk, nullptr);
  const double seconds = Seconds(Clock::now() - start);
  ::close(out);
  p::client_close(&client);
  return seconds;
}

struct Row {
  std::string name;
  uint64_t items = 0, decoded = 0, packed_total = 0;
  double install_s = 0, limit_s = 0;
  uint64_t requests = 0, wire = 0;
  long rss_kib = 0;
  uint64_t largest_item = 0;
  // upgrade of 1 % of the items
  bool has_upgrade = false;
  uint64_t up_wire = 0, up_expected = 0, up_requests = 0;
};

using Source = std::map<std::string, std::string>;

void WriteSource(const std::string& root, const Source& source) {
  fs::remove_all(root);
  for (const auto& [path, content] : source) WriteFile(root + "/" + path, content);
}

bool Publish(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> full = {g_build + "/tools/publish/brimvale-publish"};
  full.insert(full.end(), args.begin(), args.end());
  full.insert(full.end(), {"--level", "3"});
  Child c = RunChild(full);
  *out = c.out;
  return c.status == 0;
}

Row RunScenario(const std::string& name, const Source& source, const std::vector<std::string>& changed,
                const std::string& work) {
  Row row;
  row.name = name;
  row.items = source.size();
  for (const auto& [path, content] : source) row.largest_item = std::max<uint64_t>(row.largest_item, content.size());
  WriteSource(work + "/src", source);
  std::string published;
  if (!Publish({"build", work + "/src", work + "/pub1", "--release", "0x06030001", "--block-threshold",
                std::to_string(64u << 20)},
               &published)) {
    std::fprintf(stderr, "publish failed: %s\n", published.c_str());
    std::exit(1);
  }
  fs::create_symlink(work + "/pub1", work + "/repo");
  Server server;
  server.Start(work + "/repo", work + "/requests.log");
  const std::string patch = g_build + "/tools/patch/brimvale-patch";
  const std::string game = work + "/game";
  const std::vector<std::string> args = {patch, "--dir", game, "--server", "127.0.0.1:" + std::to_string(server.port)};
  // The install proper: from the session's first callback to the end of the process.
  Child install = RunChild(args, "callback 1:");
  if (install.status != 0) {
    std::fprintf(stderr, "install failed:\n%s\n", install.out.c_str());
    std::exit(1);
  }
  row.install_s = install.seconds_after_marker;
  row.rss_kib = install.max_rss_kib;
  server.Traffic(&row.requests, &row.wire);
  row.packed_total = NumberAfter(published, "packed ");
  row.limit_s = DecodeLimit(work + "/pub1", work + "/limit.out", &row.decoded);

  if (!changed.empty()) {
    Source next = source;
    for (const std::string& path : changed) next[path] = Content(next[path].size(), 777777 + static_cast<uint32_t>(path.size()));
    WriteSource(work + "/src", next);
    if (!Publish({"update", work + "/pub1", work + "/src", work + "/pub2", "--release", "0x06030002"}, &published)) {
      std::fprintf(stderr, "update failed: %s\n", published.c_str());
      std::exit(1);
    }
    fs::remove(work + "/repo");
    fs::create_symlink(work + "/pub2", work + "/repo");
    ::kill(server.pid, SIGHUP);
    ::usleep(300000);
    uint64_t requests_before = row.requests, wire_before = row.wire;
    Child upgrade = RunChild(args);
    if (upgrade.status != 0) {
      std::fprintf(stderr, "upgrade failed:\n%s\n", upgrade.out.c_str());
      std::exit(1);
    }
    uint64_t requests = 0, wire = 0;
    server.Traffic(&requests, &wire);
    row.has_upgrade = true;
    row.up_requests = requests - requests_before;
    row.up_wire = wire - wire_before;
    row.up_expected = NumberAfter(published, "packed ") + NumberAfter(published, "directory file ");
  }
  server.Stop();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--scenario") only = argv[i + 1];
    if (std::string(argv[i]) == "--build") g_build = argv[i + 1];
  }
  if (g_build.empty()) {
    const char* env = std::getenv("BRIMVALE_BUILD_DIR");
    g_build = env ? env : fs::canonical("/proc/self/exe").parent_path().parent_path().string();
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<Row> rows;
  auto scenario = [&](const std::string& key, const std::function<void(Source*, std::vector<std::string>*)>& make) {
    if (!only.empty() && only != key) return;
    std::string pattern = (fs::temp_directory_path() / "brimvale-bench-XXXXXX").string();
    const std::string work = ::mkdtemp(pattern.data());
    Source source;
    std::vector<std::string> changed;
    make(&source, &changed);
    std::fprintf(stderr, "scenario %s: %zu items\n", key.c_str(), source.size());
    rows.push_back(RunScenario(key, source, changed, work));
    fs::remove_all(work);
  };
  scenario("a", [](Source* s, std::vector<std::string>* changed) {
    for (int i = 0; i < 200; ++i) {
      std::string path = "data/item" + std::to_string(i) + ".txt";
      (*s)[path] = Content(1 << 20, static_cast<uint32_t>(i));
      if (i % 100 == 7) changed->push_back(path);
    }
  });
  scenario("b", [](Source* s, std::vector<std::string>* changed) {
    for (int i = 0; i < 20000; ++i) {
      std::string path = "data/d" + std::to_string(i / 200) + "/item" + std::to_string(i) + ".txt";
      (*s)[path] = Content(1024 + (static_cast<uint32_t>(i) * 7919u) % (15 * 1024 + 1), static_cast<uint32_t>(i));
      if (i % 100 == 42) changed->push_back(path);
    }
  });
  scenario("c", [](Source* s, std::vector<std::string>*) {
    std::string big;
    big.reserve(256u << 20);
    for (uint32_t i = 0; i < 256; ++i) big += Content(1 << 20, i);
    (*s)["world/terrain.bin"] = std::move(big);
  });

  std::printf("%-3s %7s %10s %9s %9s %8s %7s %9s %12s %9s %9s\n", "sc", "items", "decoded MB", "install s",
              "MB/s", "limit s", "ratio", "requests", "wire bytes", "peak MiB", "mem cap");
  for (const Row& r : rows) {
    const double mb = r.decoded / 1e6;
    std::printf("%-3s %7llu %10.1f %9.3f %9.1f %8.3f %7.2f %9llu %12llu %9.1f %9.1f\n", r.name.c_str(),
                static_cast<unsigned long long>(r.items), mb, r.install_s, mb / r.install_s, r.limit_s,
                r.install_s / r.limit_s, static_cast<unsigned long long>(r.requests),
                static_cast<unsigned long long>(r.wire), r.rss_kib / 1024.0,
                64.0 + 2.0 * r.largest_item / 1048576.0);
  }
  for (const Row& r : rows) {
    if (!r.has_upgrade) continue;
    std::printf("upgrade %s (1%% of the items changed): %llu requests, %llu bytes on the wire, "
                "packed bytes of the changes plus directory file %llu, ratio %.3f\n",
                r.name.c_str(), static_cast<unsigned long long>(r.up_requests),
                static_cast<unsigned long long>(r.up_wire), static_cast<unsigned long long>(r.up_expected),
                static_cast<double>(r.up_wire) / static_cast<double>(r.up_expected));
  }
  return 0;
}
