/*
 * Splits a command line in one pass over its bytes and checks values before they are placed in
 * one. The two checks mirror the splitter: they refuse the characters that would end an argument
 * early or change its quoting, and control characters as well.
 */
#include "launch/command_line.h"

namespace brimvale {
namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

// C0 controls, DEL, and the C1 controls U+0080..U+009F (UTF-8: C2 80..C2 9F).
bool HasControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Bytes 80 to 9F also occur inside ordinary characters, such as C3 80, so they count as a
    // control only right after C2.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> arguments;
  size_t i = 0;
  while (true) {
    while (i < line.size() && IsSeparator(line[i])) ++i;
    if (i >= line.size()) break;
    std::string argument;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (c == '\\') {
        size_t run = 0;
        while (i < line.size() && line[i] == '\\') {
          ++run;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          // Three backslashes and a quote give one backslash and a literal quote; two and a quote
          // give one backslash, and the quote then toggles quoting.
          argument.append(run / 2, '\\');
          if (run % 2 == 1) {
            argument.push_back('"');
            ++i;
          }
          // An even run leaves the quote to the branch below.
        } else {
          argument.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          argument.push_back('"');
          quoted = false;
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      if (!quoted && IsSeparator(c)) break;
      argument.push_back(c);
      ++i;
    }
    // An argument is stored even when empty, so a lone "" yields one. An unclosed quote runs to
    // the end of the line.
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

bool IsBareArgumentText(std::string_view text) {
  if (HasControl(text)) return false;
  for (char c : text) {
    if (IsSeparator(c) || c == '"') return false;
  }
  return true;
}

bool IsQuotedArgumentText(std::string_view text) {
  if (HasControl(text)) return false;
  if (text.find('"') != std::string_view::npos) return false;
  // The empty test comes first because back() needs at least one character.
  return text.empty() || text.back() != '\\';
}

}  // namespace brimvale
