// The transfer client against the development web host on loopback.
#include "network/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback_env.h"
#include "support/dev_host.h"
#include "support/native_socket.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

using testing::DevHost;
using Fault = testing::DevHostFault;
using testing::TempDir;

// The lock lets OnProgress run on another thread than the test's. values() hands out a copy, so a
// test can walk the list without holding the lock.
class RecordingListener : public ProgressListener {
 public:
  void OnProgress(float fraction) override {
    std::lock_guard<std::mutex> guard(lock_);
    values_.push_back(fraction);
  }
  std::vector<float> values() {
    std::lock_guard<std::mutex> guard(lock_);
    return values_;
  }

 private:
  std::mutex lock_;
  std::vector<float> values_;
};

// A spec that does not parse fails the test through EXPECT_TRUE, but the fault is still returned
// and the test goes on.
Fault MakeFault(const char* spec) {
  Fault fault;
  EXPECT_TRUE(testing::ParseDevHostFault(spec, &fault)) << spec;
  return fault;
}

// Content that shows a misplaced byte.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  // The i * 131 part alone would repeat every 256 bytes; i / 251 shifts it, so byte 0 is 0 and
  // byte 256 is 1. The whole pattern repeats after 251 * 256 = 64256 bytes, so a cut at a multiple
  // of that would hide a misplaced piece. The 70000 used below is not one: byte 70000 is 102, not
  // 0.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return text;
}

class TransferTest : public ::testing::Test {
 protected:
  // libcurl reads proxy settings from the environment, so they go first, or loopback requests
  // could be sent to a proxy. A skip leaves SetUp before the host is started, and the test body
  // does not run. The time-out is set after ApplyDefaults so that the 10 seconds are what stands.
  void SetUp() override {
    testing::ClearProxyEnvironment();
    site_.Write("update/filever.txt", "brimvalelauncher.exe 1.0.0.2\n");
    site_.Write("update/big.bin", big_);
    site_.Write("update/target.txt", "arrived");
    if (const std::string missing = testing::DevHostMissing(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_GT(host_.Start(), 0);
    ApplyDefaults(handle_);
    curl_easy_setopt(handle_.get(), CURLOPT_TIMEOUT, 10L);
  }
  // The query is set for the whole process, not for one fixture, so a fake left in place would
  // reach the tests that follow.
  void TearDown() override { SetFreeSpaceQueryForTesting(nullptr); }

  std::string Url(const std::string& path) const { return host_.BaseUrl() + path; }
  // Fault paths begin with a slash, while Url() takes them without one because it appends them to
  // the base.
  void Fail(const std::string& path, const char* spec) { host_.SetFault(path, MakeFault(spec)); }
  // Keeps only lines that begin with "GET ", so the size query that comes before a download is not
  // counted. A line ends in the requested range, or in "-" when there was none.
  std::vector<std::string> Gets() const {
    std::vector<std::string> gets;
    for (const std::string& line : host_.Requests()) {
      if (line.rfind("GET ", 0) == 0) gets.push_back(line);
    }
    return gets;
  }

  const std::string big_ = Pattern(300000);
  TempDir site_;
  TempDir local_;
  // Must stay below site_: members are built in order of declaration and this one reads site_'s
  // path. They are destroyed in reverse, so the host goes before the folder it serves.
  DevHost host_{site_.path().string()};
  CurlEasy handle_;
};

TEST_F(TransferTest, FetchToBufferHoldsOneBodyAndReportsFromZeroToOne) {
  RecordingListener listener;
  std::string buffer;
  buffer.reserve(512);
  EXPECT_EQ(FetchToBuffer(handle_, Url("update/filever.txt"), &buffer, 15, &listener), CURLE_OK);
  EXPECT_EQ(buffer, "brimvalelauncher.exe 1.0.0.2\n");
  std::vector<float> values = listener.values();
  // Only the first and last values are certain; how many ticks fall between them depends on
  // timing.
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values.front(), 0.0f);
  EXPECT_EQ(values.back(), 1.0f);

  // The handle carries no writer afterwards: a later transfer cannot reach the old buffer.
  std::string again;
  EXPECT_EQ(FetchToBuffer(handle_, Url("update/target.txt"), &again, 15, nullptr), CURLE_OK);
  EXPECT_EQ(again, "arrived");
  EXPECT_EQ(buffer, "brimvalelauncher.exe 1.0.0.2\n");
}

TEST_F(TransferTest, FetchToBufferFollowsRedirects) {
  Fail("/update/filever.txt", "redirect=/update/target.txt");
  std::string buffer;
  EXPECT_EQ(FetchToBuffer(handle_, Url("update/filever.txt"), &buffer, 15, nullptr), CURLE_OK);
  EXPECT_EQ(buffer, "arrived");
}

// A redirect to where a base could not be is never asked for: 127.0.0.1 written as one number
// (which the library would read as that address), another scheme, user information.
TEST_F(TransferTest, RedirectTargetsPassTheBaseRuleBeforeTheyAreAsked) {
  const std::string port = std::to_string(host_.port());
  // Every target leads back to this same host, so a redirect wrongly followed would show up in its
  // request list. The number is 127 * 16777216 + 1 = 2130706433, which is 0x7f000001.
  for (const std::string& target :
       {"http://2130706433:" + port + "/update/target.txt",
        "http://0x7f000001:" + port + "/update/target.txt", "//2130706433:" + port + "/update/target.txt",
        "http://user@127.0.0.1:" + port + "/update/target.txt"}) {
    SCOPED_TRACE(target);
    // Starts each target with an empty list, so that a line found below belongs to this target
    // alone.
    host_.ClearFaults();
    host_.ClearRequests();
    Fail("/update/filever.txt", ("redirect=" + target).c_str());
    std::string buffer;
    EXPECT_NE(FetchToBuffer(handle_, Url("update/filever.txt"), &buffer, 15, nullptr), CURLE_OK);
    for (const std::string& line : Gets()) EXPECT_EQ(line.find("target.txt"), std::string::npos) << line;
  }
  // The same target written as a base would be is followed.
  host_.ClearFaults();
  Fail("/update/filever.txt", ("redirect=http://127.0.0.1:" + port + "/update/target.txt").c_str());
  std::string buffer;
  EXPECT_EQ(FetchToBuffer(handle_, Url("update/filever.txt"), &buffer, 15, nullptr), CURLE_OK);
  EXPECT_EQ(buffer, "arrived");
  // Asks the rule directly, without a transfer. Moving from http to https is allowed, the way back
  // is not. Shortened, octal or out-of-range IPv4 forms are refused (127.1, 017700000001, a last
  // part of 256), while a host name may begin with a digit.
  struct {
    const char* url;
    const char* target;
    bool allowed;
  } cases[] = {
      {"http://up.example/u", "/update/x", true},
      {"http://up.example/u", "https://cdn.example/x", true},
      {"https://up.example/u", "http://cdn.example/x", false},
      {"http://up.example/u", "ftp://cdn.example/x", false},
      {"http://up.example/u", "file:///etc/passwd", false},
      {"http://up.example/u", "http://[::1]:80/x", true},
      {"http://up.example/u", "http://127.1/x", false},
      {"http://up.example/u", "http://017700000001/x", false},
      {"http://up.example/u", "http://10.0.0.256/x", false},
      {"http://up.example/u", "http://1password.example/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(RedirectAllowed(c.url, c.target), c.allowed) << c.target;
}

TEST_F(TransferTest, FetchToBufferGivesUpAfterThreeAttempts) {
  // Without "once" the fault hits every request, so each attempt gets 5 bytes and then a closed
  // connection. The buffer must be emptied between attempts, or it would end with 15 bytes instead
  // of 5.
  Fail("/update/filever.txt", "drop-after=5");
  std::string buffer;
  EXPECT_EQ(FetchToBuffer(handle_, Url("update/filever.txt"), &buffer, 15, nullptr), CURLE_PARTIAL_FILE);
  EXPECT_EQ(buffer, "brimv");  // the third attempt's bytes only
  EXPECT_EQ(Gets().size(), 3u);

  host_.ClearFaults();
  host_.ClearRequests();
  Fail("/update/filever.txt", "drop-after=5,once");
  // The buffer still holds "brimv" from the calls above, so this also shows that a new call does
  // not append to old content.
  EXPECT_EQ(FetchToBuffer(handle_, Url("update/filever.txt"), &buffer, 15, nullptr), CURLE_OK);
  EXPECT_EQ(buffer, "brimvalelauncher.exe 1.0.0.2\n");
  EXPECT_EQ(Gets().size(), 2u);

  // A separate handle for a port where nothing is expected to listen: the connection itself fails,
  // so no answer is involved.
  CurlEasy down;
  curl_easy_setopt(down.get(), CURLOPT_TIMEOUT, 5L);
  EXPECT_EQ(FetchToBuffer(down, "http://127.0.0.1:1/update/filever.txt", &buffer, 15, nullptr),
            CURLE_COULDNT_CONNECT);
}

// A host that takes the connection and closes it at once fails an attempt within a millisecond;
// the attempts after it come paced, 100 ms and then 200 ms later, not all at once.
TEST_F(TransferTest, FetchToBufferPacesItsAttempts) {
  // A bare socket is used because the test needs the moment of each accept. The port is left at 0
  // for the system to choose, and getsockname writes the chosen one back into address for the URL.
  const testing::NativeSocket listener = testing::NewNative(AF_INET);
  ASSERT_NE(listener, testing::kNoSocket);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  testing::NativeAddressSize length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> accepted;
  // The time is taken before the close. The client cannot see its attempt fail any earlier, so a
  // slow machine can only lengthen the measured gaps and the lower bounds hold. The vector needs
  // no lock because the test reads it only after join.
  std::thread closer([&] {
    for (int i = 0; i < 3; ++i) {
      const testing::NativeSocket peer = testing::AcceptNative(listener);
      if (peer == testing::kNoSocket) return;
      accepted.push_back(Clock::now());
      testing::CloseNative(peer);
    }
  });
  std::string buffer;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/update/filever.txt";
  EXPECT_NE(FetchToBuffer(handle_, url, &buffer, 15, nullptr), CURLE_OK);
  closer.join();
  testing::CloseNative(listener);
  ASSERT_EQ(accepted.size(), 3u);
  EXPECT_GE(accepted[1] - accepted[0], std::chrono::milliseconds(100));
  EXPECT_GE(accepted[2] - accepted[1], std::chrono::milliseconds(200));
}

TEST_F(TransferTest, FetchToBufferRefusesAnOversizedAnswer) {
  // One byte over the limit is the smallest body that must be refused. CURLE_WRITE_ERROR is what
  // libcurl reports when the write callback does not take all the bytes it was given.
  site_.Write("update/huge.txt", std::string(kMaxBufferedBody + 1, 'x'));
  std::string buffer;
  EXPECT_EQ(FetchToBuffer(handle_, Url("update/huge.txt"), &buffer, 15, nullptr), CURLE_WRITE_ERROR);
  EXPECT_LE(buffer.size(), kMaxBufferedBody);
}

TEST(SimulatedProgressTest, StepPerSecond) {
  // The expected steps equal 33 / timeout in whole numbers: 33 / 5 is 6, 33 / 15 is 2, and from 34
  // on the step is 0.
  const std::pair<int, int> cases[] = {{1, 33}, {5, 6}, {15, 2}, {30, 1}, {33, 1}, {34, 0}, {1000, 0}};
  for (const auto& [timeout, step] : cases) EXPECT_EQ(SimulatedProgressStep(timeout), step) << timeout;
}

TEST_F(TransferTest, SimulatedProgressTicksEverySecondWhileTheAnswerIsSlow) {
  // With 2300 ms of waiting, ticks are due at about 0, 1 and 2 seconds, giving 0.0, 0.06, 0.12,
  // 0.18, 1.0. The check for at least 4 values leaves room for one tick fewer.
  Fail("/update/filever.txt", "delay-ms=2300");
  RecordingListener listener;
  std::string buffer;
  EXPECT_EQ(FetchToBuffer(handle_, Url("update/filever.txt"), &buffer, 5, &listener), CURLE_OK);
  std::vector<float> values = listener.values();
  // 0.0, then a tick at once and one per second (6 % each at time-out 5), then 1.0.
  ASSERT_GE(values.size(), 4u);
  EXPECT_EQ(values.front(), 0.0f);
  EXPECT_EQ(values.back(), 1.0f);
  // Leaves out the first and last values, which are not ticks.
  for (size_t i = 1; i + 1 < values.size(); ++i) EXPECT_FLOAT_EQ(values[i], 0.06f * static_cast<float>(i));
}

TEST_F(TransferTest, QueryRemoteSize) {
  int64_t size = 0;
  EXPECT_EQ(QueryRemoteSize(handle_, Url("update/big.bin?t"), &size), 0);
  EXPECT_EQ(size, 300000);

  // The handle is back to GET afterwards.
  std::string buffer;
  EXPECT_EQ(FetchToBuffer(handle_, Url("update/target.txt"), &buffer, 15, nullptr), CURLE_OK);
  EXPECT_EQ(buffer, "arrived");

  Fail("/update/big.bin", "no-length");
  // An answer without a length gives -1, which no curl error code can be mistaken for; a failed
  // transfer gives the curl code, as below.
  EXPECT_EQ(QueryRemoteSize(handle_, Url("update/big.bin"), &size), -1);

  CurlEasy down;
  EXPECT_EQ(QueryRemoteSize(down, "http://127.0.0.1:1/x", &size), CURLE_COULDNT_CONNECT);
}

TEST_F(TransferTest, DownloadResumesAConnectionThatKeepsBreaking) {
  // Each answer breaks off after 70000 bytes. Four of them bring 280000, and the last 20000 fit
  // below the limit. That makes five requests, more than the three allowed without progress, so an
  // attempt that added bytes must not count towards that limit.
  Fail("/update/big.bin", "drop-after=70000");
  RecordingListener listener;
  std::string target = local_.file("updater");
  ASSERT_TRUE(DownloadToFile(handle_, Url("update/big.bin"), target, &listener));
  EXPECT_EQ(local_.Read("updater"), big_);
  EXPECT_EQ(Gets(), (std::vector<std::string>{"GET /update/big.bin -", "GET /update/big.bin bytes=70000-",
                                              "GET /update/big.bin bytes=140000-",
                                              "GET /update/big.bin bytes=210000-",
                                              "GET /update/big.bin bytes=280000-"}));
  std::vector<float> values = listener.values();
  ASSERT_FALSE(values.empty());
  // A resume must not make the reported progress jump back.
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), 1.0f);
}

TEST_F(TransferTest, DownloadStopsAfterThreeAttemptsWithoutProgress) {
  local_.Write("updater", big_.substr(0, 1000));
  // No body byte ever arrives, so no attempt lengthens the file and the third is the last.
  Fail("/update/big.bin", "drop-after=0");
  EXPECT_FALSE(DownloadToFile(handle_, Url("update/big.bin"), local_.file("updater"), nullptr));
  EXPECT_EQ(Gets().size(), 3u);
  EXPECT_EQ(local_.Read("updater"), big_.substr(0, 1000));  // kept for a later resume
}

TEST_F(TransferTest, DownloadWithoutALengthWritesNothing) {
  Fail("/update/big.bin", "no-length");
  EXPECT_FALSE(DownloadToFile(handle_, Url("update/big.bin"), local_.file("updater"), nullptr));
  // The size query fails first, so neither a GET nor the target file may follow.
  EXPECT_TRUE(Gets().empty());
  EXPECT_FALSE(std::filesystem::exists(local_.file("updater")));
}

TEST_F(TransferTest, DownloadOfACompleteFileNeedsNoGet) {
  local_.Write("updater", std::string(300000, 'k'));  // the size is all that is compared
  EXPECT_TRUE(DownloadToFile(handle_, Url("update/big.bin"), local_.file("updater"), nullptr));
  EXPECT_TRUE(Gets().empty());
  EXPECT_EQ(local_.Read("updater"), std::string(300000, 'k'));
}

TEST_F(TransferTest, DownloadRestartsAFileLongerThanTheRemoteOne) {
  // One byte too long is enough: such a file cannot be resumed, and its old bytes must all be
  // replaced.
  local_.Write("updater", std::string(300001, 'k'));
  EXPECT_TRUE(DownloadToFile(handle_, Url("update/big.bin"), local_.file("updater"), nullptr));
  EXPECT_EQ(local_.Read("updater"), big_);
}

// Kept outside the fixture because FakeFreeSpace is a plain function and has no object to read it
// from.
uint64_t g_free_bytes = 0;
bool FakeFreeSpace(std::string_view, uint64_t* bytes) {
  *bytes = g_free_bytes;
  return true;
}
bool NoFreeSpaceAnswer(std::string_view, uint64_t*) { return false; }

TEST_F(TransferTest, DownloadNeedsRoomForTheWholeFile) {
  SetFreeSpaceQueryForTesting(FakeFreeSpace);
  local_.Write("updater", big_.substr(0, 299000));  // most of it is already there
  // Only 1000 bytes are missing, yet one byte less than the full 300000 is refused: what is
  // already on disk does not lower the need.
  g_free_bytes = 299999;
  EXPECT_FALSE(DownloadToFile(handle_, Url("update/big.bin"), local_.file("updater"), nullptr));
  EXPECT_TRUE(Gets().empty());

  // Exactly the full size is enough, and the download then resumes at 299000.
  g_free_bytes = 300000;
  EXPECT_TRUE(DownloadToFile(handle_, Url("update/big.bin"), local_.file("updater"), nullptr));
  EXPECT_EQ(Gets(), std::vector<std::string>{"GET /update/big.bin bytes=299000-"});
  EXPECT_EQ(local_.Read("updater"), big_);

  // When the free space cannot be found out, the download is refused as if there were none.
  SetFreeSpaceQueryForTesting(NoFreeSpaceAnswer);
  EXPECT_FALSE(DownloadToFile(handle_, Url("update/big.bin"), local_.file("other"), nullptr));
}

TEST_F(TransferTest, DownloadFailsWhenTheTargetCannotBeOpened) {
  EXPECT_FALSE(DownloadToFile(handle_, Url("update/big.bin"), local_.file("no/such/dir/updater"), nullptr));
  // The target is opened before the body is asked for, so a bad path costs no GET.
  EXPECT_TRUE(Gets().empty());
}

}  // namespace
}  // namespace brimvale
