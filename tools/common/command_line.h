// The command line of every tool: long options (`--name value`, `--name=value`), a short
// letter where one is given, `--` ending the options, and `-h/--help` and `--version` built in.
// One line declares an option, its target and its help text; the usage is made from them.
//
//   CommandLine cl("brimvale-patchd", "--repo DIR --port P [options]", "Serves a folder ...");
//   cl.Text("repo", "DIR", &options.repo_dir, "the published folder to serve").Required();
//   cl.Number("port", "P", &options.port, 0, 65535, "TCP port; 0 picks a free one").Required();
//   if (int status; !cl.Parse(argc, argv, &status)) return status;
//
// Help and version go to standard output with status 0; a refused line names the argument on
// standard error with status 2 (kUsageStatus).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brimvale::tools {

constexpr int kUsageStatus = 2;

// The version every tool reports with --version.
const char* ToolVersion();

class CommandLine {
 public:
  // Takes the text of one option and stores it; false, with *error set or left empty, refuses it.
  using Take = std::function<bool(const std::string& value, std::string* error)>;

  // synopsis: what follows the program name on the usage line (several lines may be separated
  // by '\n'); summary: a sentence or two printed below it.
  CommandLine(std::string program, std::string synopsis, std::string summary);

  // An option without a value; repeating it is allowed.
  CommandLine& Flag(const char* name, bool* target, const char* help);
  // An option with a text value; the last one given wins.
  CommandLine& Text(const char* name, const char* meta, std::string* target, const char* help);
  // A repeatable option; every value is appended.
  CommandLine& List(const char* name, const char* meta, std::vector<std::string>* target, const char* help);
  // An option taking a whole number in [min, max], decimal or hexadecimal with 0x.
  template <typename T>
  CommandLine& Number(const char* name, const char* meta, T* target, uint64_t min, uint64_t max,
                      const char* help) {
    return Custom(name, meta, help, [target, min, max](const std::string& text, std::string* error) {
      uint64_t value = 0;
      if (!ParseNumber(text, min, max, &value, error)) return false;
      *target = static_cast<T>(value);
      return true;
    });
  }
  // An option with a value that take checks and stores.
  CommandLine& Custom(const char* name, const char* meta, const char* help, Take take);

  // Modifiers of the option declared last.
  CommandLine& Short(char letter);
  CommandLine& Required();

  // Positional arguments accepted (default none).
  CommandLine& Arguments(size_t min, size_t max);
  // Text printed after the option list (exit statuses, examples).
  CommandLine& Epilog(std::string text);
  // --version given with other arguments is refused with this hint instead of printing the
  // version (for a tool whose --version once took a value, so an old command line fails loudly).
  CommandLine& VersionAlone(std::string hint);

  // true: go on. false: leave main with *status (0 after help or version, kUsageStatus after
  // a refused line, which was reported on standard error).
  [[nodiscard]] bool Parse(int argc, const char* const* argv, int* status);
  [[nodiscard]] bool Parse(int argc, char** argv, int* status) {
    return Parse(argc, const_cast<const char* const*>(argv), status);
  }

  const std::vector<std::string>& arguments() const { return arguments_; }
  // Whether the option was given on the command line.
  bool Seen(const char* name) const;

  // Reports a usage error found after Parse ("PROGRAM: message" and the usage hint on standard
  // error) and returns kUsageStatus.
  [[nodiscard]] int Refuse(const std::string& message) const;
  std::string Usage() const;

  // Parses a whole number in [min, max]: decimal, or hexadecimal with 0x.
  [[nodiscard]] static bool ParseNumber(const std::string& text, uint64_t min, uint64_t max, uint64_t* value,
                                        std::string* error);

 private:
  struct Option {
    std::string name;
    char letter = 0;
    std::string meta;  // empty: a flag
    std::string help;
    bool required = false;
    bool seen = false;
    Take take;
    bool* flag = nullptr;
  };
  Option* Find(const std::string& name);
  Option* FindLetter(char letter);
  [[nodiscard]] bool Apply(Option* option, const std::string& shown, const std::string& value);

  std::string program_;
  std::string synopsis_;
  std::string summary_;
  std::string epilog_;
  std::string version_hint_;
  std::vector<Option> options_;
  std::vector<std::string> arguments_;
  size_t min_arguments_ = 0;
  size_t max_arguments_ = 0;
};

}  // namespace brimvale::tools
