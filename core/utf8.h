// UTF-8 helpers: limits given in characters count Unicode characters and never cut inside one.
#pragma once

#include <cstddef>
#include <string_view>

namespace brimvale {

// Number of characters (code points; a stray continuation byte counts as one).
size_t Utf8Length(std::string_view text);

// The longest prefix of at most max_characters characters.
std::string_view Utf8Prefix(std::string_view text, size_t max_characters);

// The longest prefix of at most max_bytes bytes that does not end inside a character.
std::string_view Utf8PrefixBytes(std::string_view text, size_t max_bytes);

bool IsValidUtf8(std::string_view text);

}  // namespace brimvale
