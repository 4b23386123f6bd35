/*
 * Looks up the launcher's texts by id, once as a whole UTF-8 string and once cut to fit a caller's
 * buffer. Unknown ids give an empty text in both forms. The buffer form obeys two limits at once,
 * bytes of room and a count of characters, and both include the terminator.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/utf8.h"

namespace brimvale {
namespace {

TEST(StringTableTest, EveryIdHasItsText) {
  // Walks the numbers between the two ids, so a gap in the numbering would fail here as an empty
  // text.
  for (uint32_t id = kTextAppName; id <= kTextHttpBadCurrent; ++id) {
    const std::string text = LoadText(static_cast<TextId>(id));
    EXPECT_FALSE(text.empty()) << id;
    EXPECT_TRUE(IsValidUtf8(text)) << id;
  }
  for (TextId id : {kTextUpdateHostUnreachable, kTextVerifying, kTextNoAutomaticRetry, kTextDiskFull})
    EXPECT_FALSE(LoadText(id).empty()) << id;
  EXPECT_EQ(LoadText(kTextAppName), "Brimvale");
  EXPECT_EQ(LoadText(kTextErrorNumbered), "错误 #%d");
  EXPECT_EQ(LoadText(kTextDownloading), "正在下载游戏所需文件，请稍候……\r\n  (%d KB)");
  EXPECT_EQ(LoadText(kTextFirstRun), "初始运行本程序。\r\n请点击“安装”按钮，将本游戏安装到指定文件夹中……");
  EXPECT_EQ(LoadText(kTextOleInitFailed), "OleInitialize()失败，错误代码：0x%08X");
  EXPECT_EQ(LoadText(kTextFolderFailed),
            "创建文件夹失败，错误代码：%d\r\n您可能沒有足够的权限访问游戏安装目录。");
  EXPECT_EQ(LoadText(kTextTitle), "《Brimvale》游戏启动器");
  EXPECT_EQ(LoadText(kTextRetryCountdown), "%s\r\n%d 秒后重试 ...");
  EXPECT_EQ(LoadText(kTextUpdatingHeader), "正在更新文件头，请稍候……");
}

TEST(StringTableTest, UnknownIdsAreEmpty) {
  EXPECT_EQ(LoadText(static_cast<TextId>(999)), "");
  EXPECT_EQ(LoadText(static_cast<TextId>(1089)), "");
  // Filled beforehand, so the empty string afterwards proves that a terminator was written.
  char buffer[16] = "untouched";
  EXPECT_EQ(LoadTextInto(static_cast<TextId>(999), buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
}

TEST(StringTableTest, LoadTextIntoCutsWholeCharactersAndTerminates) {
  // 错误 takes 6 bytes. A 5-byte buffer leaves 4 for text, so one 3-byte character fits and the
  // returned length is 1.
  struct Case {
    TextId id;
    size_t buffer_size;
    size_t capacity;
    const char* want;
    size_t want_length;
  } cases[] = {
      {kTextAppName, 64, 64, "Brimvale", 8},
      {kTextAppName, 64, 5, "Brim", 4},     // capacity counts the terminator
      {kTextErrorCaption, 64, 2, "错", 1},  // characters, not bytes
      {kTextErrorCaption, 64, 64, "错误", 2},
      {kTextErrorCaption, 5, 64, "错", 1},  // 4 bytes of room: the second character would be cut
      {kTextErrorCaption, 3, 64, "", 0},    // not even one whole character
      {kTextTitle, 64, 4, "《Br", 3},
      {kTextAppName, 1, 64, "", 0},
  };
  for (const Case& c : cases) {
    // Larger than the largest buffer_size, 64, so reading buffer[c.buffer_size] below stays in
    // bounds.
    char buffer[80];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(LoadTextInto(c.id, buffer, c.buffer_size, c.capacity), c.want_length)
        << c.id << "/" << c.capacity;
    EXPECT_STREQ(buffer, c.want) << c.id << "/" << c.buffer_size << "/" << c.capacity;
    EXPECT_EQ(buffer[c.buffer_size], 'X');  // nothing written past the buffer
  }
  char none[4] = "abc";
  // With size 0 there is no room even for a terminator, so the array must stay as it was.
  EXPECT_EQ(LoadTextInto(kTextAppName, none, 0), 0u);
  EXPECT_STREQ(none, "abc");
}

}  // namespace
}  // namespace brimvale
