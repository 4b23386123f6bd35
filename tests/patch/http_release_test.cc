// The HTTP release reader against a real nginx on loopback: the pointer file, whole files,
// batched ranges over HTTP/1.1 and HTTPS with HTTP/2, and the answers that must be refused.
#include "patch/http_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <functional>
#include <set>
#include <string>

#include "patch/format.h"
#include "patch/loopback_server.h"
#include "patch/protocol.h"
#include "patch/repository.h"
#include "patch/session_params.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace brimvale::patch {
namespace {

using testing::NginxServer;
using testing::TempDir;

// The generator is seeded, so the same size and seed give the same bytes on every run. Each byte
// is the low eight bits of one generator output.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The fixture writes release r2 three times below one web root and serves that root with nginx. A
// test chooses the server's behaviour by the URL prefix alone: none, "norange/" or "slow/".
class HttpReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here returns from SetUp and keeps the test body from running, so the tests may use
    // server_ without checking it for null.
    if (!testing::NginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    // The pack is 3 MiB, 3145728 bytes, and a copy stays in pack_ so that tests can cut the
    // expected bytes straight from it.
    pack_ = RandomBytes(3 << 20, 1);
    for (const char* base : {"", "norange/", "slow/"}) {
      std::string b = base;
      root_.Write(b + "current", "r2\n");
      root_.Write(b + "r2/main.dir", RandomBytes(5000, 2));
      root_.Write(b + "r2/main.pack", pack_);
      root_.Write(b + "r2/main.packblock", RandomBytes(100000, 3));
    }
    server_ = std::make_unique<NginxServer>(root_.path(), work_.path());
    // A fatal failure in SetUp also keeps the test body from running. The message carries nginx's
    // own error log, read from the work directory.
    ASSERT_TRUE(server_->running()) << work_.Read("error.log");
  }

  // Needs server_ to be set. The CA file is what lets a client accept the fixture's HTTPS
  // certificate; a test that wants a refusal clears it afterwards.
  HttpReleaseOptions Options(const std::string& url) {
    HttpReleaseOptions o;
    o.base_url = url;
    o.ca_file = server_->ca_file();
    return o;
  }

  // Members are destroyed in reverse order, so server_ goes first, while the directories it was
  // started with still exist.
  TempDir root_, work_;
  std::string pack_;
  std::unique_ptr<NginxServer> server_;
};

// The same reads run once per URL scheme against one server, so its access log holds both rounds
// and is split by protocol only at the end.
TEST_F(HttpReleaseTest, ReadsPointerFilesAndBatchesOverHttp1AndHttp2) {
  for (const std::string& url : {server_->http_url(), server_->https_url()}) {
    SCOPED_TRACE(url);
    HttpRelease release(Options(url));
    ASSERT_TRUE(release.ResolveCurrent()) << release.last_error();
    EXPECT_EQ(release.folder(), "r2");
    std::string dir;
    ASSERT_TRUE(release.GetFile("main.dir", 1 << 20, &dir));
    EXPECT_EQ(dir, root_.Read("r2/main.dir"));

    // Adjacent ranges (joined), scattered ones, an empty one and one at the very end.
    std::vector<Range> ranges = {{0, 100}, {100, 5000},     {90000, 1},
                                 {7, 0},   {400000, 65536}, {static_cast<uint32_t>(pack_.size() - 10), 10}};
    std::mt19937 rng(7);
    // The offset is at most size - 2001 and the length at most 2000, so a random range ends at or
    // before size - 1 and never runs past the pack.
    for (int i = 0; i < 40; ++i)
      ranges.push_back(
          {static_cast<uint32_t>(rng() % (pack_.size() - 2000)), static_cast<uint32_t>(1 + rng() % 2000)});
    std::string expected;
    // The expected bytes follow the order of the request list, not the order in the file, and the
    // empty range adds nothing. ReadRanges must therefore put joined and scattered pieces back in
    // the caller's order.
    for (auto& r : ranges) expected += pack_.substr(r.offset, r.length);
    std::vector<uint8_t> buffer(kBatchBufferSize);
    long long n = release.ReadRanges(kWhichPack, ranges.data(), static_cast<uint32_t>(ranges.size()),
                                     buffer.data(), buffer.size());
    // This has to be fatal: the next line adds n to an iterator, and a result of -1 would point
    // before the buffer.
    ASSERT_EQ(n, static_cast<long long>(expected.size())) << release.last_error();
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n), expected);
  }
  // Keep-alive on HTTP/1.1 and multiplexing on HTTP/2: a few connections carried everything.
  std::set<std::string> http1, http2;
  for (const auto& line : server_->AccessLog()) {
    // The first word of a log line serves as the connection's name. Putting it in a set makes the
    // sizes below count connections, however many requests each one carried.
    std::string connection = line.substr(0, line.find(' '));
    (line.find(" HTTP/2.0 ") != std::string::npos ? http2 : http1).insert(connection);
  }
  // At least one HTTP/2 connection shows that the HTTPS round really negotiated it and did not
  // fall back to HTTP/1.1.
  EXPECT_GE(http2.size(), 1u);
  EXPECT_LE(http1.size(), kMaxRangeRequestsInFlight);
  EXPECT_LE(http2.size(), 2u);
}

TEST_F(HttpReleaseTest, RefusesWrongAnswers) {
  std::vector<uint8_t> buffer(kBatchBufferSize);
  Range one{1000, 4096};
  // The first case names a folder that exists behind a server that answers with the whole file;
  // the second names a folder that was never written.
  struct Case {
    std::string url;
    std::string folder;
    const char* what;
  } cases[] = {
      {server_->http_url("norange/"), "r2", "a server that ignores Range"},
      {server_->http_url(), "r9", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new reader for each case, so an error text left by the previous case cannot satisfy the
    // check on last_error.
    HttpRelease release(Options(c.url));
    // UseFolder is expected to accept r9 although the server has no such folder; the miss must
    // show up when something is read from it.
    ASSERT_TRUE(release.UseFolder(c.folder));
    std::fill(buffer.begin(), buffer.end(), 0);
    EXPECT_EQ(release.ReadRanges(kWhichPack, &one, 1, buffer.data(), buffer.size()), -1);
    EXPECT_FALSE(release.last_error().empty());
    std::string text;
    // A server that ignores Range can still deliver whole files properly, so GetFile is expected
    // to fail only for the folder that does not exist.
    if (c.folder == "r9") {
      EXPECT_FALSE(release.GetFile("main.dir", 1 << 20, &text));
    }
  }
  // Whole files are capped.
  HttpRelease release(Options(server_->http_url()));
  ASSERT_TRUE(release.UseFolder("r2"));
  std::string text;
  // The file holds 5000 bytes, so a cap of 4999 is exceeded by a single byte.
  EXPECT_FALSE(release.GetFile("main.dir", 4999, &text));
  // A batch larger than its buffer is refused before any request.
  Range big{0, 200};
  EXPECT_EQ(release.ReadRanges(kWhichPack, &big, 1, buffer.data(), 100), -1);
  // A pointer that is not a release name.
  root_.Write("bad/current", "../etc\n");
  // The pointer file is written while nginx is already running. Its text holds dots and a slash,
  // which valid_release_name refuses, so it must not become the release folder.
  HttpRelease bad(Options(server_->http_url("bad/")));
  EXPECT_FALSE(bad.ResolveCurrent());
  // A certificate from an authority nobody trusts.
  HttpReleaseOptions untrusted = Options(server_->https_url());
  // The same URL resolves in the first test with the fixture's CA file, so clearing that one
  // option is what has to make this fail.
  untrusted.ca_file.clear();
  HttpRelease strange(untrusted);
  EXPECT_FALSE(strange.ResolveCurrent());
}

// Two separate ways out of a slow transfer: the reader's own minimum speed, then a stop flag
// raised by another thread while ReadRanges is blocked.
TEST_F(HttpReleaseTest, SlowServerAndStopRequestEndTransfers) {
  std::vector<uint8_t> buffer(kBatchBufferSize);
  Range range{0, 200000};
  {
    HttpReleaseOptions o = Options(server_->http_url("slow/"));
    // With these two options a transfer that stays below 64 KiB per second for one second should
    // be given up, and ReadRanges then returns -1.
    o.low_speed_bytes = 64 * 1024;
    o.low_speed_seconds = 1;
    HttpRelease release(o);
    ASSERT_TRUE(release.UseFolder("r2"));
    EXPECT_EQ(release.ReadRanges(kWhichPack, &range, 1, buffer.data(), buffer.size()), -1);
  }
  // Atomic because the stopper thread sets it while the transfer polls it through the callback. It
  // is declared before the reader, so it outlives the reference the callback holds.
  std::atomic<bool> stop{false};
  HttpReleaseOptions o = Options(server_->http_url("slow/"));
  o.cancelled = [&stop] { return stop.load(); };
  HttpRelease release(o);
  ASSERT_TRUE(release.UseFolder("r2"));
  // Started only after the last ASSERT: a fatal check returns from the test, and destroying a
  // thread that was not joined would terminate the program.
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(release.ReadRanges(kWhichPack, &range, 1, buffer.data(), buffer.size()), -1);
  stopper.join();
  // The flag goes up after about 300 ms, so the limit leaves ample room for the transfer to notice
  // it while still catching one that ignores it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
}

// A web server scripted per request: answer(path, range header, request number) gives the
// raw reply; every connection serves one request and closes.
class ScriptedWebServer {
 public:
  using Answer = std::function<std::string(const std::string& path, const std::string& range, int n)>;
  explicit ScriptedWebServer(Answer answer)
      : answer_(std::move(answer)), server_([this](int fd) { Serve(fd); }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/rel"; }
  uint16_t port() const { return server_.port(); }
  int requests() const { return requests_.load(); }

 private:
  // Reads a byte at a time so that it stops exactly at the blank line. A client that hangs up
  // early, or a head that reaches 8192 bytes without one, gets no reply and is not counted.
  void Serve(int fd) {
    std::string head;
    char c;
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
      head += c;
    if (head.find("\r\n\r\n") == std::string::npos) return;
    // The path is the text between the first two spaces: "GET /rel/r1/main.pack HTTP/1.1" has its
    // first space at 3, so the path starts at 4 and ends before " HTTP/1.1".
    const size_t path_start = head.find(' ') + 1;
    const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
    std::string range;
    // The searched text is 15 characters long, so the value starts at at + 15. The search for the
    // line's end starts at at + 2 to step over the line break that was just matched. "Range:
    // bytes=100-199" gives "100-199"; without the header the string stays empty.
    if (size_t at = head.find("\r\nRange: bytes="); at != std::string::npos)
      range = head.substr(at + 15, head.find("\r\n", at + 2) - at - 15);
    // The first request gets number 0. The counter rises before the reply is sent, so a client
    // that has its answer already finds the request counted in requests().
    std::string reply = answer_(path, range, requests_++);
    testing::WriteFully(fd, reply.data(), reply.size());
  }

  // server_ comes last so that the answer function and the counter exist before a connection can
  // use them, and are destroyed only after it.
  Answer answer_;
  std::atomic<int> requests_{0};
  testing::LoopbackServer server_;
};

// The announced length is separate from the body so that a reply can promise more than it sends.
// Each extra header must bring its own line break, because the next header is appended directly.
std::string Reply(const std::string& status, const std::string& headers, const std::string& body,
                  size_t length) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + headers +
         "Connection: close\r\n\r\n" + body;
}

std::string Reply(const std::string& status, const std::string& headers, const std::string& body) {
  return Reply(status, headers, body, body.size());
}

// Each wrong answer to a range request fails with its own code, and only what is worth asking
// again (busy, cut short) is asked again.
TEST(HttpReleaseAnswers, EachWrongAnswerHasItsOwnCode) {
  const std::string file(10000, 'x');
  std::string redirect_target;
  struct Case {
    const char* what;
    std::function<std::string()> reply;
    int code;
    int requests;  // with one retry allowed
  } cases[] = {
      {"another range",
       [&] {
         // The request is for bytes 0-4095. This reply has the right length, 4096, but starts one
         // byte later, so a check of the length alone would let it through.
         return Reply("206 Partial Content", "Content-Range: bytes 1-4096/10000\r\n", file.substr(1, 4096));
       },
       kResultHttpWrongRange, 1},
      {"the whole file", [&] { return Reply("200 OK", "", file); }, kResultHttpWholeFile, 1},
      {"503", [&] { return Reply("503 Service Unavailable", "", "busy"); }, kResultHttpErrorStatus, 2},
      {"404", [&] { return Reply("404 Not Found", "", "none"); }, kResultHttpErrorStatus, 1},
      {"a reply cut short",
       [&] {
         // Announces 4096 bytes, sends 100 and closes the connection.
         return Reply("206 Partial Content", "Content-Range: bytes 0-4095/10000\r\n", file.substr(0, 100),
                      4096);
       },
       kResultHttpShortBody, 2},
      {"a redirect to 127.0.0.1 as one number",
       [&] { return Reply("302 Found", "Location: " + redirect_target + "\r\n", ""); }, kResultHttpRedirect,
       1},
      {"the same without a scheme",
       [&] { return Reply("301 Moved", "Location: " + redirect_target.substr(5) + "\r\n", ""); },
       kResultHttpRedirect, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server per case starts the request count at zero, so the count shows directly whether
    // the reader asked again.
    ScriptedWebServer server([&](const std::string&, const std::string&, int) { return c.reply(); });
    // Followed, the redirect would come back to this very server as a second request.
    redirect_target = "http://2130706433:" + std::to_string(server.port()) + "/rel/r1/main.pack";
    HttpReleaseOptions options;
    options.base_url = server.url();
    // One retry turns a repeatable failure into exactly two requests, while a final one stays at
    // one.
    options.busy_retries = 1;
    HttpRelease release(options);
    ASSERT_TRUE(release.UseFolder("r1"));
    std::vector<uint8_t> buffer(4096);
    EXPECT_FALSE(release.GetRange("main.pack", 0, 4096, buffer.data()));
    EXPECT_EQ(release.failure_code(), c.code) << release.last_error();
    EXPECT_EQ(server.requests(), c.requests);
  }
}

// A busy server's Retry-After is waited for, and an allowed redirect is followed.
TEST(HttpReleaseAnswers, RetryAfterIsHonouredAndAllowedRedirectsFollowed) {
  const std::string file = RandomBytes(10000, 5);
  // Always answers with bytes 100-199, whatever was asked, so the reads below must request exactly
  // 100 bytes at offset 100.
  auto range_reply = [&] {
    return Reply("206 Partial Content", "Content-Range: bytes 100-199/10000\r\n", file.substr(100, 100));
  };
  // Only request 0 is told to come back in a second. The retry count is left at its default, which
  // has to allow at least one retry.
  ScriptedWebServer busy([&](const std::string&, const std::string&, int n) {
    return n == 0 ? Reply("503 Service Unavailable", "Retry-After: 1\r\n", "") : range_reply();
  });
  HttpReleaseOptions options;
  options.base_url = busy.url();
  HttpRelease release(options);
  ASSERT_TRUE(release.UseFolder("r1"));
  std::vector<uint8_t> buffer(100);
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(release.GetRange("main.pack", 100, 100, buffer.data())) << release.last_error();
  // Only a lower bound: the wait may be longer than the server asked for, but not shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), file.substr(100, 100));
  EXPECT_EQ(busy.requests(), 2);

  ScriptedWebServer moved([&](const std::string& path, const std::string&, int) {
    // Searching backwards from position 0 tests for a prefix. The first request,
    // /rel/r1/main.pack, is sent to /moved/rel/r1/main.pack on the same host, and that second
    // request gets the data, hence two requests in all.
    return path.rfind("/moved/", 0) == 0 ? range_reply()
                                         : Reply("302 Found", "Location: /moved" + path + "\r\n", "");
  });
  options.base_url = moved.url();
  HttpRelease follower(options);
  ASSERT_TRUE(follower.UseFolder("r1"));
  ASSERT_TRUE(follower.GetRange("main.pack", 100, 100, buffer.data())) << follower.last_error();
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), file.substr(100, 100));
  EXPECT_EQ(moved.requests(), 2);
}

// A body without end: a range of the directory file's header is answered with a header that
// says the file holds 152 bytes; every other request gets bytes until the client hangs up.
class EndlessWebServer {
 public:
  EndlessWebServer() : server_([this](int fd) { Serve(fd); }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/rel"; }
  uint64_t sent() const { return sent_.load(); }

 private:
  // Which answer is given depends on the Range header alone, not on the path, so a whole-file
  // request gets the endless body too.
  void Serve(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && ::recv(fd, &c, 1, 0) == 1)
      head += c;
    // Matches only a request for exactly the first 52 bytes. The total of 152 in the reply is
    // those 52 plus the 100 bytes of tree stream set in the header.
    if (head.find("\r\nRange: bytes=0-51\r\n") != std::string::npos) {
      DirHeader h;
      h.tree_stream_size = 100;
      std::string header(kDirHeaderSize, '\0');
      h.Serialize(reinterpret_cast<uint8_t*>(header.data()));
      std::string reply = Reply("206 Partial Content", "Content-Range: bytes 0-51/152\r\n", header);
      testing::WriteFully(fd, reply.data(), reply.size());
      return;
    }
    // There is no Content-Length, so the client cannot learn the size in advance and has to
    // enforce its cap while the bytes arrive.
    const std::string start = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    if (!testing::WriteFully(fd, start.data(), start.size())) return;
    const std::string chunk(64 << 10, 'z');
    // Ends when a write fails because the client hung up. The 256 MiB limit, shared by all
    // connections, keeps the test finite if the client never does.
    while (sent_.load() < (256ull << 20) && testing::WriteFully(fd, chunk.data(), chunk.size()))
      sent_ += chunk.size();
  }

  std::atomic<uint64_t> sent_{0};
  testing::LoopbackServer server_;
};

// An endless body holds no more than its cap in memory, and the directory file's cap is the
// size its header says, not the largest directory file there could be.
TEST(HttpReleaseAnswers, EndlessBodiesStopAtTheirCap) {
  {
    EndlessWebServer server;
    HttpReleaseOptions options;
    options.base_url = server.url();
    HttpRelease release(options);
    ASSERT_TRUE(release.UseFolder("r1"));
    std::string text;
    EXPECT_FALSE(release.GetFile("main.release", 100000, &text));
    // Checks the capacity, not the size, because the cap is about memory held and a string can
    // reserve far more than it contains.
    EXPECT_LE(text.capacity(), 100000u);
  }
  EndlessWebServer server;
  HttpReleaseOptions options;
  options.base_url = server.url();
  PatchClient client;
  client.http = std::make_shared<HttpRelease>(options);
  ASSERT_TRUE(client.http->UseFolder("r1"));
  // The switch is set around this one fetch. The check in between is not fatal, so the network is
  // turned off again even when it fails.
  set_network_enabled(true);
  TempDir dir;
  EXPECT_NE(client_get_main(&client, dir.file("fetched").c_str()), 0);
  set_network_enabled(false);
  // What the client took in before it hung up is far below the 64 MiB of the largest file.
  EXPECT_LT(server.sent(), 16ull << 20);
}

TEST(HttpReleaseRules, RedirectTargetsAndRetryAfter) {
  // A plain target passes from a loopback base only when it is loopback in dotted form; other
  // spellings of the address are refused. HTTPS targets pass from either kind of base unless they
  // carry a user name, and an HTTPS base never steps down to plain HTTP, not even to loopback.
  struct {
    const char* base;
    const char* target;
    bool allowed;
  } redirects[] = {
      {"http://127.0.0.1:8080/r", "http://127.0.0.1:9090/x", true},
      {"http://127.0.0.1:8080/r", "http://2130706433:8080/x", false},
      {"http://127.0.0.1:8080/r", "http://0x7f000001:8080/x", false},
      {"http://127.0.0.1:8080/r", "http://cdn.example/x", false},
      {"http://127.0.0.1:8080/r", "https://cdn.example/x", true},
      {"http://127.0.0.1:8080/r", "ftp://127.0.0.1/x", false},
      {"http://127.0.0.1:8080/r", "file:///etc/passwd", false},
      {"https://rel.example/r", "http://127.0.0.1/x", false},
      {"https://rel.example/r", "https://cdn.example/x", true},
      {"https://rel.example/r", "https://user@cdn.example/x", false},
      {"http://rel.example/r", "http://cdn.example/x", true},  // plain was let in for the base
  };
  for (const auto& r : redirects)
    EXPECT_EQ(http_redirect_allowed(r.base, r.target), r.allowed) << r.base << " -> " << r.target;
  // Values are in seconds and results in milliseconds. Surrounding whitespace is ignored, and
  // large values are held at the maximum, including one too big for 64 bits, which must not wrap
  // around. A date, an empty value, trailing letters or a minus sign gives 0.
  struct {
    const char* value;
    uint32_t ms;
  } waits[] = {{" 1\r\n", 1000},
               {"0", 0},
               {"120", kRetryAfterMaxMs},
               {"99999999999999999999", kRetryAfterMaxMs},
               {"Wed, 21 Oct 2026 07:28:00 GMT", 0},
               {"", 0},
               {"5x", 0},
               {"-1", 0}};
  for (const auto& w : waits) EXPECT_EQ(retry_after_ms(w.value, std::strlen(w.value)), w.ms) << w.value;
}

TEST(HttpReleaseRules, UrlsAndNames) {
  // Plain HTTP to a remote host needs one of the two flags, while loopback hosts need neither. The
  // host must match as a whole: 127.0.0.1.cdn.example only begins like loopback and is refused.
  // Neither flag helps another scheme.
  struct {
    const char* url;
    bool plain_allowed, key, allowed;
  } urls[] = {
      {"https://cdn.example/releases", false, false, true},
      {"http://cdn.example/releases", false, false, false},
      {"http://cdn.example/releases", true, false, true},
      {"http://cdn.example/releases", false, true, true},
      {"http://127.0.0.1:8080/r", false, false, true},
      {"http://localhost/r", false, false, true},
      {"http://[::1]:81/r", false, false, true},
      {"http://127.0.0.1.cdn.example/r", false, false, false},
      {"http://user@127.0.0.1/r", false, false, false},
      {"ftp://cdn.example/r", true, true, false},
      {"https://cdn.example/r?x=1", false, false, false},
      {"https:///r", false, false, false},
      {"https://cdn.example/a b", false, false, false},
  };
  for (const auto& u : urls) EXPECT_EQ(http_url_allowed(u.url, u.plain_allowed, u.key), u.allowed) << u.url;
  for (const char* good : {"1", "v1_3", "0x0001-0003", "ABCxyz09"}) EXPECT_TRUE(valid_release_name(good));
  // Dots are refused anywhere in a name, not just as "." and "..", so "1.3" fails as well. The
  // trailing line break shows that a pointer file's text must be trimmed before this check.
  for (const char* bad : {"", ".", "..", "1.3", "a/b", "a b", "x\n"}) EXPECT_FALSE(valid_release_name(bad));
  EXPECT_FALSE(valid_release_name(std::string(65, 'a')));
}

}  // namespace
}  // namespace brimvale::patch
