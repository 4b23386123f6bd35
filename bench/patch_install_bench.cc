// Fresh installs side by side: the engine (brimvale-patch from brimvale-patchd on loopback)
// against `xz -dc | tar -x` and `xz -T0 -dc | tar -x` of the same tree, each alternative
// followed by a sync of the file system it wrote. The trees are cut from real system files
// (under /usr), so they compress like real content:
//   i    200 files of 1 MiB
//   ii   20,000 files of 1 to 16 KiB in folders of 200 (published in groups)
//   iin  tree ii with the files' own names: most have no extension of the formats and become
//        real files
//   iii  one 256 MiB block file
//   iv   six items of 32 MiB, each fetched alone, installed also with --jobs 1
//   v    4,000 files of 1 to 16 KiB in folders of 100, named as in ii
//   vi   24 items of 60 MB, each fetched alone, installed also with --jobs 1
// Every run installs with all three, one after the other (and the engine once more with a
// release key, the release signed with minisign, when minisign is installed); the figures are medians over
// the runs (the ratios are medians of each run's own ratio). Then a no-op session (nothing to patch) and an
// upgrade: for ii and iin one that changes 1 % of the files, for v one that changes the first file of every
// folder (the one a group's head would be). Publishing the first version and the update is timed too.
//
//   brimvale_patch_bench [--quick] [--runs N] [--scenario i|ii|iin|iii|iv|v|vi] [--build DIR] [--keep]
//                        [--baseline DIR] [--engine-only] [--second-block-size BYTES]
//
// --baseline DIR: the engine of another build (an earlier commit, say) installs too, side by
// side with this one, with --jobs 1 as well for trees iv and vi; the runs then alternate in
// ABBA order (each run's order reversed in the next). --engine-only: the engines alone, no
// unpacking, web server or signed install. --second-block-size: tree iii is published a
// second time with blocks of this size, and the engine installs both releases in turn. The
// machine's load (one-minute average) is read before each run and reported.
//
// --quick: trees a tenth of the size and one run, for a smoke run. --keep: the work folders
// (source tree, published folders, keys) stay, and their names are printed, for profiling. Needs about 2 GB
// of temporary space (TMPDIR) for the full trees.
#include <fcntl.h>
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
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "support/nginx_server.h"
#include "tools/common/lzma_encoder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_build;
std::string g_baseline;
bool g_engine_only = false;
uint64_t g_second_block_size = 0;

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --- Content from real files ---------------------------------------------------------------

struct SourceFile {
  std::string path;
  uint64_t size = 0;
};

// Regular files under the system folders, in a fixed shuffled order, so text, libraries and
// pictures mix the way a game's files do.
std::vector<SourceFile> SystemFiles() {
  std::vector<SourceFile> files;
  for (const char* root : {"/usr/lib", "/usr/share", "/usr/bin", "/usr/include"}) {
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_symlink(error) || !it->is_regular_file(error)) continue;
      const uint64_t size = it->file_size(error);
      if (error || size == 0) continue;
      files.push_back({it->path().string(), size});
    }
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::shuffle(files.begin(), files.end(), std::mt19937(20261218));
  return files;
}

// The bytes of the files one after the other, at most kMaxTake of each, so that one large
// library does not make up a whole tree.
class ContentStream {
 public:
  static constexpr uint64_t kMaxTake = 2u << 20;
  explicit ContentStream(const std::vector<SourceFile>& files) : files_(files) {}

  // Appends n bytes to out; false when the files are used up.
  bool Take(size_t n, std::string* out) {
    while (n > 0) {
      if (left_ == 0 && !Open()) return false;
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n, left_));
      const size_t at = out->size();
      out->resize(at + step);
      const ssize_t got = ::read(fd_, out->data() + at, step);
      if (got <= 0) {
        out->resize(at);
        left_ = 0;
        continue;
      }
      out->resize(at + static_cast<size_t>(got));
      left_ -= static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  ~ContentStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  ContentStream(const ContentStream&) = delete;
  ContentStream& operator=(const ContentStream&) = delete;

 private:
  bool Open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    while (next_ < files_.size()) {
      const SourceFile& f = files_[next_++];
      fd_ = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ >= 0) {
        left_ = std::min(f.size, kMaxTake);
        return true;
      }
    }
    return false;
  }
  const std::vector<SourceFile>& files_;
  size_t next_ = 0;
  int fd_ = -1;
  uint64_t left_ = 0;
};

// The system files split into disjoint sources, so each tree is the same whichever
// scenarios run: small files (1 to 16 KiB) for tree ii, then the larger ones alternately
// for trees i and iii; the small files after the first 20,000 give the upgrade's content.
struct Sources {
  std::vector<SourceFile> small, large_i, large_iii, spare_small;
};

Sources SplitSources(const std::vector<SourceFile>& files) {
  Sources s;
  size_t large = 0;
  for (const SourceFile& f : files) {
    if (f.size >= 1024 && f.size <= 16384) {
      (s.small.size() < 20000 ? s.small : s.spare_small).push_back(f);
    } else if (f.size > 16384) {
      (large++ % 2 ? s.large_iii : s.large_i).push_back(f);
    }
  }
  return s;
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::error_code error;
  fs::create_directories(fs::path(path).parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- Processes -----------------------------------------------------------------------------

struct Usage {
  double wall_s = 0;
  double cpu_s = 0;   // user + system of every process
  long peak_kib = 0;  // the largest high-water mark of any one process
  int status = -1;    // exit status of the last process, -1 when it did not exit
};

// Starts args with stdin/stdout redirected to the given descriptors (-1 keeps /dev/null).
pid_t Spawn(const std::vector<std::string>& args, int in_fd, int out_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

long HighWaterKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Waits for every process, sampling their high-water marks (the rusage of a spawned child
// would carry the parent's, which it shares until exec).
void WaitAll(const std::vector<pid_t>& pids, Usage* usage) {
  std::vector<bool> done(pids.size(), false);
  size_t left = pids.size();
  for (size_t i = 0; i < pids.size(); ++i)
    if (pids[i] <= 0) {
      done[i] = true;
      --left;
    }
  while (left > 0) {
    for (size_t i = 0; i < pids.size(); ++i) {
      if (done[i]) continue;
      usage->peak_kib = std::max(usage->peak_kib, HighWaterKib(pids[i]));
      int status = 0;
      rusage r{};
      if (::wait4(pids[i], &status, WNOHANG, &r) != pids[i]) continue;
      done[i] = true;
      --left;
      usage->cpu_s +=
          r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
      usage->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (left > 0) ::usleep(2000);
  }
}

// Runs one program to its end; its standard output goes to out_path ("" discards it).
Usage Run(const std::vector<std::string>& args, const std::string& out_path = "") {
  Usage usage;
  int out = out_path.empty() ? -1 : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto start = Clock::now();
  const pid_t pid = Spawn(args, -1, out);
  if (out >= 0) ::close(out);
  WaitAll({pid}, &usage);
  usage.wall_s = Seconds(Clock::now() - start);
  if (pid <= 0) usage.status = -1;
  return usage;
}

// Makes what was written below dir durable: the sync a tar extraction is followed by.
bool SyncFileSystem(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

// Removes a tree and syncs, so that its removal does not land in the next timed run.
void RemoveTree(const std::string& dir) {
  std::error_code error;
  fs::remove_all(dir, error);
  SyncFileSystem(fs::path(dir).parent_path().string());
}

// `xz [-T0] -dc archive | tar -x -C dir`, then the sync.
Usage Unpack(const std::string& archive, const std::string& dir, bool all_cores) {
  Usage usage;
  fs::create_directories(dir);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return usage;
  const auto start = Clock::now();
  std::vector<std::string> xz = {"xz", "-dc", archive};
  if (all_cores) xz.insert(xz.begin() + 1, "-T0");
  const pid_t decoder = Spawn(xz, -1, pipe_fds[1]);
  const pid_t unpacker = Spawn({"tar", "-x", "-C", dir, "-f", "-"}, pipe_fds[0], -1);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  WaitAll({decoder, unpacker}, &usage);
  if (!SyncFileSystem(dir)) usage.status = -1;
  usage.wall_s = Seconds(Clock::now() - start);
  return usage;
}

uint64_t NumberAfter(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

// Body bytes nginx sent so far, from the access log of tests/support/nginx_server.h.
uint64_t NginxBytes(const brimvale::testing::NginxServer& nginx) {
  uint64_t sent = 0;
  for (const std::string& line : nginx.AccessLog()) {
    // "connection protocol status "range" bytes uri"
    const size_t quote = line.rfind('"');
    if (quote != std::string::npos) sent += std::strtoull(line.c_str() + quote + 1, nullptr, 10);
  }
  return sent;
}

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string log;

  bool Start(const std::string& repo, const std::string& log_path) {
    log = log_path;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid = Spawn({g_build + "/tools/patchd/brimvale-patchd", "--repo", repo, "--port", "0", "--log", log_path},
                -1, out[1]);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const size_t at = line.rfind(" port ");
    if (at != std::string::npos) port = static_cast<uint16_t>(std::atoi(line.c_str() + at + 6));
    return port != 0;
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  // Bytes the server sent so far, from its request log.
  uint64_t Sent() const {
    std::ifstream in(log);
    std::string line;
    uint64_t sent = 0;
    while (std::getline(in, line))
      if (line.find(" request cmd=") != std::string::npos) sent += NumberAfter(line, "sent=");
    return sent;
  }
};

// --- Scenarios -----------------------------------------------------------------------------

struct Tree {
  std::string key, title;
  uint64_t files = 0, bytes = 0, largest = 0;
  std::vector<std::string> paths;  // relative, for the upgrade
};

struct Measure {
  std::vector<double> wall, cpu, ratio1, ratio_t;
  long peak_kib = 0;
  uint64_t wire = 0;
};

// Runs brimvale-publish; *seconds gets its wall time.
bool Publish(std::vector<std::string> args, const std::string& work, std::string* summary, double* seconds) {
  args.insert(args.begin(), g_build + "/tools/publish/brimvale-publish");
  const std::string out = work + "/publish.out";
  Usage u = Run(args, out);
  *summary = ReadWhole(out);
  *seconds = u.wall_s;
  return u.status == 0;
}

void Fail(const std::string& what, const std::string& detail = "") {
  std::fprintf(stderr, "brimvale_patch_bench: %s\n%s\n", what.c_str(), detail.c_str());
  std::exit(1);
}

void PrintRow(const char* name, double wall, double cpu, long peak_kib, uint64_t wire, const char* ratio) {
  std::printf("  %-30s %8.3f %8.3f %9.1f %13llu  %s\n", name, wall, cpu, peak_kib / 1024.0,
              static_cast<unsigned long long>(wire), ratio);
}

void RunScenario(const Tree& tree, const std::string& work, int runs, const Sources& sources) {
  std::string summary;
  std::vector<std::string> build = {"build", work + "/src", work + "/pub1", "--release", "0x06030001"};
  // The quick tree's block file is below the default threshold.
  if (tree.key == "iii") build.insert(build.end(), {"--block-threshold", std::to_string(16u << 20)});
  double build_s = 0;
  if (!Publish(build, work, &summary, &build_s)) Fail("publish failed", summary);
  const uint64_t packed = NumberAfter(summary, "packed ");
  // The same tree with blocks of the second size, from a server of its own.
  Server second_server;
  const bool second_blocks = tree.key == "iii" && g_second_block_size != 0;
  if (second_blocks) {
    std::vector<std::string> again = build;
    again[2] = work + "/pub-second";
    again.insert(again.end(), {"--block-size", std::to_string(g_second_block_size)});
    std::string second_summary;
    double second_s = 0;
    if (!Publish(again, work, &second_summary, &second_s))
      Fail("publish with the second block size failed", second_summary);
    if (!second_server.Start(work + "/pub-second", work + "/requests-second.log"))
      Fail("second patch server did not start");
  }
  // The archive the alternatives unpack, compressed in blocks so that xz -T0 can decode on
  // every core.
  const std::string tar = work + "/tree.tar";
  const std::string archive = tar + ".xz";
  if (!g_engine_only && Run({"tar", "-c", "-f", tar, "-C", work + "/src", "."}).status != 0)
    Fail("tar failed");
  if (!g_engine_only && Run({"xz", "-T0", "-5", "-f", tar}).status != 0) Fail("xz failed");
  std::error_code error;
  const uint64_t archive_bytes = fs::file_size(archive, error);

  // The same release signed, installed with a release key: every item and block hashed.
  std::string signing_key;  // the server reads the signature with the folder: signed first
  if (Run({"minisign", "-G", "-W", "-p", work + "/release.pub", "-s", work + "/release.key"}).status == 0 &&
      Run({"minisign", "-S", "-s", work + "/release.key", "-m", work + "/pub1/main.release"}).status == 0) {
    std::string pub = ReadWhole(work + "/release.pub");
    pub = pub.substr(pub.find('\n') + 1);
    while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
    signing_key = pub;
  }
  fs::create_symlink(work + "/pub1", work + "/repo");
  Server server;
  if (!server.Start(work + "/repo", work + "/requests.log")) Fail("patch server did not start");
  const std::string game = work + "/game";
  const std::vector<std::string> patch = {g_build + "/tools/patch/brimvale-patch", "--dir", game, "--server",
                                          "127.0.0.1:" + std::to_string(server.port)};
  // On one decode thread: what the many threads gain.
  std::vector<std::string> patch_jobs1 = patch;
  patch_jobs1.insert(patch_jobs1.end(), {"--jobs", "1"});
  std::vector<std::string> patch_base = patch, patch_base_jobs1 = patch_jobs1;
  patch_base[0] = patch_base_jobs1[0] = g_baseline + "/tools/patch/brimvale-patch";
  std::vector<std::string> patch_second = patch;
  patch_second.back() = "127.0.0.1:" + std::to_string(second_server.port);
  std::vector<std::string> patch_signed;
  if (!signing_key.empty() && !g_engine_only) {
    patch_signed = patch;
    patch_signed.insert(patch_signed.end(), {"--release-key", signing_key});
  }
  // The same release as static files from nginx, installed with --url.
  fs::create_directories(work + "/www/releases");
  fs::create_directory_symlink(work + "/pub1", work + "/www/releases/pub1");
  WriteFile(work + "/www/releases/current", "pub1\n");
  std::unique_ptr<brimvale::testing::NginxServer> nginx;
  if (brimvale::testing::NginxAvailable() && !g_engine_only)
    nginx = std::make_unique<brimvale::testing::NginxServer>(work + "/www", work + "/nginx");
  if (nginx && !nginx->running()) nginx.reset();
  const std::vector<std::string> patch_http = {g_build + "/tools/patch/brimvale-patch", "--dir", game,
                                               "--url", nginx ? nginx->http_url("releases") : ""};
  // Warm the page cache for both sides alike.
  if (!g_engine_only) ReadWhole(archive);
  ReadWhole(work + "/pub1/main.pack");
  ReadWhole(work + "/pub1/main.packblock");

  Measure engine, single, multi, web, keyed, jobs1, base, base_jobs1, second;
  // Sides 0 always, 1 and 2 unless --engine-only, 3 with nginx, 4 with a signed release, 5
  // (--jobs 1) for trees iv and vi, 6 and 7 the baseline's (default and --jobs 1), 8 the second
  // block size.
  const bool alone_items = tree.key == "iv" || tree.key == "vi";
  std::vector<int> order = {0};
  if (!g_engine_only) order.insert(order.end(), {1, 2});
  if (nginx) order.push_back(3);
  if (!patch_signed.empty()) order.push_back(4);
  if (alone_items) order.push_back(5);
  if (!g_baseline.empty()) order.push_back(6);
  if (!g_baseline.empty() && alone_items) order.push_back(7);
  if (second_blocks) order.push_back(8);
  const int sides = static_cast<int>(order.size());
  std::vector<double> loads;
  auto install = [&](const std::vector<std::string>& args, const char* what, Measure* m) {
    RemoveTree(game);
    Usage u = Run(args, work + "/patch.out");
    if (u.status != 0) Fail(std::string(what) + " failed", ReadWhole(work + "/patch.out"));
    m->wall.push_back(u.wall_s);
    m->cpu.push_back(u.cpu_s);
    m->peak_kib = std::max(m->peak_kib, u.peak_kib);
    return u.wall_s;
  };
  for (int run = 0; run < runs; ++run) {
    double times[9] = {};
    loads.push_back(LoadAverage());
    // The order turns with each run, so no side always finds a freshly synced disk; against a
    // baseline it is reversed instead (ABBA).
    for (int step = 0; step < sides; ++step) {
      const int which = !g_baseline.empty() || second_blocks
                            ? order[static_cast<size_t>(run % 2 ? sides - 1 - step : step)]
                            : order[static_cast<size_t>((step + run) % sides)];
      if (which == 6) {
        times[6] = install(patch_base, "baseline install", &base);
      } else if (which == 7) {
        times[7] = install(patch_base_jobs1, "baseline install with --jobs 1", &base_jobs1);
      } else if (which == 8) {
        times[8] = install(patch_second, "install of the second block size", &second);
      } else if (which == 5) {
        times[5] = install(patch_jobs1, "install with --jobs 1", &jobs1);
      } else if (which == 4) {
        times[4] = install(patch_signed, "signed install", &keyed);
      } else if (which == 3) {
        RemoveTree(game);
        const uint64_t served_before = NginxBytes(*nginx);
        Usage u = Run(patch_http, work + "/patch.out");
        if (u.status != 0) Fail("install from nginx failed", ReadWhole(work + "/patch.out"));
        web.wall.push_back(u.wall_s);
        web.cpu.push_back(u.cpu_s);
        web.peak_kib = std::max(web.peak_kib, u.peak_kib);
        web.wire = NginxBytes(*nginx) - served_before;
        times[3] = u.wall_s;
      } else if (which == 0) {
        RemoveTree(game);
        const uint64_t sent_before = server.Sent();
        Usage u = Run(patch, work + "/patch.out");
        if (u.status != 0) Fail("install failed", ReadWhole(work + "/patch.out"));
        engine.wall.push_back(u.wall_s);
        engine.cpu.push_back(u.cpu_s);
        engine.peak_kib = std::max(engine.peak_kib, u.peak_kib);
        engine.wire = server.Sent() - sent_before;
        times[0] = u.wall_s;
      } else {
        Measure& m = which == 1 ? single : multi;
        const std::string out = work + "/unpacked";
        RemoveTree(out);
        Usage u = Unpack(archive, out, which == 2);
        if (u.status != 0) Fail("unpacking failed");
        m.wall.push_back(u.wall_s);
        m.cpu.push_back(u.cpu_s);
        m.peak_kib = std::max(m.peak_kib, u.peak_kib);
        m.wire = archive_bytes;
        times[which] = u.wall_s;
      }
    }
    if (times[1] > 0) engine.ratio1.push_back(times[0] / times[1]);
    if (times[2] > 0) engine.ratio_t.push_back(times[0] / times[2]);
    if (times[6] > 0) base.ratio1.push_back(times[0] / times[6]);
    if (times[7] > 0) base_jobs1.ratio1.push_back(times[6] / times[7]);
    if (times[7] > 0) base_jobs1.ratio_t.push_back(times[5] / times[7]);
    if (times[8] > 0) second.ratio1.push_back(times[0] / times[8]);
    if (nginx) web.ratio1.push_back(times[3] / times[0]);
    if (!patch_signed.empty()) keyed.ratio1.push_back(times[4] / times[0]);
    if (times[5] > 0) jobs1.ratio1.push_back(times[0] / times[5]);
  }
  RemoveTree(work + "/unpacked");

  // Nothing to patch: the whole command line run.
  std::vector<double> noop;
  uint64_t noop_wire = 0;
  for (int i = 0; i < std::max(3, runs); ++i) {
    const uint64_t sent_before = server.Sent();
    Usage u = Run(patch, work + "/patch.out");
    if (u.status != 0) Fail("no-op session failed", ReadWhole(work + "/patch.out"));
    noop.push_back(u.wall_s);
    noop_wire = server.Sent() - sent_before;
  }

  std::printf("\n(%s) %s: %llu files, %.1f MB, largest %.1f MiB; %d paired run(s), medians\n",
              tree.key.c_str(), tree.title.c_str(), static_cast<unsigned long long>(tree.files),
              tree.bytes / 1e6, tree.largest / 1048576.0, runs);
  std::printf("  %-30s %8s %8s %9s %13s  %s\n", "", "wall s", "cpu s", "peak MiB", "wire bytes",
              "engine ÷ it");
  PrintRow("engine (brimvale-patch)", Median(engine.wall), Median(engine.cpu), engine.peak_kib, engine.wire,
           "");
  char r1[32], rt[32];
  std::snprintf(r1, sizeof r1, "%.2f", Median(engine.ratio1));
  std::snprintf(rt, sizeof rt, "%.2f", Median(engine.ratio_t));
  if (!g_engine_only) {
    PrintRow("xz -dc | tar -x + sync", Median(single.wall), Median(single.cpu), single.peak_kib, single.wire,
             r1);
    PrintRow("xz -T0 -dc | tar -x + sync", Median(multi.wall), Median(multi.cpu), multi.peak_kib, multi.wire,
             rt);
  }
  if (nginx) {
    char rw[64];
    std::snprintf(rw, sizeof rw, "%.2f of the patch server (goal <= 1.1)", Median(web.ratio1));
    PrintRow("engine from nginx (--url)", Median(web.wall), Median(web.cpu), web.peak_kib, web.wire, rw);
  } else {
    std::printf("  (nginx is not installed: no install from a web server)\n");
  }
  if (!patch_signed.empty()) {
    char rk[64];
    std::snprintf(rk, sizeof rk, "%.3f of the unsigned install (goal <= 1.05)", Median(keyed.ratio1));
    PrintRow("engine with --release-key", Median(keyed.wall), Median(keyed.cpu), keyed.peak_kib, engine.wire,
             rk);
  } else {
    std::printf("  (minisign is not installed: no signed install)\n");
  }
  if (!jobs1.wall.empty()) {
    char rj[64];
    std::snprintf(rj, sizeof rj, "the engine takes %.2f of it (goal <= 0.4)", Median(jobs1.ratio1));
    PrintRow("engine with --jobs 1", Median(jobs1.wall), Median(jobs1.cpu), jobs1.peak_kib, engine.wire, rj);
  }
  auto spread = [](const Measure& m) {
    char text[64];
    std::snprintf(text, sizeof text, "wall %.3f-%.3f s",
                  m.wall.empty() ? 0 : *std::min_element(m.wall.begin(), m.wall.end()),
                  m.wall.empty() ? 0 : *std::max_element(m.wall.begin(), m.wall.end()));
    return std::string(text);
  };
  if (!g_baseline.empty()) {
    char rb[96];
    std::snprintf(rb, sizeof rb, "this engine takes %.3f of it", Median(base.ratio1));
    PrintRow("baseline engine", Median(base.wall), Median(base.cpu), base.peak_kib, 0, rb);
    if (!base_jobs1.wall.empty()) {
      std::snprintf(rb, sizeof rb, "baseline takes %.2f of it; --jobs 1 here %.3f of it",
                    Median(base_jobs1.ratio1), Median(base_jobs1.ratio_t));
      PrintRow("baseline engine with --jobs 1", Median(base_jobs1.wall), Median(base_jobs1.cpu),
               base_jobs1.peak_kib, 0, rb);
    }
  }
  if (second_blocks) {
    char rs[96];
    std::snprintf(rs, sizeof rs, "the default takes %.3f of it", Median(second.ratio1));
    const std::string name = "engine, blocks of " + std::to_string(g_second_block_size);
    PrintRow(name.c_str(), Median(second.wall), Median(second.cpu), second.peak_kib, 0, rs);
  }
  std::printf("  spread: engine %s", spread(engine).c_str());
  if (!jobs1.wall.empty()) std::printf("; --jobs 1 %s", spread(jobs1).c_str());
  if (!base.wall.empty()) std::printf("; baseline %s", spread(base).c_str());
  if (!base_jobs1.wall.empty()) std::printf("; baseline --jobs 1 %s", spread(base_jobs1).c_str());
  if (!second.wall.empty()) std::printf("; second block size %s", spread(second).c_str());
  std::printf("\n  load (1-minute average before each run): median %.1f, %.1f-%.1f\n", Median(loads),
              *std::min_element(loads.begin(), loads.end()), *std::max_element(loads.begin(), loads.end()));
  std::printf("  packed items %llu bytes; engine memory cap (64 MiB + 2 x largest item) %.1f MiB\n",
              static_cast<unsigned long long>(packed), 64.0 + 2.0 * tree.largest / 1048576.0);
  std::printf("  no-op session (nothing to patch): %.1f ms wall, %llu bytes on the wire\n",
              Median(noop) * 1000, static_cast<unsigned long long>(noop_wire));
  std::printf("  publishing the first version: %.3f s wall\n", build_s);

  if (tree.key == "ii" || tree.key == "iin" || tree.key == "v") {
    // Files get the content of other real files of about their size: 1 % of them, or the
    // first (in name order) of each folder.
    std::vector<std::string> changed;
    const bool firsts = tree.key == "v";
    for (size_t i = firsts ? 0 : 42; i < tree.paths.size(); i += 100) changed.push_back(tree.paths[i]);
    ContentStream stream(sources.spare_small);
    uint64_t changed_packed = 0;
    for (const std::string& path : changed) {
      const std::string full = work + "/src/" + path;
      std::string content;
      if (!stream.Take(static_cast<size_t>(fs::file_size(full, error)), &content))
        Fail("out of system files");
      WriteFile(full, content);
      // What the item costs packed alone, at the publisher's default level.
      std::vector<uint8_t> packed_item;
      if (fs::path(path).extension() == ".png")
        changed_packed += content.size();
      else if (brimvale::tools::lzma_encode_raw(reinterpret_cast<const uint8_t*>(content.data()),
                                                content.size(), brimvale::tools::LzmaOptions{}, &packed_item))
        changed_packed += packed_item.size();
    }
    double update_s = 0;
    if (!Publish({"update", work + "/pub1", work + "/src", work + "/pub2", "--release", "0x06030002"}, work,
                 &summary, &update_s))
      Fail("update failed", summary);
    const uint64_t expected = changed_packed + fs::file_size(work + "/pub2/main.dir", error);
    fs::remove(work + "/repo");
    fs::create_symlink(work + "/pub2", work + "/repo");
    ::kill(server.pid, SIGHUP);
    ::usleep(300000);
    const uint64_t sent_before = server.Sent();
    Usage u = Run(patch, work + "/patch.out");
    if (u.status != 0) Fail("upgrade failed", ReadWhole(work + "/patch.out"));
    const uint64_t wire = server.Sent() - sent_before;
    std::printf(
        "  upgrade of %zu files (%s): %.3f s wall, %llu bytes on the wire; packed bytes of the "
        "changed items (each alone) plus directory file %llu; ratio %.2f (goal <= 1.5); the update took "
        "%.3f s and appended %llu packed bytes\n",
        changed.size(), firsts ? "the first of each folder" : "1 %", u.wall_s,
        static_cast<unsigned long long>(wire), static_cast<unsigned long long>(expected),
        static_cast<double>(wire) / static_cast<double>(expected), update_s,
        static_cast<unsigned long long>(NumberAfter(summary, "packed ")));
  }
  server.Stop();
  second_server.Stop();
  std::fflush(stdout);
}

// Cuts the tree of one scenario from the system files into src.
Tree MakeTree(const std::string& key, bool quick, const Sources& sources, const std::string& src) {
  Tree tree;
  tree.key = key;
  const int scale = quick ? 10 : 1;
  auto add = [&](const std::string& path, const std::string& content) {
    if (!WriteFile(src + "/" + path, content)) Fail("cannot write " + path);
    tree.paths.push_back(path);
    ++tree.files;
    tree.bytes += content.size();
    tree.largest = std::max<uint64_t>(tree.largest, content.size());
  };
  if (key == "i") {
    tree.title = "files of 1 MiB";
    ContentStream stream(sources.large_i);
    for (int i = 0; i < 200 / scale; ++i) {
      std::string content;
      if (!stream.Take(1 << 20, &content)) Fail("out of system files");
      add("data/big/item" + std::to_string(i) + ".item", content);
    }
  } else if (key == "ii" || key == "iin" || key == "v") {
    const bool real_names = key == "iin";
    const size_t count = (key == "v" ? 4000 : 20000) / scale, per_folder = key == "v" ? 100 : 200;
    tree.title = real_names   ? "files of 1 to 16 KiB, their own names"
                 : key == "v" ? "files of 1 to 16 KiB in folders of 100"
                              : "files of 1 to 16 KiB";
    for (const SourceFile& f : sources.small) {
      if (tree.files == count) break;
      std::string content = ReadWhole(f.path);
      if (content.size() != f.size) continue;
      // Pictures keep an extension that is stored as it is; the rest is compressed.
      const std::string extension = fs::path(f.path).extension() == ".png" ? ".png" : ".txt";
      const std::string name = real_names
                                   ? std::to_string(tree.files) + "-" + fs::path(f.path).filename().string()
                                   : "f" + std::to_string(tree.files) + extension;
      add("data/d" + std::to_string(tree.files / per_folder) + "/" + name, content);
    }
    if (tree.files < count) Fail("not enough small system files");
  } else if (key == "iv" || key == "vi") {
    const bool many = key == "vi";
    tree.title = many ? "items of 60 MB" : "items of 32 MiB";
    ContentStream stream(sources.large_i);
    for (int i = 0; i < (many ? 24 : 6); ++i) {
      std::string content;
      if (!stream.Take((many ? 60000000u : 32u << 20) / scale, &content)) Fail("out of system files");
      add("data/large/item" + std::to_string(i) + ".item", content);
    }
  } else {
    tree.title = "one block file";
    ContentStream stream(sources.large_iii);
    std::string content;
    if (!stream.Take((256u << 20) / scale, &content)) Fail("out of system files");
    add("world/terrain.bin", content);
  }
  return tree;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  bool quick = false;
  bool keep = false;
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--scenario" && value) {
      only = argv[++i];
    } else if (arg == "--build" && value) {
      g_build = argv[++i];
    } else if (arg == "--baseline" && value) {
      g_baseline = argv[++i];
    } else if (arg == "--engine-only") {
      g_engine_only = true;
    } else if (arg == "--second-block-size" && value) {
      g_second_block_size = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--runs" && value) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(
          stderr,
          "usage: brimvale_patch_bench [--quick] [--runs N] [--scenario i|ii|iin|iii|iv|v|vi] [--build DIR] "
          "[--keep] [--baseline DIR] [--engine-only] [--second-block-size BYTES]\n");
      return 2;
    }
  }
  if (runs == 0) runs = quick ? 1 : 3;
  if (g_build.empty()) {
    const char* env = std::getenv("BRIMVALE_BUILD_DIR");
    g_build = env ? env : fs::canonical("/proc/self/exe").parent_path().parent_path().string();
  }
  ::signal(SIGPIPE, SIG_IGN);
  const Sources sources = SplitSources(SystemFiles());
  std::printf("brimvale_patch_bench: %u cores; trees cut from %zu small and %zu larger system files%s\n",
              std::max(1u, static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN))),
              sources.small.size() + sources.spare_small.size(),
              sources.large_i.size() + sources.large_iii.size(),
              quick ? " (quick: trees a tenth of the size)" : "");
  for (const std::string key : {"i", "ii", "iin", "iii", "iv", "v", "vi"}) {
    if (!only.empty() && only != key) continue;
    std::string pattern = (fs::temp_directory_path() / "brimvale-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) Fail("mkdtemp failed");
    const std::string work = pattern;
    Tree tree = MakeTree(key, quick, sources, work + "/src");
    RunScenario(tree, work, runs, sources);
    if (keep) {
      std::printf("  kept: %s\n", work.c_str());
      continue;
    }
    std::error_code error;
    fs::remove_all(work, error);
  }
  return 0;
}
