/*
 * Verifies a file, or bytes in memory, against a minisign signature and a public key line, and
 * checks that failures are told apart by cause. The fixture makes two key pairs in a temporary
 * folder and writes "updater" there. Sign returns a signature's text, and Check verifies such a
 * text with the first key against whatever "updater" holds at that moment. Tests therefore sign
 * first, then alter the file or the text.
 */
#include "core/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "bootstrap/minisign_fixture.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

using testing::MinisignKey;
using testing::TempDir;

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key_.ok());
    ASSERT_TRUE(other_.ok());
    // The literal is split because \x7f directly followed by E would read on as a longer hex
    // escape, E being a hex digit.
    dir_.Write("updater", std::string(200000, 'u') +
                              "\x7f"
                              "ELF");
  }
  std::string Sign(bool prehashed, const MinisignKey& key) {
    std::string sig = dir_.file("updater.minisig");
    // EXPECT, since ASSERT returns without a value and this method returns a string.
    EXPECT_TRUE(key.Sign(dir_.file("updater"), sig, prehashed));
    return dir_.Read("updater.minisig");
  }
  SignatureCheck Check(const std::string& signature) {
    return VerifyFileSignature(key_.PublicLine(), signature, dir_.file("updater"));
  }

  // Declared before the keys: their initializers call dir_.file, and members are built in this
  // order.
  TempDir dir_;
  MinisignKey key_{dir_.file("release")};
  MinisignKey other_{dir_.file("other")};
};

TEST_F(SignatureTest, AcceptsBothAlgorithmsOfTheTool) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    std::string signature = Sign(prehashed, key_);
    // The first 12 bits decide these two characters: 0x45 0x44 gives 17 and 20, R and U; 0x45 0x64
    // gives 17 and 22, R and W.
    EXPECT_EQ(signature.substr(signature.find('\n') + 1, 2),
              prehashed ? "RU" : "RW");  // base64 of "ED" / "Ed"
    EXPECT_EQ(Check(signature), SignatureCheck::kValid);
    // Line endings of another system, and blanks around the key line.
    std::string crlf;
    for (char c : signature) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(VerifyFileSignature("  " + key_.PublicLine() + "\n", crlf, dir_.file("updater")),
              SignatureCheck::kValid);
  }
}

TEST_F(SignatureTest, GivesTheTrustedCommentAndChecksBytesInMemory) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    ASSERT_TRUE(key_.Sign(dir_.file("updater"), dir_.file("updater.minisig"), prehashed, "version 1.0.3.12"));
    std::string signature = dir_.Read("updater.minisig");
    std::string comment;
    EXPECT_EQ(VerifyFileSignature(key_.PublicLine(), signature, dir_.file("updater"), &comment),
              SignatureCheck::kValid);
    EXPECT_EQ(comment, "version 1.0.3.12");

    std::string bytes = dir_.Read("updater");
    // Cleared so that the next check can't pass on the text left by the file check.
    comment.clear();
    EXPECT_EQ(VerifySignature(key_.PublicLine(), signature,
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &comment),
              SignatureCheck::kValid);
    EXPECT_EQ(comment, "version 1.0.3.12");
    bytes[1000] ^= 1;
    comment.clear();
    EXPECT_EQ(VerifySignature(key_.PublicLine(), signature,
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &comment),
              SignatureCheck::kBadSignature);
    EXPECT_EQ(comment, "");  // nothing unverified is handed out
  }
}

TEST_F(SignatureTest, RejectsAChangedFileOrComment) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    std::string signature = Sign(prehashed, key_);
    dir_.Write("updater", std::string(200000, 'u') +
                              "\x7f"
                              "ELG");
    EXPECT_EQ(Check(signature), SignatureCheck::kBadSignature);
    // Restores the signed bytes, so the failure below comes from the comment alone and the next
    // round signs the same content.
    dir_.Write("updater", std::string(200000, 'u') +
                              "\x7f"
                              "ELF");

    // The search includes "release" because a line starting "untrusted comment: " contains
    // "trusted comment: " too. The text is 24 characters long, so the replacement only inserts a 2
    // ahead of whatever follows.
    size_t at = signature.find("trusted comment: release");
    ASSERT_NE(at, std::string::npos);
    std::string changed = signature;
    changed.replace(at, 24, "trusted comment: release2");
    EXPECT_EQ(Check(changed), SignatureCheck::kBadComment);
  }
}

TEST_F(SignatureTest, RejectsAnotherKeyAndAForgedKeyId) {
  std::string foreign = Sign(true, other_);
  EXPECT_EQ(Check(foreign), SignatureCheck::kOtherKey);

  // The other key's signature relabelled with our key id still fails.
  unsigned char ours[42], theirs[74];
  size_t n = 0;
  std::string key_line = key_.PublicLine();
  ASSERT_EQ(sodium_base642bin(ours, sizeof ours, key_line.data(), key_line.size(), nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  size_t line_start = foreign.find('\n') + 1;
  size_t line_end = foreign.find('\n', line_start);
  std::string sig_line = foreign.substr(line_start, line_end - line_start);
  ASSERT_EQ(sodium_base642bin(theirs, sizeof theirs, sig_line.data(), sig_line.size(), nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // Both decoded records start with two algorithm bytes, then the 8-byte key id. Only bytes 2 to 9
  // change, so the id matches and the check has to fail on the signature itself.
  std::memcpy(theirs + 2, ours + 2, 8);
  char encoded[sodium_base64_ENCODED_LEN(74, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(encoded, sizeof encoded, theirs, sizeof theirs, sodium_base64_VARIANT_ORIGINAL);
  std::string forged = foreign.substr(0, line_start) + encoded + foreign.substr(line_end);
  EXPECT_EQ(Check(forged), SignatureCheck::kBadSignature);
}

TEST_F(SignatureTest, RejectsWhatIsNotASignatureOrAKey) {
  std::string good = Sign(true, key_);
  size_t first = good.find('\n') + 1;
  // The three-line case searches back from before the final newline, so it finds the one ending
  // line three. Cutting 4 base64 characters loses 3 bytes, 71 instead of 74; the RXh case keeps
  // the length.
  const std::pair<std::string, SignatureCheck> cases[] = {
      {"", SignatureCheck::kMalformed},
      {"<html><head><title>404</title></head><body><h1>404</h1><hr></body></html>\n",
       SignatureCheck::kMalformed},
      {good.substr(0, good.rfind('\n', good.size() - 2) + 1), SignatureCheck::kMalformed},  // three lines
      {good.substr(0, first) + good.substr(first + 4), SignatureCheck::kMalformed},         // cut base64
      {good.substr(0, first) + "RXh" + good.substr(first + 3),
       SignatureCheck::kMalformed},  // another algorithm
      {good + "extra line\n", SignatureCheck::kMalformed},
      {std::string(9000, 'x'), SignatureCheck::kMalformed},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Check(text), expected) << text.substr(0, 80);

  // The key must be the bare base64 line: a text with a comment line above it is refused like an
  // empty or cut one.
  for (const std::string& key :
       {std::string(), std::string("RWQ"), "untrusted comment: x\n" + key_.PublicLine()}) {
    EXPECT_EQ(VerifyFileSignature(key, good, dir_.file("updater")), SignatureCheck::kBadKey) << key;
  }
  EXPECT_EQ(VerifyFileSignature(key_.PublicLine(), good, dir_.file("missing")),
            SignatureCheck::kUnreadableFile);
}

}  // namespace
}  // namespace brimvale
