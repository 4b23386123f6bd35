// Names that a directory file may carry for the engine to create: what the publisher stores
// and nothing else, so that a hostile or damaged directory file cannot make the engine create
// a file the publisher would have refused; and how a refused one is told.
#pragma once

#include <string>
#include <string_view>

namespace brimvale::patch {

// Invalid UTF-8, a newline or another control character (below 0x20, or 0x7F).
bool has_refused_bytes(std::string_view name);

// The name for a log line or a terminal: control characters and bytes that are not UTF-8 as
// \xNN, a backslash doubled.
std::string printable_name(std::string_view name);

// Hears of each item or folder the engine refuses for its name or path, with its printable
// path below the game directory. The walks meet an item more than once: a listener that counts
// counts distinct paths. Called on the session thread; null: nobody listens.
using RefusedNameCallback = void (*)(const std::string& printable_path);
void set_refused_name_callback(RefusedNameCallback callback);

// The refusal of `name` in the folder `parent` (a repository path, empty at the top): tells
// the callback and returns the printable path for the caller's log line.
std::string refuse_name(std::string_view parent, std::string_view name);

}  // namespace brimvale::patch
