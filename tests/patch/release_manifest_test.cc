/*
 * Pins down the text form of a release manifest: what the writer produces, what the reader and
 * parser take back, and the exact message for each kind of refused text. Sample() supplies the
 * manifest for the round-trip, lookup and refusal tests, so its paths and line positions return in
 * their expectations. The hash tests stand apart and hold content_hash and ContentHasher against
 * fixed digests and libsodium's crypto_generichash.
 */
#include "patch/release_manifest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace brimvale::patch {
namespace {

ReleaseHash Hash(const std::string& text) { return content_hash(text.data(), text.size()); }

ReleaseManifest Sample() {
  ReleaseManifest m;
  m.version = 0x06020009;
  m.pack_layout_stamp = 3;
  m.expires = 1767225600;
  m.dir_hash = Hash("main.dir");
  m.items["Brimvale.exe"] = {Hash("exe"), 3};
  m.items["data/a b.txt"] = {Hash("a b"), 3};
  // The empty cases are included on purpose: an item of size 0 still has a hash, that of no bytes,
  // while a block file of size 0 has no blocks at all.
  m.items["data/empty.dat"] = {Hash(""), 0};
  m.block_files["data/big.pak"] = {2u << 20, {Hash("block 0"), Hash("block 1")}};
  m.block_files["data/none.pak"] = {0, {}};
  return m;
}

void ExpectEqual(const ReleaseManifest& a, const ReleaseManifest& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.pack_layout_stamp, b.pack_layout_stamp);
  EXPECT_EQ(a.expires, b.expires);
  EXPECT_EQ(a.dir_hash, b.dir_hash);
  // With equal sizes, finding each path of a in b proves that both hold the same paths. The count
  // is asserted before at(), which would throw on a missing key.
  ASSERT_EQ(a.items.size(), b.items.size());
  for (const auto& [path, item] : a.items) {
    ASSERT_TRUE(b.items.count(path)) << path;
    EXPECT_EQ(b.items.at(path).hash, item.hash) << path;
    EXPECT_EQ(b.items.at(path).size, item.size) << path;
  }
  ASSERT_EQ(a.block_files.size(), b.block_files.size());
  for (const auto& [path, file] : a.block_files) {
    ASSERT_TRUE(b.block_files.count(path)) << path;
    EXPECT_EQ(b.block_files.at(path).size, file.size);
    EXPECT_EQ(b.block_files.at(path).blocks, file.blocks);
  }
}

TEST(ReleaseManifestTest, HashIsBlake2b256) {
  EXPECT_EQ(release_hash_hex(Hash("")), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  // The hasher carries its state from one call to the next, so "a" and then "bc" must give the
  // digest of "abc".
  ContentHasher pieces;
  pieces.Update("a", 1);
  pieces.Update("bc", 2);
  EXPECT_EQ(release_hash_hex(pieces.Final()),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// Our hasher against the crypto library's, at the lengths around block boundaries and fed in
// pieces of every kind of size.
TEST(ReleaseManifestTest, HashEqualsTheLibrarysBlake2bForAnyLengthAndPieces) {
  // sodium_init() returns 1 when the library is already set up, so failure is just the negative
  // result.
  ASSERT_GE(sodium_init(), 0);
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (size_t length : {0, 1, 63, 127, 128, 129, 255, 256, 257, 1000, 65536, 65537, 70000}) {
    ReleaseHash want;
    crypto_generichash(want.data(), want.size(), reinterpret_cast<const unsigned char*>(data.data()), length,
                       nullptr, 0);
    for (size_t piece : {length, size_t{1}, size_t{7}, size_t{128}, size_t{200}}) {
      ContentHasher hasher;
      // The last piece is cut to what is left: 129 bytes in pieces of 128 are fed as 128 and 1.
      // For length 0 the loop does not run, so Final() is then tested with no Update() before it.
      for (size_t at = 0; at < length; at += std::max<size_t>(piece, 1))
        hasher.Update(data.data() + at, std::min(std::max<size_t>(piece, 1), length - at));
      EXPECT_EQ(hasher.Final(), want) << length << " in pieces of " << piece;
    }
    EXPECT_EQ(content_hash(data.data(), length), want) << length;
  }
}

TEST(ReleaseManifestTest, WritesTheDocumentedTextAndReadsItBackInAnyPieces) {
  ReleaseManifest m = Sample();
  std::string text = write_release_manifest(m);
  // The text before the first item is the fixed head, whose lines must come in exactly this order.
  EXPECT_EQ(text.substr(0, text.find("\nitem ")),
            "brimvale-release 1\nversion 0x06020009\npack_layout_stamp 3\nexpires 1767225600\ndir " +
                release_hash_hex(m.dir_hash));
  EXPECT_NE(text.find("\nitem " + release_hash_hex(Hash("a b")) + " 3 data/a b.txt\n"), std::string::npos);
  EXPECT_NE(
      text.find("\nblocks 2 2097152 data/big.pak\nblock " + release_hash_hex(Hash("block 0")) + "\nblock "),
      std::string::npos);
  // The end record counts 3 items and 2 block files; blocks are not counted in it.
  EXPECT_EQ(text.substr(text.size() - 9), "\nend 3 2\n");

  // Pieces of one byte split the text at every possible place, within hashes and numbers too,
  // while text.size() feeds it all at once. The reader therefore has to keep unfinished lines
  // between calls.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, text.size()}) {
    SCOPED_TRACE(piece);
    ReleaseManifestReader reader;
    for (size_t at = 0; at < text.size(); at += piece) {
      ASSERT_TRUE(reader.Feed(text.data() + at, std::min(piece, text.size() - at))) << reader.error();
    }
    // Feed() cannot know that the text stops short, so the missing end shows only in Finish(),
    // which comes before manifest() is used.
    ASSERT_TRUE(reader.Finish()) << reader.error();
    ExpectEqual(m, reader.manifest());
  }

  // No expiry; the same content inserted in another order gives the same bytes.
  ReleaseManifest other;
  other.version = m.version;
  other.pack_layout_stamp = m.pack_layout_stamp;
  other.dir_hash = m.dir_hash;
  other.block_files["data/none.pak"] = m.block_files["data/none.pak"];
  other.block_files["data/big.pak"] = m.block_files["data/big.pak"];
  for (const char* path : {"data/empty.dat", "Brimvale.exe", "data/a b.txt"})
    other.items[path] = m.items[path];
  // other never got an expiry, so the texts can agree only once m's is removed too.
  m.expires.reset();
  EXPECT_EQ(write_release_manifest(other), write_release_manifest(m));
  ReleaseManifest read;
  std::string error;
  ASSERT_TRUE(parse_release_manifest(write_release_manifest(other), &read, &error)) << error;
  // A missing expiry line reads back as an empty optional, not as a time of 0.
  EXPECT_FALSE(read.expires);
}

TEST(ReleaseManifestTest, LooksUpRepositoryPaths) {
  ReleaseManifest m = Sample();
  ASSERT_NE(m.FindItem("data\\a b.txt"), nullptr);
  EXPECT_EQ(m.FindItem("data\\a b.txt")->hash, Hash("a b"));
  EXPECT_EQ(m.FindItem("DATA\\a b.txt"), nullptr);  // the directory file's names exactly
  // Items and block files are looked up separately: big.pak is no item, and the item "a b.txt" has
  // no blocks, not even block 0.
  EXPECT_EQ(m.FindItem("data\\big.pak"), nullptr);
  ASSERT_NE(m.FindBlock("data\\big.pak", 1), nullptr);
  EXPECT_EQ(*m.FindBlock("data/big.pak", 1), Hash("block 1"));
  // Blocks are numbered from 0, so the two of big.pak are 0 and 1, and 2 gives null.
  EXPECT_EQ(m.FindBlock("data\\big.pak", 2), nullptr);
  EXPECT_EQ(m.FindBlock("data\\a b.txt", 0), nullptr);
}

TEST(ReleaseManifestTest, RefusesEveryDeparture) {
  const std::string good = write_release_manifest(Sample());
  const std::string hash = release_hash_hex(Hash("x"));
  // Changes the first match in a fresh copy of the good text, so each case departs from it in one
  // place. The expectation names a pattern that is not found before text.replace() throws on it.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::pair<std::string, std::string> cases[] = {
      {"", "line 0: the manifest ends before its end record"},
      {"<html>404</html>\n", "line 1: not a release manifest"},
      {replace("brimvale-release 1", "brimvale-release 2"), "line 1: format 2 is not known"},
      {replace("version 0x06020009", "version 0x0602000G"), "line 2: expected the version"},
      {replace("version 0x06020009", "version 0x6020009"), "line 2: expected the version"},
      {replace("pack_layout_stamp 3", "pack_layout_stamp 65536"), "line 3: expected the pack layout stamp"},
      {replace("pack_layout_stamp 3", "pack_layout_stamp 03"), "line 3: expected the pack layout stamp"},
      {replace("expires 1767225600\n", "expires 1767225600\nexpires 1\n"),
       "line 5: expected the directory file's hash"},
      {replace("expires 1767225600", "expires -1"), "line 4: bad expiry time"},
      {replace("\ndir ", "\ndir A"), "line 5: expected the directory file's hash"},
      {replace(release_hash_hex(Hash("exe")), std::string(64, 'A')), "line 6: bad item record"},
      // One wrong digit anywhere spoils the hash: upper case, past 'f', a byte above 0x7F.
      {replace(release_hash_hex(Hash("exe")), release_hash_hex(Hash("exe")).substr(0, 63) + "F"),
       "line 6: bad item record"},
      {replace(release_hash_hex(Hash("exe")), "g" + release_hash_hex(Hash("exe")).substr(1)),
       "line 6: bad item record"},
      {replace(release_hash_hex(Hash("exe")), release_hash_hex(Hash("exe")).substr(0, 31) + "\xe9" +
                                                  release_hash_hex(Hash("exe")).substr(32)),
       "line 6: bad item record"},
      {replace(" 3 Brimvale.exe", " 3 ../Brimvale.exe"), "line 6: bad path"},
      {replace(" 3 Brimvale.exe", " 3 /Brimvale.exe"), "line 6: bad path"},
      {replace(" 3 Brimvale.exe", " 3 a\\Brimvale.exe"), "line 6: bad path"},
      {replace(" 3 Brimvale.exe", " 3 "), "line 6: bad path"},
      {replace(" 3 Brimvale.exe", " 3 a//b"), "line 6: bad path"},
      {replace(" 3 Brimvale.exe", " 4294967296 Brimvale.exe"), "line 6: bad item record"},
      {replace("a b.txt\n", "a b.txt\nitem " + hash + " 1 Brimvale.exe\n"),
       "line 8: path listed twice: Brimvale.exe"},
      {replace("a b.txt\n", "a b.txt\nblocks 0 0 Brimvale.exe\n"), "line 8: path listed twice: Brimvale.exe"},
      {replace("end 3 2", "item " + hash + " 1 data/none.pak\nend 4 2"),
       "line 13: path listed twice: data/none.pak"},
      {replace("a b.txt\n", "a b.txt\nfile " + hash + "\n"), "line 8: unknown record \"file\""},
      {replace("blocks 2 ", "blocks 3 "), "line 12: expected a block hash"},
      {replace("blocks 2 ", "blocks 1 "), "line 11: unknown record \"block\""},
      {replace("end 3 2", "end 4 2"), "line 13: the end record's counts do not match"},
      {good.substr(0, good.size() - 1), "line 13: the last line has no line end"},
      {good.substr(0, good.find("end ")), "line 12: the manifest ends before its end record"},
      {good + "\n", "line 14: data after the end record"},
      {replace("a b.txt", std::string(3000, 'x')), "line 7: line too long"},
  };
  // The whole message is compared, not just the refusal, so a text turned down for another reason
  // than the intended one fails the test.
  for (const auto& [text, error] : cases) {
    ReleaseManifest manifest;
    std::string got;
    EXPECT_FALSE(parse_release_manifest(text, &manifest, &got)) << error;
    EXPECT_EQ(got, error);
  }
}

}  // namespace
}  // namespace brimvale::patch
