// The HTTP release reader against a real nginx on loopback: the pointer file, whole files,
// batched ranges over HTTP/1.1 and HTTPS with HTTP/2, and the answers that must be refused.
#include "patch/http_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>

#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace brimvale::patch {
namespace {

using testing::NginxServer;
using testing::TempDir;

// The same seed gives the same bytes on each run, and random content makes a range read from the
// wrong offset show up as a mismatch.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class HttpReleaseTest : public ::testing::Test {
 protected:
  // The same release is laid out under three URL prefixes, so a test picks the server's behaviour
  // by prefix while the expected bytes stay in pack_. A skip or a failed ASSERT here keeps the
  // test body from running, so the bodies can use server_ without a check.
  void SetUp() override {
    if (!testing::NginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    pack_ = RandomBytes(3 << 20, 1);
    for (const char* base : {"", "norange/", "slow/"}) {
      std::string b = base;
      root_.Write(b + "current", "r2\n");
      root_.Write(b + "r2/main.dir", RandomBytes(5000, 2));
      root_.Write(b + "r2/main.pack", pack_);
      root_.Write(b + "r2/main.packblock", RandomBytes(100000, 3));
    }
    server_ = std::make_unique<NginxServer>(root_.path(), work_.path());
    ASSERT_TRUE(server_->running()) << work_.Read("error.log");
  }

  HttpReleaseOptions Options(const std::string& url) {
    HttpReleaseOptions o;
    o.base_url = url;
    o.ca_file = server_->ca_file();
    return o;
  }

  // Members are destroyed in reverse order, so the server goes before the two folders it works in.
  TempDir root_, work_;
  std::string pack_;
  std::unique_ptr<NginxServer> server_;
};

TEST_F(HttpReleaseTest, ReadsPointerFilesAndBatchesOverHttp1AndHttp2) {
  for (const std::string& url : {server_->http_url(), server_->https_url()}) {
    SCOPED_TRACE(url);
    HttpRelease release(Options(url));
    ASSERT_TRUE(release.resolve_current()) << release.last_error();
    EXPECT_EQ(release.folder(), "r2");
    std::string dir;
    ASSERT_TRUE(release.get_file("main.dir", 1 << 20, &dir));
    EXPECT_EQ(dir, root_.Read("r2/main.dir"));

    // Adjacent ranges (joined), scattered ones, an empty one and one at the very end.
    std::vector<Range> ranges = {{0, 100}, {100, 5000}, {90000, 1}, {7, 0}, {400000, 65536},
                                 {static_cast<uint32_t>(pack_.size() - 10), 10}};
    // Forty more ranges, unsorted and free to overlap. An offset is at most size - 2001 and a
    // length at most 2000, so the end stays inside the pack.
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i)
      ranges.push_back({static_cast<uint32_t>(rng() % (pack_.size() - 2000)),
                        static_cast<uint32_t>(1 + rng() % 2000)});
    // Bytes must come back in the order the ranges were asked for, however the transfers were
    // grouped; {7, 0} adds nothing.
    std::string expected;
    for (auto& r : ranges) expected += pack_.substr(r.offset, r.length);
    std::vector<uint8_t> buffer(kBatchBufferSize);
    long long n = release.read_ranges(kWhichPack, ranges.data(),
                                      static_cast<uint32_t>(ranges.size()), buffer.data(),
                                      buffer.size());
    // This has to be an ASSERT: n sets the end of the string built next, and -1 would put it
    // before the start.
    ASSERT_EQ(n, static_cast<long long>(expected.size())) << release.last_error();
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n), expected);
  }
  // Keep-alive on HTTP/1.1 and multiplexing on HTTP/2: a few connections carried everything.
  std::set<std::string> http1, http2;
  // The text before the first space identifies the connection, so each set counts distinct
  // connections rather than requests.
  for (const auto& line : server_->AccessLog()) {
    std::string connection = line.substr(0, line.find(' '));
    (line.find(" HTTP/2.0 ") != std::string::npos ? http2 : http1).insert(connection);
  }
  // Without this, a fall back to HTTP/1.1 on the https URL would leave http2 empty and still pass
  // its upper bound.
  EXPECT_GE(http2.size(), 1u);
  EXPECT_LE(http1.size(), kMaxRangeRequestsInFlight);
  EXPECT_LE(http2.size(), 2u);
}

TEST_F(HttpReleaseTest, RefusesWrongAnswers) {
  std::vector<uint8_t> buffer(kBatchBufferSize);
  Range one{1000, 4096};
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
    HttpRelease release(Options(c.url));
    // Setting the folder directly skips the pointer file, so a failure belongs to the range
    // request itself. r9 is a valid name with no folder behind it.
    ASSERT_TRUE(release.use_folder(c.folder));
    std::fill(buffer.begin(), buffer.end(), 0);
    EXPECT_EQ(release.read_ranges(kWhichPack, &one, 1, buffer.data(), buffer.size()), -1);
    EXPECT_FALSE(release.last_error().empty());
    std::string text;
    if (c.folder == "r9") {
      EXPECT_FALSE(release.get_file("main.dir", 1 << 20, &text));
    }
  }
  // Whole files are capped.
  HttpRelease release(Options(server_->http_url()));
  ASSERT_TRUE(release.use_folder("r2"));
  std::string text;
  // main.dir is 5000 bytes, so this cap is one byte short.
  EXPECT_FALSE(release.get_file("main.dir", 4999, &text));
  // A batch larger than its buffer is refused before any request.
  Range big{0, 200};
  EXPECT_EQ(release.read_ranges(kWhichPack, &big, 1, buffer.data(), 100), -1);
  // A pointer that is not a release name.
  root_.Write("bad/current", "../etc\n");
  HttpRelease bad(Options(server_->http_url("bad/")));
  EXPECT_FALSE(bad.resolve_current());
  // A certificate from an authority nobody trusts.
  HttpReleaseOptions untrusted = Options(server_->https_url());
  // With no CA file named, the test server's own authority is unknown and the connection must
  // fail.
  untrusted.ca_file.clear();
  HttpRelease strange(untrusted);
  EXPECT_FALSE(strange.resolve_current());
}

TEST_F(HttpReleaseTest, SlowServerAndStopRequestEndTransfers) {
  std::vector<uint8_t> buffer(kBatchBufferSize);
  Range range{0, 200000};
  {
    HttpReleaseOptions o = Options(server_->http_url("slow/"));
    // The transfer is to be given up once it stays below 65536 bytes per second for one second.
    o.low_speed_bytes = 64 * 1024;
    o.low_speed_seconds = 1;
    HttpRelease release(o);
    ASSERT_TRUE(release.use_folder("r2"));
    EXPECT_EQ(release.read_ranges(kWhichPack, &range, 1, buffer.data(), buffer.size()), -1);
  }
  std::atomic<bool> stop{false};
  HttpReleaseOptions o = Options(server_->http_url("slow/"));
  // The speed limits keep their defaults here; the callback is what should end the transfer. The
  // flag is atomic because another thread sets it.
  o.cancelled = [&stop] { return stop.load(); };
  HttpRelease release(o);
  ASSERT_TRUE(release.use_folder("r2"));
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto begin = std::chrono::steady_clock::now();
  // An EXPECT, not an ASSERT: returning here would destroy stopper before its join, which
  // terminates the program.
  EXPECT_EQ(release.read_ranges(kWhichPack, &range, 1, buffer.data(), buffer.size()), -1);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
}

TEST(HttpReleaseRules, UrlsAndNames) {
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
  // Plain http needs the flag, a key or a loopback host. The host counts as a whole, so
  // 127.0.0.1.cdn.example gains nothing from its first characters. A user part, a query, a space
  // or an empty host is refused.
  for (const auto& u : urls)
    EXPECT_EQ(http_url_allowed(u.url, u.plain_allowed, u.key), u.allowed) << u.url;
  for (const char* good : {"1", "v1_3", "0x0001-0003", "ABCxyz09"}) EXPECT_TRUE(valid_release_name(good));
  // A name with a newline is refused, yet the pointer file holds "r2\n", so the line end has to go
  // before the name is checked.
  for (const char* bad : {"", ".", "..", "1.3", "a/b", "a b", "x\n"}) EXPECT_FALSE(valid_release_name(bad));
  EXPECT_FALSE(valid_release_name(std::string(65, 'a')));
}

}  // namespace
}  // namespace brimvale::patch
