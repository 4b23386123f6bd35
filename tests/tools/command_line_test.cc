// The tools' shared command-line parser: both spellings of a value, `--`, the built-in help
// and version, and every refusal naming the argument it refused with status 2.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/command_line.h"

namespace brimvale::tools {
namespace {

// Holds the outcome of one parser run. status starts at -1, so a test that expects 0 or 2 passes
// only if Parse stored that value itself.
struct Parsed {
  bool run = false;
  int status = -1;
  std::string out, err;
  std::string dir;
  std::vector<std::string> servers;
  uint16_t port = 7;
  bool quiet = false;
  std::vector<std::string> arguments;
};

// Builds a fresh parser with a required text, a repeatable list, a ranged number and a flag, all
// bound to the fields of p, so no option value carries over from one call to the next.
Parsed ParseLine(std::vector<std::string> args, bool version_alone = false) {
  Parsed p;
  CommandLine cl("tool", "--dir D [options] [FILE]", "Does a thing.");
  cl.Text("dir", "D", &p.dir, "a directory").Required();
  cl.List("server", "H:P", &p.servers, "a server; repeatable");
  cl.Number("port", "P", &p.port, 1, 65535, "a port").Short('p');
  cl.Flag("quiet", &p.quiet, "say less").Short('q');
  cl.Arguments(0, 1).Epilog("Exit status: 0 done.");
  if (version_alone) cl.VersionAlone("use --release");
  // The program name has to go in before argv is filled: inserting at the front moves the strings,
  // and c_str() pointers taken earlier would dangle.
  args.insert(args.begin(), "tool");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both captures are closed right after this call, ahead of any assertion, because gtest allows
  // only one open capture per stream.
  p.run = cl.Parse(static_cast<int>(argv.size()), argv.data(), &p.status);
  p.out = ::testing::internal::GetCapturedStdout();
  p.err = ::testing::internal::GetCapturedStderr();
  p.arguments = cl.arguments();
  return p;
}

TEST(CommandLineTest, TakesBothSpellingsRepeatsAndTheEndOfOptions) {
  // Only the first "=" splits a long option, so --dir=/a=b yields "/a=b".
  Parsed p = ParseLine({"--dir=/a=b", "--server", "h:1", "--server=h:2", "-p", "80", "-q", "--", "--quiet"});
  ASSERT_TRUE(p.run) << p.err;
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.dir, "/a=b");
  EXPECT_EQ(p.servers, (std::vector<std::string>{"h:1", "h:2"}));
  EXPECT_EQ(p.port, 80);
  EXPECT_TRUE(p.quiet);
  EXPECT_EQ(p.arguments, std::vector<std::string>{"--quiet"});  // after --, an argument
  EXPECT_EQ(p.out + p.err, "");

  // A short option may carry its value in the same word, and hexadecimal is read: 0x1F90 is 8080.
  // An empty --dir= still satisfies Required(), and a lone "-" counts as an argument.
  p = ParseLine({"--dir", "d", "-p0x1F90", "--dir=", "-"});
  ASSERT_TRUE(p.run) << p.err;
  EXPECT_EQ(p.port, 0x1F90);
  EXPECT_EQ(p.dir, "");  // the last one wins, even empty
  EXPECT_EQ(p.arguments, std::vector<std::string>{"-"});
}

TEST(CommandLineTest, HelpAndVersionPrintOnStandardOutputWithZero) {
  for (const char* help : {"-h", "--help"}) {
    Parsed p = ParseLine({help, "--bogus"});  // what follows the help is not read
    EXPECT_FALSE(p.run);
    EXPECT_EQ(p.status, 0) << help;
    EXPECT_EQ(p.err, "");
    // rfind with position 0 can match only at the start, so this checks that the help begins with
    // the usage line.
    EXPECT_EQ(p.out.rfind("usage: tool --dir D [options] [FILE]\nDoes a thing.\n", 0), 0u) << p.out;
    for (const char* line :
         {"      --dir D", "  -p, --port P", "  -q, --quiet", "      --version", "Exit status: 0 done.\n"})
      EXPECT_NE(p.out.find(line), std::string::npos) << line << "\n" << p.out;
  }
  Parsed p = ParseLine({"--version"});  // the required --dir is not asked for
  EXPECT_FALSE(p.run);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, std::string("tool ") + ToolVersion() + "\n");
  EXPECT_NE(std::string(ToolVersion()), "0");

  // A tool whose --version once took a value refuses the old line instead of ignoring it.
  p = ParseLine({"--dir", "d", "--version", "0x10001"}, true);
  // --dir is given here, so the refusal cannot come from a missing required option.
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(p.err.find("use --release"), std::string::npos) << p.err;
  EXPECT_EQ(ParseLine({"--version"}, true).status, 0);
}

TEST(CommandLineTest, RefusalsNameTheArgumentAndExitWith2) {
  // The range 1 to 65535 is probed just outside both ends, with 0 and 65536. "-1" is consumed as
  // the port's value, not taken for an option, and the 23-digit number is beyond 64 bits. As
  // Arguments(0, 1) admits one argument, "a" passes and "b" is the one named.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "tool: missing --dir D\n"},
      {{"--dir", "d", "--bogus"}, "tool: unknown option '--bogus'\n"},
      {{"--dir", "d", "--bogus=1"}, "tool: unknown option '--bogus=1'\n"},
      {{"--dir", "d", "-x"}, "tool: unknown option '-x'\n"},
      {{"--dir"}, "tool: option --dir needs a value (D)\n"},
      {{"--dir", "d", "--port", "0"},
       "tool: bad value '0' for --port: expected a whole number from 1 to 65535\n"},
      {{"--dir", "d", "--port=65536"}, "bad value '65536' for --port"},
      {{"--dir", "d", "-p", "8o"}, "bad value '8o' for -p"},
      {{"--dir", "d", "--port", "-1"}, "bad value '-1' for --port"},
      {{"--dir", "d", "--port", "0x"}, "bad value '0x' for --port"},
      {{"--dir", "d", "--port", "99999999999999999999999"}, "bad value '99999999999999999999999'"},
      {{"--dir", "d", "--quiet=yes"}, "tool: option --quiet takes no value\n"},
      {{"--dir", "d", "--help=1"}, "tool: option --help takes no value\n"},
      {{"--dir", "d", "a", "b"}, "tool: unexpected argument 'b'\n"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseLine(c.args);
    EXPECT_FALSE(p.run) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.status, kUsageStatus) << ::testing::PrintToString(c.args);
    // A substring search lets a row give either the full line or just the part that names the
    // argument.
    EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("Try 'tool --help'"), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
  }
}

}  // namespace
}  // namespace brimvale::tools
