// The game's command line: how values are checked before they go into it, and how a program
// started with it splits it into arguments (the rules a Windows program applies to its own
// command line, which the game and the runner expect).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

// Splits a command line into arguments: space and tab separate; double quotes group and are
// removed; 2n backslashes before a quote give n backslashes, 2n+1 give n and a literal quote;
// other backslashes are literal; "" inside quotes gives a literal quote and ends the quoting.
// Every argument is parsed by the same rule (the program's own path is not on this line).
std::vector<std::string> SplitWindowsCommandLine(std::string_view command_line);

// True when text has no space, tab, double quote or control character (C0, DEL, C1), so it can
// stand unquoted as (part of) one argument.
bool IsBareArgumentText(std::string_view text);

// True when text can stand between double quotes as one argument: no double quote, no control
// character, and no trailing backslash (which would escape the closing quote).
bool IsQuotedArgumentText(std::string_view text);

}  // namespace brimvale
