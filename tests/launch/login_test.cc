// The login hand-over, the game's command line and how the game splits it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "launch/command_line.h"
#include "launch/game_launch.h"
#include "launch/platform_login.h"
#include "launch/example_login.h"

namespace brimvale {
namespace {

// Follows a login from the hand-over URL to the arguments of the game. ParseQueryString and
// UrlHost take the URL apart, and ReadPlatformLogin combines them with the host list and the
// server list into a PlatformLogin. Its status is 0 for a usable login, 1 for a URL that is not
// accepted and 2 for an unknown server. LaunchParameters and BuildGameCommandLine turn the login
// into one line, and SplitWindowsCommandLine takes that line apart again; the last test joins
// these two steps.
const std::vector<std::string> kHandoverHosts = {"handover.test", "[::1]"};

// The server that the URLs ask for is in the second zone added, and its id is written "S1" where
// the URLs say "s1". A lookup that stops at the first zone or compares case exactly would miss it.
GameServerList Servers() {
  GameServerList list;
  list.zones["east"].push_back(GameServerList::Server("10.0.0.9", "82", "Tiger", "1.0.4", "other", 0, 0));
  list.zones["west"].push_back(GameServerList::Server("10.0.0.5", "81", "Dragon", "1.0.5", "S1", 1, 2));
  return list;
}

TEST(ParseQueryStringTest, SplitsAtFirstMarkLowerCasesKeysKeepsValues) {
  QueryString query = ParseQueryString("http://h/p?a=1&B=2&b=3&flag&k=v=w&x=%20+y?z#frag");
  EXPECT_EQ(query.base, "http://h/p");
  // "B=2" and "b=3" share the key "b" and the later one wins. "flag" has no '=' and is dropped,
  // "k=v=w" splits at its first '=', and x keeps the second '?' and the fragment undecoded.
  std::map<std::string, std::string> expected = {{"a", "1"}, {"b", "3"}, {"k", "v=w"}, {"x", "%20+y?z#frag"}};
  EXPECT_EQ(query.parameters, expected);

  std::string value;
  EXPECT_TRUE(FindParameter(query, "K", &value));
  EXPECT_EQ(value, "v=w");
  value = "untouched";
  // On a miss the output string stays as it was, so a caller can set a default beforehand.
  EXPECT_FALSE(FindParameter(query, "flag", &value));
  EXPECT_EQ(value, "untouched");

  QueryString none = ParseQueryString("http://h/p#x");
  // '#' has no special role: without a '?' the whole text is the base.
  EXPECT_EQ(none.base, "http://h/p#x");
  EXPECT_TRUE(none.parameters.empty());
}

TEST(UrlHostTest, ReadsTheHostOfTheAuthority) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://Handover.Test:8080/x?y=1", "Handover.Test"},
      {"https://user:pw@handover.test/", "handover.test"},
      {"http://handover.test@evil.test/?a=http://handover.test", "evil.test"},
      {"http://evil.test\\@handover.test/", "evil.test"},
      {"http://evil.test#@handover.test/", "evil.test"},
      {"http://[::1]:81/p", "::1"},
      {"about:blank", ""},
      {"handover.test/?qid=1", ""},
      {"//handover.test/?qid=1", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlHost(c.url), c.host) << c.url;
}

TEST(ReadPlatformLoginTest, AcceptsACompleteHandOverInAnyKeyCase) {
  GameServerList servers = Servers();
  // The variants change the letter case of keys and host, the port, the user name, and a repeated
  // qid whose last value counts. For the IPv6 row UrlHost gives "::1" while the list says "[::1]",
  // so the host check has to bridge the brackets.
  for (const char* url : {
           "http://handover.test/login?qid=77&server_id=s1&sign=abc&time=123&isAdult=1",
           "http://HANDOVER.test:8443/login?QID=77&Server_Id=s1&SIGN=abc&Time=123&ISADULT=1",
           "http://player@handover.test/?qid=1&qid=77&server_id=s1&sign=abc&time=123&isAdult=1",
           "http://[::1]:81/?qid=77&server_id=s1&sign=abc&time=123&isAdult=1",
       }) {
    PlatformLogin login = ReadPlatformLogin(url, servers, kHandoverHosts);
    ASSERT_EQ(login.status, 0) << url;
    EXPECT_EQ(login.qid, "77");
    // The id keeps the spelling of the URL, not the "S1" of the server list.
    EXPECT_EQ(login.server_id, "s1");
    EXPECT_EQ(login.sign, "abc");
    EXPECT_EQ(login.time, "123");
    EXPECT_EQ(login.isAdult, "1");
    EXPECT_EQ(login.server.name, "Dragon");  // alias S1 matches s1
    EXPECT_EQ(login.server.ip, "10.0.0.5");
  }
}

TEST(ReadPlatformLoginTest, KeepsPercentEscapesAndFragments) {
  PlatformLogin login =
      ReadPlatformLogin("http://handover.test/?qid=77&server_id=s1&sign=a%20b+c&time=123&isAdult=1#top",
                        Servers(), kHandoverHosts);
  ASSERT_EQ(login.status, 0);
  EXPECT_EQ(login.sign, "a%20b+c");
  // The fragment is not cut off, so it ends up in whichever parameter comes last.
  EXPECT_EQ(login.isAdult, "1#top");
}

TEST(ReadPlatformLoginTest, UnknownServerIsStatusTwo) {
  PlatformLogin login = ReadPlatformLogin(
      "http://handover.test/?qid=77&server_id=s9&sign=abc&time=123&isAdult=1", Servers(), kHandoverHosts);
  EXPECT_EQ(login.status, 2);
  // The fields from the URL are filled in even though the lookup failed, while the server entry
  // stays empty.
  EXPECT_EQ(login.server_id, "s9");
  EXPECT_TRUE(login.server.name.empty());
}

// Each URL departs from the accepted form in one respect: a missing parameter, a forbidden
// character, or a host or scheme that is not allowed. The value checks matter because the command
// line writes these values without quotes. All of them give status 1, not the 2 of an unknown
// server.
TEST(ReadPlatformLoginTest, IgnoresWhatIsNotAUsableHandOver) {
  const char* cases[] = {
      "http://handover.test/login",                                                // no query
      "http://handover.test/?qid=77&server_id=s1&sign=abc&time=123",               // isAdult missing
      "http://handover.test/?server_id=s1&sign=abc&time=123&isAdult=1",            // qid missing
      "http://handover.test/?qid=77&server_id=s1&sign=a b&time=123&isAdult=1",     // space
      "http://handover.test/?qid=77&server_id=s1&sign=a\tb&time=123&isAdult=1",    // tab
      "http://handover.test/?qid=77&server_id=s1&sign=abc&time=1\"2&isAdult=1",    // quote
      "http://handover.test/?qid=7\x01&server_id=s1&sign=abc&time=123&isAdult=1",  // C0 control
      "http://handover.test/?qid=77&server_id=s1&sign=abc&time=123&isAdult=1\x7f",
      "http://handover.test/?qid=77&server_id=s1&sign=a\xc2\x85&time=123&isAdult=1",  // C1 control
      "http://evil.test/?qid=77&server_id=s1&sign=abc&time=123&isAdult=1",
      "http://handover.test.evil.test/?qid=77&server_id=s1&sign=abc&time=123&isAdult=1",
      "http://handover.test@evil.test/?qid=77&server_id=s1&sign=abc&time=123&isAdult=1",
      "http://evil.test\\@handover.test/?qid=77&server_id=s1&sign=abc&time=123&isAdult=1",
      "file:///handover.test/?qid=77&server_id=s1&sign=abc&time=123&isAdult=1",
  };
  for (const char* url : cases) EXPECT_EQ(ReadPlatformLogin(url, Servers(), kHandoverHosts).status, 1) << url;
  // An empty host list accepts no host, so even a complete URL is turned down.
  EXPECT_EQ(ReadPlatformLogin("http://handover.test/?qid=77&server_id=s1&sign=abc&time=123&isAdult=1",
                              Servers(), {})
                .status,
            1);
}

using testing::ExampleLogin;

TEST(GameCommandLineTest, IsBuiltExactly) {
  LaunchParameters parameters(ExampleLogin(), "platform.test:8080");
  EXPECT_EQ(parameters.HomeUrl(), "http://platform.test:8080");
  EXPECT_EQ(parameters.RechargeUrl(), "http://platform.test:8080/pay.php?qid=77&server_id=s1");
  std::string line;
  ASSERT_TRUE(BuildGameCommandLine(parameters, &line));
  // A space precedes every option, including the first. Only the URL values are quoted; the others
  // are written bare and would fall apart at a space.
  EXPECT_EQ(
      line,
      " /t:Zem /et:3 /hp:\"http://platform.test:8080\" "
      "/rc:\"http://platform.test:8080/pay.php?qid=77&server_id=s1\""
      " /pr:\"http://platform.test:8080\" /sv:\"http://platform.test:8080\" /rg:\"http://platform.test:8080\""
      " /s:10.0.0.5 /p:81 /v:1.0.5 /n:Dragon /sid:s1 /qid:77 /time:123 /adult:1 /sign:9f8e7d");
}

TEST(GameCommandLineTest, RefusesWhatDoesNotFitCountingCharacters) {
  std::string empty_sign;
  {
    PlatformLogin login = ExampleLogin();
    login.sign.clear();
    // Measures everything in the line except the sign, so that the sign can then fill the rest
    // exactly.
    ASSERT_TRUE(BuildGameCommandLine(LaunchParameters(login, "platform.test"), &empty_sign));
  }
  // One place is kept back from the capacity. With a capacity of 100 and a fixed part of 60, the
  // sign could have 39 characters.
  const size_t room = kGameCommandLineCapacity - 1 - Utf8Length(empty_sign);
  std::string wide;
  // In bytes this sign is three times as long as room, so the line fits only if the limit counts
  // characters.
  for (size_t i = 0; i < room; ++i) wide += "\xe4\xb8\xad";  // 3 bytes, one character

  PlatformLogin fits = ExampleLogin();
  fits.sign = wide;
  std::string line;
  ASSERT_TRUE(BuildGameCommandLine(LaunchParameters(fits, "platform.test"), &line));
  EXPECT_EQ(Utf8Length(line), kGameCommandLineCapacity - 1);

  PlatformLogin too_long = ExampleLogin();
  // One character more than fits, to pin down the exact boundary.
  too_long.sign = wide + "x";
  line = "kept";
  EXPECT_FALSE(BuildGameCommandLine(LaunchParameters(too_long, "platform.test"), &line));
  // A refused build leaves the caller's string alone instead of handing back a partial line.
  EXPECT_EQ(line, "kept");

  std::string tail = "tail";
  // The limit of 10 is far too small for the server options, and nothing may be appended before
  // that is noticed.
  EXPECT_FALSE(LaunchParameters(fits, "platform.test").AppendServerArguments(&tail, 10));
  EXPECT_EQ(tail, "tail");
}

TEST(GameCommandLineTest, RechargeUrlIsCutAt1024Characters) {
  PlatformLogin login = ExampleLogin();
  login.qid = std::string(2000, '7');
  std::string url = LaunchParameters(login, "platform.test").RechargeUrl();
  EXPECT_EQ(url.size(), 1024u);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(url.rfind("http://platform.test/pay.php?qid=777", 0), 0u);
}

TEST(SplitWindowsCommandLineTest, FollowsTheWindowsRules) {
  using Args = std::vector<std::string>;
  // The lines hold options only, with no program name in front. Backslashes are special only
  // before a quote, so a\b stays as it is. An empty pair of quotes gives an empty argument, while
  // a blank line gives none, and an unclosed quote runs to the end.
  const struct {
    const char* line;
    Args arguments;
  } cases[] = {
      {" /t:Zem /hp:\"http://a b\" ", {"/t:Zem", "/hp:http://a b"}},
      {"a\t\tb  c", {"a", "b", "c"}},
      {"\"\" x", {"", "x"}},
      {"a\\b \"c\\d\"", {"a\\b", "c\\d"}},
      {"\"a\\\"b\" c", {"a\"b", "c"}},  // \" is a literal quote
      {"\"a\\\\\" c", {"a\\", "c"}},    // \\" is a backslash, then the quote ends
      {"a\\\\\\\"b", {"a\\\"b"}},       // \\\" -> \"
      {"\"a\"\"b c", {"a\"b", "c"}},    // "" inside quotes: a quote, quoting ends
      {"\"open ended", {"open ended"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.line), c.arguments) << c.line;
}

TEST(SplitWindowsCommandLineTest, TheGameCommandLineSplitsIntoItsOptions) {
  std::string line;
  ASSERT_TRUE(BuildGameCommandLine(LaunchParameters(ExampleLogin(), "platform.test"), &line));
  std::vector<std::string> expected = {"/t:Zem",
                                       "/et:3",
                                       "/hp:http://platform.test",
                                       "/rc:http://platform.test/pay.php?qid=77&server_id=s1",
                                       "/pr:http://platform.test",
                                       "/sv:http://platform.test",
                                       "/rg:http://platform.test",
                                       "/s:10.0.0.5",
                                       "/p:81",
                                       "/v:1.0.5",
                                       "/n:Dragon",
                                       "/sid:s1",
                                       "/qid:77",
                                       "/time:123",
                                       "/adult:1",
                                       "/sign:9f8e7d"};
  // The quotes around the URLs are gone and each option is one argument, which is the same list
  // the started game is expected to receive.
  EXPECT_EQ(SplitWindowsCommandLine(line), expected);
}

}  // namespace
}  // namespace brimvale
