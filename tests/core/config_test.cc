/*
 * Checks how the launcher's settings are read, from single XML values up to the whole application
 * context. A table of XML snippets drives LoadLauncherConfig, each row with its expected result
 * and an optional look at the settings. Further tests cover unreadable files, the host shuffle,
 * refusal messages and the journal that BuildAppContext writes, then the install path store and
 * version records found in binaries. Tests that depend on per-user folders redirect them through
 * environment variables, which are restored when the test ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "core/app_context.h"
#include "core/journal.h"
#include "core/launcher_config.h"
#include "platform/environment.h"
#include "platform/settings_store.h"
#include "platform/time.h"
#include "platform/version_record.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

using brimvale::testing::TempDir;

// Sets an environment variable for the lifetime of the object and puts the former state back
// afterwards. Instances may nest on the same name, since each one saves what it found and scopes
// end in reverse order.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Must come before the new value is set, or the old one is lost. The result tells a variable
    // that was absent from one that was merely empty.
    had_ = platform::GetEnvironment(name, &old_);
    EXPECT_TRUE(platform::SetEnvironment(name, value));
  }
  ~ScopedEnv() {
    if (had_) {
      EXPECT_TRUE(platform::SetEnvironment(name_, old_));
    } else {
      // A variable that did not exist is removed again, because setting it to an empty string
      // would be a different state for the tests that follow.
      EXPECT_TRUE(platform::UnsetEnvironment(name_));
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  bool had_;
  std::string old_;
};

// A set, because loading may exchange host and host2 and a check on either one alone would pass or
// fail by chance. Equal hosts collapse into one element, so tests that care about duplicates
// compare the fields directly.
std::set<std::string> Hosts(const ConnectionSettings& s) { return {s.host, s.host2}; }

const char* kKey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";  // a minisign public key line

// One row of the table. The name becomes part of the test's name, so it has to be unique and made
// of characters that GoogleTest accepts there. A null check means that only the return value is
// tested, as in the rows that expect a refusal.
struct ConfigCase {
  const char* name;
  const char* xml;
  bool ok;
  std::function<void(const LauncherConfig&)> check;
};

class LoadConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(LoadConfigTest, Rules) {
  const ConfigCase& c = GetParam();
  TempDir dir;
  dir.Write("BrimvaleLauncher.config", c.xml);
  // The directory given here is the application's, and it stays the game directory unless the
  // document names another. The checks for "/opt/brimvale/" rely on it.
  LauncherConfig config("/opt/brimvale/");
  // A mismatch does not stop the test, so the check below still runs and shows which settings
  // differ.
  EXPECT_EQ(LoadLauncherConfig(dir.file("BrimvaleLauncher.config"), &config), c.ok);
  if (c.check) c.check(config);
}

// Both built-in hosts without an order, for comparison with Hosts().
const std::set<std::string> kDefaultHosts{kDefaultUpdateHost1, kDefaultUpdateHost2};

// Rows run from remote and proxy through game to services. Repeated elements do not all behave
// alike: the last port, protocol and follow_directory_links count, the first game directory
// counts, and handover_host, patch_host and patch_url build lists. Element names are
// case-sensitive, so a bad port inside "Remote" is not even looked at, while protocol names ignore
// case.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadConfigTest,
    ::testing::Values(
        ConfigCase{"EmptyRootKeepsDefaults", "<config/>", true,
                   [](const LauncherConfig& c) {
                     EXPECT_EQ(c.remote.protocol, kProtocolHttp);
                     EXPECT_EQ(Hosts(c.remote), kDefaultHosts);
                     EXPECT_EQ(c.remote.port, 0);
                     EXPECT_EQ(c.remote.timeout, 15u);
                     EXPECT_EQ(c.proxy.protocol, kProtocolNone);
                     EXPECT_EQ(c.proxy.host, "");
                     EXPECT_EQ(c.proxy.timeout, 15u);
                     EXPECT_EQ(c.game_directory, "/opt/brimvale/");
                     EXPECT_EQ(c.runner, "wine");
                     EXPECT_FALSE(c.follow_directory_links);
                     // Without any patch_host in the document three built-in ones remain; the
                     // Services row shows that configured hosts take their place.
                     EXPECT_EQ(c.services.patch_hosts.size(), 3u);
                     EXPECT_EQ(c.services.update_key, "");
                   }},
        ConfigCase{
            "FullRemote",
            "<c><remote><host>a.test</host><host2>a.test</host2><port>8080</port><protocol>FTP</protocol>"
            "<account>me</account><password>s3cret</password><timeout>30</timeout></remote></c>",
            true,
            [](const LauncherConfig& c) {
              EXPECT_EQ(c.remote.host, "a.test");  // equal hosts: never exchanged
              EXPECT_EQ(c.remote.host2, "a.test");
              EXPECT_EQ(c.remote.port, 8080);
              EXPECT_EQ(c.remote.protocol, kProtocolFtp);
              EXPECT_EQ(c.remote.account, "me");
              EXPECT_EQ(c.remote.password, "s3cret");
              EXPECT_EQ(c.remote.timeout, 30u);
            }},
        ConfigCase{"PortWithLetterOInRemote", "<c><remote><port>8O80</port></remote></c>", false, nullptr},
        ConfigCase{"PortWithLetterOInProxy", "<c><proxy><port>8O80</port></proxy></c>", false, nullptr},
        ConfigCase{"NegativePort", "<c><remote><port>-1</port></remote></c>", false, nullptr},
        ConfigCase{"PortWithSpace", "<c><remote><port> 80</port></remote></c>", false, nullptr},
        ConfigCase{"MalformedTimeout", "<c><proxy><timeout>15s</timeout></proxy></c>", false, nullptr},
        ConfigCase{"PortWrapsModulo65536",
                   "<c><remote><port>65537</port></remote><proxy><port>131072</port></proxy></c>", true,
                   [](const LauncherConfig& c) {
                     // Digits alone are accepted even when the number is too large, and the excess
                     // bits are cut off: 65537 - 65536 = 1, and 131072 is exactly twice 65536,
                     // which leaves 0. The timeout does the same at 32 bits in the next row, where
                     // 4294967297 becomes 1.
                     EXPECT_EQ(c.remote.port, 1);
                     EXPECT_EQ(c.proxy.port, 0);
                   }},
        ConfigCase{"TimeoutWraps", "<c><remote><timeout>4294967297</timeout></remote></c>", true,
                   [](const LauncherConfig& c) { EXPECT_EQ(c.remote.timeout, 1u); }},
        ConfigCase{
            "UnknownProtocolKeepsPrevious",
            "<c><remote><protocol>gopher</protocol></remote><proxy><protocol>SoCkS5</protocol></proxy></c>",
            true,
            [](const LauncherConfig& c) {
              // An unknown name is no error and leaves the default. The next row shows that an
              // earlier protocol element does not count as the previous value: socks4 followed by
              // gopher leaves the proxy at none.
              EXPECT_EQ(c.remote.protocol, kProtocolHttp);
              EXPECT_EQ(c.proxy.protocol, kProtocolSocks5);
            }},
        ConfigCase{"LastProtocolTextDecides",
                   "<c><proxy><protocol>socks4</protocol><protocol>gopher</protocol></proxy></c>", true,
                   [](const LauncherConfig& c) { EXPECT_EQ(c.proxy.protocol, kProtocolNone); }},
        ConfigCase{"LaterKeyOverrides", "<c><remote><port>1</port><port>2</port></remote></c>", true,
                   [](const LauncherConfig& c) { EXPECT_EQ(c.remote.port, 2); }},
        ConfigCase{
            "GameDirectoryGetsASeparator",
            "<c><game><directory>D:\\Games\\Brimvale</directory><directory>/ignored</directory></game></c>",
            true, [](const LauncherConfig& c) { EXPECT_EQ(c.game_directory, "D:\\Games\\Brimvale/"); }},
        ConfigCase{"GameDirectoryKeepsItsSlashAndRelativePath",
                   "<c><game><directory>games/</directory></game></c>", true,
                   [](const LauncherConfig& c) { EXPECT_EQ(c.game_directory, "games/"); }},
        ConfigCase{"GameWithoutDirectoryKeepsApplicationDirectory",
                   "<c><game><directory/><runner>/usr/bin/wine64</runner></game></c>", true,
                   [](const LauncherConfig& c) {
                     // An empty directory element counts as no directory at all, and the runner
                     // beside it is still taken.
                     EXPECT_EQ(c.game_directory, "/opt/brimvale/");
                     EXPECT_EQ(c.runner, "/usr/bin/wine64");
                   }},
        ConfigCase{"FollowDirectoryLinks",
                   "<c><game><follow_directory_links>0</follow_directory_links>"
                   "<follow_directory_links>true</follow_directory_links></game></c>",
                   true, [](const LauncherConfig& c) { EXPECT_TRUE(c.follow_directory_links); }},
        ConfigCase{"FollowDirectoryLinksMalformed",
                   "<c><game><follow_directory_links>yes</follow_directory_links></game></c>", false,
                   nullptr},
        ConfigCase{"DecodeThreads", "<c><game><decode_threads>3</decode_threads></game></c>", true,
                   [](const LauncherConfig& c) { EXPECT_EQ(c.decode_threads, 3u); }},
        ConfigCase{"DecodeThreadsMalformed", "<c><game><decode_threads>-1</decode_threads></game></c>", false,
                   nullptr},
        ConfigCase{"MaxDownloadRate", "<c><game><max_download_rate>512</max_download_rate></game></c>", true,
                   [](const LauncherConfig& c) { EXPECT_EQ(c.max_download_rate, 512u); }},
        ConfigCase{"MaxDownloadRateMalformed",
                   "<c><game><max_download_rate>1m</max_download_rate></game></c>", false, nullptr},
        ConfigCase{"GameDirectoryNotUtf8", "<c><game><directory>\xff\xfe</directory></game></c>", false,
                   nullptr},
        ConfigCase{"EmptyHostIsSkipped", "<c><remote><host></host><host2/></remote></c>", true,
                   [](const LauncherConfig& c) { EXPECT_EQ(Hosts(c.remote), kDefaultHosts); }},
        ConfigCase{"ElementInsteadOfTextIsSkipped", "<c><remote><host><b>x</b></host></remote></c>", true,
                   [](const LauncherConfig& c) { EXPECT_EQ(Hosts(c.remote), kDefaultHosts); }},
        ConfigCase{"CapitalRemoteIsIgnored", "<c><Remote><port>8O80</port><host>x.test</host></Remote></c>",
                   true, [](const LauncherConfig& c) { EXPECT_EQ(Hosts(c.remote), kDefaultHosts); }},
        ConfigCase{"NotXml", "<c><remote>", false, nullptr},
        ConfigCase{"NoRootElement", "<!-- nothing -->", false, nullptr},
        ConfigCase{
            "Services",
            "<c><services><notice_host>127.0.0.1:8081</notice_host><platform_host>[::1]:9000</platform_host>"
            "<platform_domain>zem.test</platform_domain><handover_host>a.test</handover_host>"
            "<handover_host>b.test</handover_host><patch_host>127.0.0.1:1</patch_host><patch_host>p2.test</"
            "patch_host>"
            "<patch_host>p3.test:8089</patch_host><patch_host>p4.test</patch_host>"
            "<update_key>RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3</update_key>"
            "<unknown>x</unknown></services></c>",
            true,
            [](const LauncherConfig& c) {
              EXPECT_EQ(c.services.notice_host, "127.0.0.1:8081");
              EXPECT_EQ(c.services.platform_host, "[::1]:9000");
              EXPECT_EQ(c.services.platform_domain, "zem.test");
              EXPECT_EQ(c.services.handover_hosts, (std::vector<std::string>{"a.test", "b.test"}));
              // Three is the limit: the fourth patch_host is dropped without failing the load. The
              // unknown element in the same section is ignored too.
              EXPECT_EQ(c.services.patch_hosts,
                        (std::vector<std::string>{"127.0.0.1:1", "p2.test", "p3.test:8089"}));
              EXPECT_EQ(c.services.update_key, kKey);
            }},
        ConfigCase{"ServicesPortOutOfRange",
                   "<c><services><notice_host>h.test:65536</notice_host></services></c>", false, nullptr},
        ConfigCase{"ServicesHostWithPath",
                   "<c><services><platform_host>h.test/evil</platform_host></services></c>", false, nullptr},
        ConfigCase{"HandoverHostWithPort",
                   "<c><services><handover_host>h.test:80</handover_host></services></c>", false, nullptr},
        ConfigCase{"PatchHostEmptyPort", "<c><services><patch_host>h.test:</patch_host></services></c>",
                   false, nullptr},
        ConfigCase{"UpdateKeyNotAKey", "<c><services><update_key>RWnotakey</update_key></services></c>",
                   false, nullptr},
        ConfigCase{"PatchUrls",
                   "<c><services><patch_url>https://cdn.test/game/releases/</patch_url>"
                   "<patch_url>http://127.0.0.1:8080/r</patch_url><ca_file>/etc/brimvale/ca.pem</ca_file>"
                   "</services></c>",
                   true,
                   [](const LauncherConfig& c) {
                     // Addresses are stored as written, with or without a slash at the end, and in
                     // document order.
                     EXPECT_EQ(c.services.patch_urls,
                               (std::vector<std::string>{"https://cdn.test/game/releases/",
                                                         "http://127.0.0.1:8080/r"}));
                     EXPECT_EQ(c.services.ca_file, "/etc/brimvale/ca.pem");
                     // The plain http address above was accepted with this setting off, because it
                     // points at the loopback address. The same scheme with cdn.test is refused in
                     // the next row.
                     EXPECT_FALSE(c.services.allow_plain_http);
                   }},
        // Plain http to another host is protected by nothing unless releases are signed or it is asked for.
        ConfigCase{"PlainHttpUrlRefused",
                   "<c><services><patch_url>http://cdn.test/r</patch_url></services></c>", false, nullptr},
        ConfigCase{
            "PlainHttpUrlWithSetting",
            "<c><services><patch_url>http://cdn.test/r</patch_url><allow_plain_http>1</allow_plain_http>"
            "</services></c>",
            true, [](const LauncherConfig& c) { EXPECT_TRUE(c.services.allow_plain_http); }},
        ConfigCase{"PlainHttpUrlWithReleaseKey",
                   "<c><services><patch_url>http://cdn.test/r</patch_url>"
                   "<release_key>RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3</release_key></"
                   "services></c>",
                   true, [](const LauncherConfig& c) { EXPECT_EQ(c.services.release_key, kKey); }},
        ConfigCase{"PatchUrlWithQuery",
                   "<c><services><patch_url>https://cdn.test/r?x</patch_url></services></c>", false, nullptr},
        ConfigCase{"PatchUrlOtherScheme",
                   "<c><services><patch_url>ftp://cdn.test/r</patch_url></services></c>", false, nullptr},
        ConfigCase{"PatchUrlWithBlank",
                   "<c><services><patch_url>https://cdn.test/a b</patch_url></services></c>", false, nullptr},
        ConfigCase{"AllowPlainHttpNotABoolean",
                   "<c><services><allow_plain_http>yes</allow_plain_http></services></c>", false, nullptr}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// A file that cannot be opened counts as no configuration and loads successfully, in contrast to
// one that opens but holds bad XML. A directory under the file's name is treated like a missing
// file.
TEST(LoadConfigFileTest, UnopenableFileKeepsDefaults) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "directory.config");
  for (const std::string& path :
       {std::string("/nonexistent/BrimvaleLauncher.config"), dir.file("directory.config")}) {
    LauncherConfig config("/app/");
    EXPECT_TRUE(LoadLauncherConfig(path, &config)) << path;
    EXPECT_EQ(config.game_directory, "/app/");
  }
}

TEST(LoadConfigFileTest, Host2OnlyKeepsTheDefaultHostAndEitherMayComeFirst) {
  TempDir dir;
  dir.Write("c.config", "<c><remote><host2>mirror.test</host2></remote></c>");
  std::set<std::string> firsts;
  // The order depends on the clock, so the load is repeated until two different first hosts have
  // been seen. The bound of 200 rounds keeps a shuffle that never changes anything from looping
  // forever.
  for (int i = 0; i < 200 && firsts.size() < 2; ++i) {
    LauncherConfig config("/app/");
    // Read before the load, which may move this host to second place. The document replaces only
    // host2, so the host that is first at this moment is the one that survives.
    const std::string default_host = config.remote.host;  // after the first shuffle
    ASSERT_TRUE(LoadLauncherConfig(dir.file("c.config"), &config));
    EXPECT_EQ(Hosts(config.remote), (std::set<std::string>{default_host, "mirror.test"}));
    firsts.insert(config.remote.host);
    platform::SleepMilliseconds(1);  // the shuffle follows the tick count
  }
  EXPECT_EQ(firsts.size(), 2u);
}

// Passing the tick in makes the result predictable, unlike the test above. Exchange needs an even
// tick and both hosts present; an empty first host is filled from the second, but an empty second
// host stays empty.
TEST(ShuffleHostsTest, Table) {
  struct Case {
    const char* host;
    const char* host2;
    uint32_t tick;
    const char* want_host;
    const char* want_host2;
  } cases[] = {
      {"a", "b", 2, "b", "a"},  // even: exchanged
      {"a", "b", 3, "a", "b"},  // odd: kept
      {"", "b", 2, "b", "b"},   // no first host: the second fills it
      {"a", "", 2, "a", ""},   {"a", "a", 2, "a", "a"},
  };
  for (const Case& c : cases) {
    ConnectionSettings s;
    s.host = c.host;
    s.host2 = c.host2;
    ShuffleHosts(&s, c.tick);
    EXPECT_EQ(s.host, c.want_host) << c.host << "/" << c.host2 << "@" << c.tick;
    EXPECT_EQ(s.host2, c.want_host2) << c.host << "/" << c.host2 << "@" << c.tick;
  }
}

// The extension of the file name is replaced, or added when there is none. The dot in "b.d"
// belongs to a directory and must not be taken for the start of an extension, or the path would be
// cut to "/opt/b.config".
TEST(AppContextTest, ConfigurationPathRule) {
  EXPECT_EQ(ConfigurationPath("/opt/b/BrimvaleLauncher"), "/opt/b/BrimvaleLauncher.config");
  EXPECT_EQ(ConfigurationPath("/opt/b/BrimvaleLauncher.exe"), "/opt/b/BrimvaleLauncher.config");
  EXPECT_EQ(ConfigurationPath("/opt/b.d/launcher"), "/opt/b.d/launcher.config");
  EXPECT_EQ(ConfigurationPath(""), "config");
}

// Gives BuildAppContext an application folder and a data folder of its own, so that neither the
// user's real files nor another test's leftovers can influence the result.
class BuildContextTest : public ::testing::Test {
 protected:
  // The journal outlives a single test, and the tests compare its whole text, so it has to start
  // empty.
  void SetUp() override { ClearJournalForTesting(); }
  TempDir app_;
  TempDir data_;
  // Declared after data_ because its initializer reads that folder's path. Members are destroyed
  // in reverse, so the variable is restored before the folder it points to goes away.
  ScopedEnv env_{"XDG_DATA_HOME", data_.path().string()};
};

TEST_F(BuildContextTest, NoConfigurationFileRunsOnDefaults) {
#ifdef _WIN32
  GTEST_SKIP() << "the XDG folders are Linux's; the Windows folders and store are core_windows_test's";
#endif
  // The program file itself is not created; its path is enough to derive the folders and the name
  // of the configuration file.
  AppContext context = BuildAppContext(app_.file("BrimvaleLauncher"));
  EXPECT_TRUE(context.ready);
  EXPECT_EQ(context.module_path, app_.file("BrimvaleLauncher"));
  EXPECT_EQ(context.application_directory, app_.dir());
  EXPECT_EQ(context.appdata_directory, data_.dir() + "Brimvale/");
  // The folder did not exist before the call, so building the context is what creates it.
  EXPECT_TRUE(std::filesystem::is_directory(data_.file("Brimvale")));
  EXPECT_EQ(context.config.game_directory, app_.dir());
  EXPECT_EQ(Hosts(context.config.remote), kDefaultHosts);
  EXPECT_EQ(context.config.remote.timeout, 15u);
  // A missing configuration file is a normal start and leaves no trace in the journal.
  EXPECT_EQ(JournalText(), "");
}

TEST_F(BuildContextTest, BadConfigurationIsJournalledWithoutThePassword) {
  // The password stands before the bad port, so it has already been passed in the document when
  // the load is refused. The port contains the letter O in place of a zero.
  app_.Write("BrimvaleLauncher.config",
             "<c><remote><password>hunter2-secret</password><port>8O80</port></remote></c>");
  AppContext context = BuildAppContext(app_.file("BrimvaleLauncher"));
  EXPECT_FALSE(context.ready);
  const std::string journal = JournalText();
  // Two entries, each ended by CR LF: the path first, then the reason. The failure text checked
  // below joins both in one line without the line ending.
  EXPECT_EQ(journal, "Load config failed: " + app_.file("BrimvaleLauncher.config") +
                         "\r\nLoad config failed because of refused value of remote/port (line 1)\r\n");
  // Stated separately from the exact comparison, so the rule still stands if the wording of the
  // messages changes.
  EXPECT_EQ(journal.find("hunter2"), std::string::npos);
  EXPECT_EQ(context.failure, "Load config failed: " + app_.file("BrimvaleLauncher.config") +
                                 ": refused value of remote/port (line 1)");
}

// The reason names what to fix, never a value.
TEST(LoadConfigFileTest, RefusalsSayWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"<c><remote><port>80</port>\n</remote>\n</c",
       "not well-formed XML: XML_ERROR_PARSING_ELEMENT at line 3"},
      {"<!-- only a comment -->", "no root element"},
      {"<c>\n<game><runner>wine</runner></game>\n<remote>\n<host>a</host>\n<password>secret one</password>"
       "\n<timeout>1s</timeout></remote></c>",
       "refused value of remote/timeout (line 6)"},
      {"<c><services>\n<notice_host>a b</notice_host></services></c>",
       "refused value of services/notice_host (line 2)"},
      {"<c>\n<services><patch_url>http://cdn.test/r</patch_url></services></c>",
       "refused value of services/patch_url (line 2)"},  // plain http to another host, unsigned
  };
  for (const auto& [xml, why] : cases) {
    TempDir dir;
    dir.Write("BrimvaleLauncher.config", xml);
    // Fresh for each row, so settings taken from one document before its refusal cannot reach the
    // next.
    LauncherConfig config("/opt/brimvale/");
    std::string reason;
    EXPECT_FALSE(LoadLauncherConfig(dir.file("BrimvaleLauncher.config"), &config, &reason)) << xml;
    EXPECT_EQ(reason, why) << xml;
  }
}

TEST_F(BuildContextTest, AppDataThatCannotBeCreated) {
#ifdef _WIN32
  GTEST_SKIP() << "the XDG folders are Linux's; the Windows folders and store are core_windows_test's";
#endif
  // A regular file where the data folder should be makes it impossible to create "Brimvale" below
  // it, whatever rights the test runs with.
  data_.Write("file", "not a directory");
  // Overrides the fixture's value for this test only. It is destroyed before the fixture, which
  // then restores the value from before the test.
  ScopedEnv blocked("XDG_DATA_HOME", data_.file("file"));
  AppContext context = BuildAppContext(app_.file("BrimvaleLauncher"));
  EXPECT_FALSE(context.ready);
  EXPECT_EQ(JournalText(), "App-Data directory not exists: " + data_.file("file") + "/Brimvale/\r\n");
}

TEST(InstallPathTest, WrittenToThePerUserStore) {
#ifdef _WIN32
  GTEST_SKIP() << "the XDG folders are Linux's; the Windows folders and store are core_windows_test's";
#endif
  // Redirects the configuration folder, which is a different variable from the fixture's data
  // folder, so the test writes nothing to the user's own settings.
  TempDir config;
  ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  ASSERT_TRUE(WriteInstallPath("/opt/brimvale/"));
  EXPECT_EQ(config.Read("Tessaly/Brimvale/Zem.ini"), "Install Path=/opt/brimvale/\n");
  // A null path removes the stored value, so the read below has to fail instead of returning an
  // empty string. The read names the same place by its registry-style key, whose leading
  // "Software" does not appear in the file's path.
  ASSERT_TRUE(WriteInstallPath(nullptr));
  std::string value;
  EXPECT_FALSE(platform::ReadUserSetting("Software\\Tessaly\\Brimvale\\Zem", "Install Path", &value));
}

TEST(ReadFileVersionTest, RecordsInFiles) {
  TempDir dir;
  const std::string record = platform::EncodeVersionRecord({1, 2, 300, 4});
  // A record straddling the reader's 1 MiB chunks, after a false start of the marker.
  std::string body(1024 * 1024 - 10, 'x');
  // The false start begins 10 bytes before the 1 MiB mark, so its 16 marker bytes cross it. With
  // 16 bytes of garbage after them, the real record starts 22 bytes past the mark. A reader that
  // gives up after the first marker would miss it.
  body += record.substr(0, 16) + "garbage-garbage!";  // marker without a valid tail
  // The record starts 20 bytes before the 1 MiB mark and continues beyond it, so it is found only
  // if the end of one chunk is joined to the next.
  dir.Write("tool", std::string(1024 * 1024 - 20, '\0') + record + "tail");
  dir.Write("tricky", body + record);
  dir.Write("none", std::string(5000, 'z'));
  std::string broken = record;
  // One flipped bit is enough for the record to be rejected.
  broken[30] ^= 1;
  dir.Write("broken", broken);

  uint32_t version = 0;
  ASSERT_TRUE(ReadFileVersion(dir.file("tool"), &version));
  // One byte per part, highest first: 1, 2, 300 and 4 give 01, 02, 2C and 04, since 300 is 0x12C.
  EXPECT_EQ(version, 0x01022C04u);  // 300 keeps its low 8 bits
  // Reset, so the next check cannot pass on the value left by the first file.
  version = 0;
  ASSERT_TRUE(ReadFileVersion(dir.file("tricky"), &version));
  EXPECT_EQ(version, 0x01022C04u);
  // A value none of the files contains, which shows after three failed reads that the output is
  // written only on success.
  version = 77;
  EXPECT_FALSE(ReadFileVersion(dir.file("none"), &version));
  EXPECT_FALSE(ReadFileVersion(dir.file("broken"), &version));
  EXPECT_FALSE(ReadFileVersion(dir.file("missing"), &version));
  EXPECT_EQ(version, 77u);  // untouched
}

// Reads the running test program from disk and compares it with the number the build passes in as
// a macro, so it also proves that the record was really linked into the executable.
TEST(ReadFileVersionTest, OurOwnExecutableCarriesTheBuildVersion) {
  uint32_t version = 0;
  ASSERT_TRUE(ReadFileVersion(platform::ModulePath(), &version));
  EXPECT_EQ(version, static_cast<uint32_t>(BRIMVALE_TEST_FILE_VERSION));
}

}  // namespace
}  // namespace brimvale
