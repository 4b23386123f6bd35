// Edits attribute values of one element in the text of an XML document without re-printing the
// document, so the game's settings file keeps its own indentation, quotes, line ends and order.
// Pure functions; no I/O.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale {

// The byte range of the start tag of the first child element named `name` (exact case) of the
// document's first element, or npos/npos when there is none or the text is cut short. The scan
// skips the declaration, processing instructions, comments, CDATA and DOCTYPE as a parser does;
// it does not check well-formedness (the caller parses the text for that).
struct TagRange {
  size_t begin = std::string::npos;  // at '<'
  size_t end = std::string::npos;    // one past '>'
};
TagRange FindChildOfRootStartTag(std::string_view text, std::string_view name);

// Sets each (attribute, value) in the start tag at `tag`: an existing value is replaced inside its
// own quotes, a missing attribute is added after the last one. Values must need no escaping
// beyond the quote character (numbers and words). False when the tag cannot be read.
[[nodiscard]] bool SetTagAttributes(std::string* text, TagRange tag,
                                    const std::vector<std::pair<std::string, std::string>>& attributes);

}  // namespace brimvale
