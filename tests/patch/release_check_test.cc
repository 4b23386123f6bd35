// The checks of an offered release, with keys and signatures made by Debian's minisign.
#include "patch/release_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bootstrap/minisign_fixture.h"
#include "patch/format.h"
#include "support/temp_dir.h"

namespace brimvale::patch {
namespace {

using brimvale::testing::MinisignKey;
using brimvale::testing::TempDir;

constexpr uint32_t kVersion = 0x00010003;

// Offer() builds and signs a manifest for dir_, and Check() judges the stored texts against key_.
// A test changes manifest_, signature_ or dir_ between the two calls to arrange a fault.
class ReleaseCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key_.ok());
    ASSERT_TRUE(other_.ok());
    // The filler gives the file a body to hash; the header written over its start supplies the
    // version that is compared with the manifest and the greeting.
    dir_.assign(200, 0x5a);
    DirHeader header;
    header.version = kVersion;
    header.Serialize(dir_.data());
  }

  // A manifest of the directory file, changed by edit, signed by key.
  void Offer(const std::function<void(ReleaseManifest&)>& edit = nullptr, const MinisignKey* key = nullptr) {
    ReleaseManifest m;
    m.version = kVersion;
    m.dir_hash = content_hash(dir_.data(), dir_.size());
    m.items["Brimvale.exe"] = {content_hash("exe", 3), 3};
    // The edit comes before signing, so the signature covers the changed manifest and the check
    // gets past it to the fault under test.
    if (edit) edit(m);
    SignText(write_release_manifest(m), key);
  }
  void SignText(const std::string& text, const MinisignKey* key = nullptr) {
    // Signing works on files, so the text goes through the temporary directory. Both results are
    // read back into strings, which lets a test spoil one and leave the other intact. Without a
    // key argument, key_ signs.
    tmp_.Write("main.release", text);
    ASSERT_TRUE((key ? *key : key_).Sign(tmp_.file("main.release"), tmp_.file("main.release.minisig")));
    manifest_ = tmp_.Read("main.release");
    signature_ = tmp_.Read("main.release.minisig");
  }

  // The defaults describe an offer without fault: no kept release, a greeting of the same version
  // and a fixed clock that the expiry cases are set against.
  ReleaseFault Check(std::optional<uint32_t> kept = std::nullopt, uint32_t greeting = kVersion,
                     uint64_t now = 1700000000) {
    ReleaseOffer offer;
    offer.manifest = manifest_;
    offer.signature = signature_;
    offer.dir = dir_.data();
    offer.dir_size = dir_.size();
    offer.greeting_version = greeting;
    offer.kept_version = kept;
    offer.now = now;
    ReleaseManifest out;
    detail_.clear();
    return check_release(key_.PublicLine(), offer, &out, &detail_);
  }

  // tmp_ has to be declared before the keys, whose initialisers ask it for their file names.
  TempDir tmp_;
  MinisignKey key_{tmp_.file("release")};
  MinisignKey other_{tmp_.file("other")};
  std::vector<uint8_t> dir_;
  std::string manifest_, signature_, detail_;
};

TEST_F(ReleaseCheckTest, AcceptsTheSignedReleaseOfTheDirectoryFile) {
  Offer();
  EXPECT_EQ(Check(), ReleaseFault::kNone) << detail_;
  EXPECT_EQ(Check(kVersion), ReleaseFault::kNone) << "the same release again";
  EXPECT_EQ(Check(kVersion - 1), ReleaseFault::kNone) << "an upgrade";
  // The expiry equals the default now of 1700000000 and still passes; 1699999999, one second less,
  // is refused as expired in the test below.
  Offer([](ReleaseManifest& m) { m.expires = 1700000000; });
  EXPECT_EQ(Check(), ReleaseFault::kNone) << "valid up to its expiry second";
}

TEST_F(ReleaseCheckTest, RefusesEachKindOfFault) {
  // Arranging and checking are stored as functions because the cases share one fixture: they must
  // run in turn inside the loop, not while the table is built.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<ReleaseFault()> check;
    ReleaseFault expected;
    const char* detail;
  };
  auto plain = [&] { return Check(); };
  const Case cases[] = {
      {"another key", [&] { Offer(nullptr, &other_); }, plain, ReleaseFault::kSignature,
       "signed with another key"},
      {"manifest changed after signing",
       [&] {
         Offer();
         // Flipping the lowest bit turns the "r" into "s". The text remains a well-formed
         // manifest, so the signature alone gives the change away.
         manifest_[manifest_.find("Brimvale") + 1] ^= 1;
       },
       plain, ReleaseFault::kSignature, "bad signature"},
      {"no signature",
       [&] {
         Offer();
         signature_.clear();
       },
       plain, ReleaseFault::kSignature, "malformed signature"},
      {"signed, but not a manifest", [&] { SignText("<html>404</html>\n"); }, plain, ReleaseFault::kManifest,
       "line 1: not a release manifest"},
      {"manifest of another version", [&] { Offer([](ReleaseManifest& m) { m.version = kVersion + 1; }); },
       plain, ReleaseFault::kVersion,
       "the manifest names 0x00010004, the directory file 0x00010003, the server's greeting 0x00010003"},
      {"greeting of another version", [&] { Offer(); }, [&] { return Check(std::nullopt, kVersion + 1); },
       ReleaseFault::kVersion,
       "the manifest names 0x00010003, the directory file 0x00010003, the server's greeting 0x00010004"},
      {"directory file changed",
       [&] {
         Offer();
         // The manifest already holds the hash of the unchanged bytes, so the flip has to follow
         // Offer().
         dir_[100] ^= 1;
       },
       plain, ReleaseFault::kDirHash, "main.dir differs from the signed release"},
      {"expired", [&] { Offer([](ReleaseManifest& m) { m.expires = 1699999999; }); }, plain,
       ReleaseFault::kExpired, "expired at 1699999999, now 1700000000"},
      {"older than the kept release", [&] { Offer(); }, [&] { return Check(kVersion + 1); },
       ReleaseFault::kRollback, "0x00010003 is older than the verified 0x00010004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the flip of the changed-directory case, so that each case starts from the same bytes.
    dir_[100] = 0x5a;
    c.arrange();
    EXPECT_EQ(c.check(), c.expected);
    EXPECT_EQ(detail_, c.detail);
  }
}

}  // namespace
}  // namespace brimvale::patch
