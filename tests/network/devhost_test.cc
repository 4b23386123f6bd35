// The development web host itself: what the transfer tests rely on it for.
#include "tools/devhost/devhost.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "loopback_env.h"
#include "support/temp_dir.h"

namespace brimvale::devhost {
namespace {

// Runs a DevHost on loopback over a temporary folder and reads it with bare libcurl, so its
// answers are judged without the transfer client in between. Fetch sends one request on a new
// handle and gathers curl's result, the status, the body and the announced length in a Reply.
// DevHostTest fills the folder and starts the host before each test. Faults are set directly or
// through the host's own _devhost addresses and outlive a request unless marked once, so the order
// of steps in InjectsFaults matters.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  // libcurl reports -1 for an unknown length, so -2 shows a length that was never filled in.
  curl_off_t length = -2;
};

// The data has no terminating zero, hence the explicit length. Returning anything but the full
// byte count would make curl abort the transfer with a write error.
size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A 404 or 503 still gives CURLE_OK here, since curl is not told to fail on error statuses; look
// at status for those. Redirects are not followed.
Reply Fetch(const std::string& url, const char* range = nullptr, bool head = false) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (range) curl_easy_setopt(curl, CURLOPT_RANGE, range);
  if (head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  reply.code = curl_easy_perform(curl);
  // Status and length belong to the handle and must be read before it is cleaned up.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &reply.length);
  curl_easy_cleanup(curl);
  return reply;
}

class DevHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ClearProxyEnvironment();
    dir_.Write("site/update/filever.txt", "brimvalelauncher.exe 1.0.0.2\n");
    dir_.Write("site/Zem/gamenotice/index.html", "<p>notice</p>");
    // Lies beside the served folder, so only a path that climbs out of site could reach it.
    dir_.Write("secret.txt", "outside");
    dir_.Write("site/empty.txt", "");
    ASSERT_GT(host_.Start(), 0);
  }
  // The base URL already ends in a slash, so path comes without one, unlike the paths given to
  // SetFault.
  std::string Url(const std::string& path) { return host_.BaseUrl() + path; }

  testing::TempDir dir_;
  // Must stay below dir_: members are built in this order, and the host needs the folder's path.
  DevHost host_{dir_.file("site")};
};

TEST_F(DevHostTest, ServesTheFolderIgnoringTheQuery) {
  Reply get = Fetch(Url("update/filever.txt?0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(get.code, CURLE_OK);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "brimvalelauncher.exe 1.0.0.2\n");

  Reply head = Fetch(Url("update/filever.txt?x"), nullptr, true);
  EXPECT_EQ(head.length, 29);
  EXPECT_EQ(head.body, "");

  // The version starts at offset 21, which leaves 29 - 21 = 8 bytes, line feed included.
  Reply range = Fetch(Url("update/filever.txt"), "21-");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "1.0.0.2\n");

  EXPECT_EQ(Fetch(Url("Zem/gamenotice/")).body, "<p>notice</p>");
  Reply empty = Fetch(Url("empty.txt"));
  EXPECT_EQ(empty.code, CURLE_OK);
  EXPECT_EQ(empty.length, 0);

  // A plain ../ would not do here, because curl resolves it before sending.
  for (const char* path : {"update/missing.txt", "%2e%2e/secret.txt", "update/%2e%2e/%2e%2e/secret.txt"}) {
    Reply missing = Fetch(Url(path));
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body.find("outside"), std::string::npos) << path;
  }
}

TEST_F(DevHostTest, InjectsFaults) {
  Fault drop;
  ASSERT_TRUE(ParseFault("drop-after=5,once", &drop));
  host_.SetFault("/update/filever.txt", drop);
  EXPECT_EQ(Fetch(Url("update/filever.txt"), nullptr, true).length, 29);  // a HEAD keeps the fault
  Reply broken = Fetch(Url("update/filever.txt"));
  EXPECT_EQ(broken.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(broken.body, "brimv");
  EXPECT_EQ(Fetch(Url("update/filever.txt")).code, CURLE_OK);  // once only

  Fault drop_at;
  ASSERT_TRUE(ParseFault("drop-at=8", &drop_at));
  host_.SetFault("/update/filever.txt", drop_at);
  EXPECT_EQ(Fetch(Url("update/filever.txt")).body, "brimvale");
  // drop-at counts from the start of the file, drop-after from the start of the answer. With
  // drop-at=8, a request from offset 6 gets two bytes and one from offset 8 gets none.
  EXPECT_EQ(Fetch(Url("update/filever.txt"), "6-").body, "le");
  Reply nothing = Fetch(Url("update/filever.txt"), "8-");
  EXPECT_EQ(nothing.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(nothing.body, "");
  host_.ClearFaults();

  Fault no_length;
  ASSERT_TRUE(ParseFault("no-length", &no_length));
  host_.SetFault("*", no_length);
  // Without a Content-Length curl reports -1, yet the body below still arrives whole.
  EXPECT_EQ(Fetch(Url("update/filever.txt"), nullptr, true).length, -1);
  Reply whole = Fetch(Url("update/filever.txt"));
  EXPECT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.body.size(), 29u);

  Fault status;
  ASSERT_TRUE(ParseFault("status=503", &status));
  host_.SetFault("*", status);
  Reply page = Fetch(Url("update/filever.txt"));
  EXPECT_EQ(page.status, 503);
  EXPECT_NE(page.body.find("<html>"), std::string::npos);

  // The same over HTTP, for a host in another process.
  EXPECT_EQ(Fetch(Url("_devhost/fault?path=/update/filever.txt&spec=status%3D404")).body, "ok\n");
  // The fault for this exact path wins over the 503 that is still set for "*".
  EXPECT_EQ(Fetch(Url("update/filever.txt")).status, 404);
  EXPECT_EQ(Fetch(Url("_devhost/reset")).body, "ok\n");
  Fetch(Url("update/filever.txt?t"), "3-");
  // The reset emptied the log too. Requests to _devhost itself are not logged, and the query is
  // left out of the entry.
  EXPECT_EQ(Fetch(Url("_devhost/requests")).body, "GET /update/filever.txt bytes=3-\n");
  EXPECT_EQ(host_.Requests(), std::vector<std::string>{"GET /update/filever.txt bytes=3-"});
}

TEST(DevHostFaultTest, ParsesSpecs) {
  Fault fault;
  ASSERT_TRUE(ParseFault("drop-after=0,delay-ms=20,redirect=/x,status=302,no-length", &fault));
  // Zero is a valid value and means a cut before the first byte.
  EXPECT_EQ(fault.drop_after, 0);
  EXPECT_EQ(fault.delay_ms, 20);
  EXPECT_EQ(fault.redirect, "/x");
  EXPECT_EQ(fault.status, 302);
  EXPECT_TRUE(fault.no_length);
  EXPECT_FALSE(fault.once);
  // A missing, negative or non-numeric value, a value on a plain flag, a status of 99 and an
  // unknown name are all refused.
  for (const char* bad : {"drop-after=", "drop-after=-1", "once=1", "status=99", "bogus", "delay-ms=x"}) {
    EXPECT_FALSE(ParseFault(bad, &fault)) << bad;
  }
}

}  // namespace
}  // namespace brimvale::devhost
