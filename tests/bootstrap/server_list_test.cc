/*
 * Writes small XML documents to a temporary file, has GameServerList::Load parse them, and checks
 * the public zones map and addresses vector that result. The fixture holds one list per test, so
 * several loads inside a test act on the same object and show whether earlier entries survive.
 * Alias lookups run on a list that was loaded first, because their answer depends on the map's
 * order. The number parser is tested by itself, without the fixture.
 */
#include "bootstrap/server_list.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brimvale {
namespace {

using testing::TempDir;

class ServerListTest : public ::testing::Test {
 protected:
  // Load takes a path, so the text goes through a real file. The file name is reused, which lets a
  // test call this repeatedly and see only the latest document.
  bool LoadText(const std::string& xml) {
    dir_.Write("serverlist.xml", xml);
    return list_.Load(dir_.file("serverlist.xml"));
  }
  TempDir dir_;
  GameServerList list_;
};

TEST_F(ServerListTest, EntriesBecomeZonesOrAddresses) {
  ASSERT_TRUE(LoadText(R"(<?xml version="1.0" encoding="utf-8"?>
<anything>
  <server ip="10.0.0.1" port="8089"/>
  <server ip="p2" port="x" zone="" name="n" ver="v" alias="a"/>
  <Server ip="ignored" port="1" zone="z" name="n" ver="v"/>
  <servers ip="ignored" port="1" zone="z" name="n" ver="v"/>
  <server port="1" zone="z" name="n" ver="v"/>
  <server ip="noport" zone="z" name="n" ver="v"/>
  <server ip="nover" port="1" zone="9" name="n"/>
  <server ip="noname" port="1" zone="9" ver="v"/>
  <server ip="a" port="7000" zone="9" name="电信一区" ver="1.2" alias="s1" state="12x" type="-3" extra="e"/>
  <server ip="b" port="7001" zone="10" name="n10" ver="v10" state="busy"/>
  <server ip="c" port="7002" zone="9" name="second" ver="v"/>
  <group><server ip="nested" port="1"/></group>
</anything>)"));

  // Asserted before indexing. The count also proves that the nested server, the one without ip and
  // the one without port were dropped.
  ASSERT_EQ(list_.addresses.size(), 2u);
  EXPECT_EQ(list_.addresses[0].ip, "10.0.0.1");
  EXPECT_EQ(list_.addresses[0].port, "8089");
  EXPECT_EQ(list_.addresses[1].ip, "p2");  // empty zone: an address despite name, ver, alias
  EXPECT_EQ(list_.addresses[1].port, "x");

  ASSERT_EQ(list_.zones.size(), 2u);
  auto zone = list_.zones.begin();
  EXPECT_EQ(zone->first, "10");  // "10" sorts before "9"
  ASSERT_EQ(zone->second.size(), 1u);
  EXPECT_EQ(zone->second[0].state, 0);  // not a number
  ++zone;
  EXPECT_EQ(zone->first, "9");
  ASSERT_EQ(zone->second.size(), 2u);
  const GameServerList::Server& first = zone->second[0];
  EXPECT_EQ(first.ip, "a");
  EXPECT_EQ(first.port, "7000");
  EXPECT_EQ(first.name, "电信一区");
  EXPECT_EQ(first.ver, "1.2");
  EXPECT_EQ(first.alias, "s1");
  // "12x" is read up to the first character that is no digit.
  EXPECT_EQ(first.state, 12);
  EXPECT_EQ(first.type, -3);
  EXPECT_EQ(zone->second[1].name, "second");  // document order inside a zone
  EXPECT_EQ(zone->second[1].alias, "");
  EXPECT_EQ(zone->second[1].state, 0);
  EXPECT_EQ(zone->second[1].type, 0);
}

TEST_F(ServerListTest, FindByAliasTakesFirstInMapOrderIgnoringAsciiCase) {
  ASSERT_TRUE(LoadText(R"(<list>
  <server ip="z9" port="1" zone="9" name="n" ver="v" alias="S1"/>
  <server ip="z10a" port="1" zone="10" name="n" ver="v"/>
  <server ip="z10b" port="1" zone="10" name="n" ver="v" alias="s1"/>
  <server ip="z10c" port="1" zone="10" name="n" ver="v" alias="S1"/>
  <server ip="uni" port="1" zone="u" name="n" ver="v" alias="Ä"/>
</list>)"));
  // Zone keys sort as text, "10" before "9", so z10b wins although z9 stands earlier in the
  // document and its "S1" matches too.
  GameServerList::Server found;
  ASSERT_TRUE(list_.FindByAlias("s1", &found));
  EXPECT_EQ(found.ip, "z10b");
  ASSERT_TRUE(list_.FindByAlias("", &found));  // the first server without an alias
  EXPECT_EQ(found.ip, "z10a");
  EXPECT_FALSE(list_.FindByAlias("ä", &found));  // only ASCII letters fold

  // A lookup that finds nothing must leave the caller's object as it was.
  GameServerList::Server untouched("keep", "1", "n", "v", "a", 5, 6);
  EXPECT_FALSE(list_.FindByAlias("s2", &untouched));
  EXPECT_EQ(untouched.ip, "keep");
  EXPECT_EQ(untouched.state, 5);
}

TEST_F(ServerListTest, RejectedAndEmptyDocuments) {
  struct Case {
    const char* text;
    bool loads;
  };
  const Case cases[] = {
      {"<html><body><p>404 Not Found<br></body></html>", false},  // not well-formed
      {"", false},
      {"<?xml version=\"1.0\"?>", false},             // no root
      {"<html><body>Not Found</body></html>", true},  // well-formed, no entries
      {"<list/>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Planted before each load, so empty containers afterwards prove that Load clears them, on
    // failure as well as on success.
    list_.addresses.emplace_back("stale", "1");
    list_.zones["stale"].emplace_back();
    EXPECT_EQ(LoadText(c.text), c.loads);
    EXPECT_TRUE(list_.addresses.empty());
    EXPECT_TRUE(list_.zones.empty());
  }
  EXPECT_FALSE(list_.Load(dir_.file("missing.xml")));
}

TEST(ParseLeadingIntTest, ReadsLikePercentD) {
  // Values beyond 32 bits stop at the nearest limit instead of wrapping. The lowest one is written
  // as a subtraction because 2147483648 does not fit an int.
  const std::pair<const char*, int32_t> cases[] = {
      {"12x", 12},
      {"  7", 7},
      {"-4", -4},
      {"+5", 5},
      {"x12", 0},
      {"", 0},
      {"-", 0},
      {"2147483647", 2147483647},
      {"99999999999", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-99999999999", -2147483647 - 1},
      {"1 2", 1},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseLeadingInt(text), value) << text;
}

}  // namespace
}  // namespace brimvale
