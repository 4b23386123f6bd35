#include "tools/common/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#ifndef BRIMVALE_TOOL_VERSION
#define BRIMVALE_TOOL_VERSION "0"
#endif

namespace brimvale::tools {

const char* ToolVersion() { return BRIMVALE_TOOL_VERSION; }

CommandLine::CommandLine(std::string program, std::string synopsis, std::string summary)
    : program_(std::move(program)), synopsis_(std::move(synopsis)), summary_(std::move(summary)) {}

CommandLine& CommandLine::Flag(const char* name, bool* target, const char* help) {
  Option option;
  option.name = name;
  option.help = help;
  // A non-null flag is what Parse and Apply test to tell a flag from an option with a value, so
  // take stays empty here.
  option.flag = target;
  options_.push_back(std::move(option));
  return *this;
}

CommandLine& CommandLine::Text(const char* name, const char* meta, std::string* target, const char* help) {
  // The callback keeps the raw pointer and writes through it during Parse, so the target must
  // still be alive then.
  return Custom(name, meta, help, [target](const std::string& value, std::string*) {
    *target = value;
    return true;
  });
}

CommandLine& CommandLine::List(const char* name, const char* meta, std::vector<std::string>* target,
                               const char* help) {
  return Custom(name, meta, help, [target](const std::string& value, std::string*) {
    target->push_back(value);
    return true;
  });
}

CommandLine& CommandLine::Custom(const char* name, const char* meta, const char* help, Take take) {
  Option option;
  option.name = name;
  option.meta = meta;
  option.help = help;
  option.take = std::move(take);
  options_.push_back(std::move(option));
  return *this;
}

CommandLine& CommandLine::Short(char letter) {
  // With no option declared yet, the call does nothing.
  if (!options_.empty()) options_.back().letter = letter;
  return *this;
}

CommandLine& CommandLine::Required() {
  if (!options_.empty()) options_.back().required = true;
  return *this;
}

CommandLine& CommandLine::Arguments(size_t min, size_t max) {
  min_arguments_ = min;
  max_arguments_ = max;
  return *this;
}

CommandLine& CommandLine::Epilog(std::string text) {
  epilog_ = std::move(text);
  return *this;
}

CommandLine& CommandLine::VersionAlone(std::string hint) {
  version_hint_ = std::move(hint);
  return *this;
}

CommandLine::Option* CommandLine::Find(const std::string& name) {
  // The first declared option wins if a name is repeated. The pointer leads into options_, so
  // declaring another option may invalidate it.
  for (Option& option : options_)
    if (option.name == name) return &option;
  return nullptr;
}

CommandLine::Option* CommandLine::FindLetter(char letter) {
  for (Option& option : options_)
    if (option.letter && option.letter == letter) return &option;
  return nullptr;
}

bool CommandLine::Seen(const char* name) const {
  for (const Option& option : options_)
    if (option.name == name) return option.seen;
  return false;
}

bool CommandLine::ParseNumber(const std::string& text, uint64_t min, uint64_t max, uint64_t* value,
                              std::string* error) {
  // A bare "0x" has size 2, so it is taken as decimal and refused at the 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  uint64_t v = 0;
  // strtoull would accept leading spaces and a sign, turning "-1" into the largest value, so
  // anything but digits is refused first.
  bool ok = !digits.empty() && digits.find_first_not_of(allowed) == std::string::npos;
  if (ok) {
    // strtoull sets errno on overflow but does not clear it on success; a stale value would refuse
    // a good number.
    errno = 0;
    v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    ok = errno == 0 && v >= min && v <= max;
  }
  if (!ok) {
    *error = "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    return false;
  }
  *value = v;
  return true;
}

int CommandLine::Refuse(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program_.c_str(), message.c_str(),
               program_.c_str());
  return kUsageStatus;
}

bool CommandLine::Apply(Option* option, const std::string& shown, const std::string& value) {
  option->seen = true;
  if (option->flag) {
    *option->flag = true;
    return true;
  }
  std::string error;
  if (option->take(value, &error)) return true;
  // Parse, the only caller, leaves with the status it set already (kUsageStatus).
  (void)Refuse("bad value '" + value + "' for " + shown + (error.empty() ? "" : ": " + error));
  return false;
}

std::string CommandLine::Usage() const {
  std::string text;
  size_t start = 0;
  for (bool first = true; start <= synopsis_.size(); first = false) {
    size_t end = synopsis_.find('\n', start);
    if (end == std::string::npos) end = synopsis_.size();
    text += (first ? "usage: " : "       ") + program_ + " " + synopsis_.substr(start, end - start) + "\n";
    start = end + 1;
  }
  if (!summary_.empty()) text += summary_ + "\n";
  text += "\noptions:\n";
  auto add = [&text](const std::string& left, const std::string& help) {
    constexpr size_t kColumn = 28;
    std::string line = "  " + left;
    line += line.size() + 2 <= kColumn ? std::string(kColumn - line.size(), ' ')
                                       : "\n" + std::string(kColumn, ' ');
    text += line + help + "\n";
  };
  for (const Option& option : options_) {
    std::string left = option.letter ? std::string("-") + option.letter + ", " : "    ";
    left += "--" + option.name + (option.meta.empty() ? "" : " " + option.meta);
    add(left, option.help);
  }
  add("-h, --help", "print this help and exit");
  add("    --version", "print the program's name and version and exit");
  if (!epilog_.empty()) text += "\n" + epilog_ + (epilog_.back() == '\n' ? "" : "\n");
  return text;
}

bool CommandLine::Parse(int argc, const char* const* argv, int* status) {
  *status = kUsageStatus;
  arguments_.clear();
  bool version = false;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
      arguments_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string name, shown, value;
    bool inline_value = false;
    Option* option = nullptr;
    if (arg[1] == '-') {
      const size_t equals = arg.find('=');
      name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      shown = "--" + name;
      if (equals != std::string::npos) {
        inline_value = true;
        value = arg.substr(equals + 1);
      }
      if (name == "help" || name == "version") {
        if (inline_value) {
          *status = Refuse("option " + shown + " takes no value");
          return false;
        }
        if (name == "help") {
          std::fputs(Usage().c_str(), stdout);
          *status = 0;
          return false;
        }
        version = true;
        continue;
      }
      option = Find(name);
    } else {
      shown = arg.substr(0, 2);
      if (arg[1] == 'h' && arg.size() == 2) {
        std::fputs(Usage().c_str(), stdout);
        *status = 0;
        return false;
      }
      option = FindLetter(arg[1]);
      if (arg.size() > 2) {
        inline_value = true;
        value = arg.substr(2);
      }
    }
    if (!option) {
      *status = Refuse("unknown option '" + arg + "'");
      return false;
    }
    if (option->flag) {
      if (inline_value) {
        *status = Refuse("option " + shown + " takes no value");
        return false;
      }
    } else if (!inline_value) {
      if (i + 1 >= argc) {
        *status = Refuse("option " + shown + " needs a value (" + option->meta + ")");
        return false;
      }
      value = argv[++i];
    }
    if (!Apply(option, shown, value)) return false;
  }
  if (version) {
    if (!version_hint_.empty() && argc > 2) {
      *status = Refuse("--version takes no value and prints the program's version; " + version_hint_);
      return false;
    }
    std::printf("%s %s\n", program_.c_str(), ToolVersion());
    *status = 0;
    return false;
  }
  for (const Option& option : options_) {
    if (option.required && !option.seen) {
      *status = Refuse("missing --" + option.name + " " + option.meta);
      return false;
    }
  }
  if (arguments_.size() > max_arguments_) {
    *status = Refuse("unexpected argument '" + arguments_[max_arguments_] + "'");
    return false;
  }
  if (arguments_.size() < min_arguments_) {
    *status = Refuse("missing arguments");
    return false;
  }
  *status = 0;
  return true;
}

}  // namespace brimvale::tools
