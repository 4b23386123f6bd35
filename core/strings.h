// The string table: the launcher's user-visible texts by id (1000 to 1063), UTF-8.
// Thread-safe: the table is constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brimvale {

// The text of id; empty when the id has none.
std::string LoadText(uint32_t id);

// Copies the text of id into buffer: at most capacity - 1 characters (Unicode characters) and
// at most buffer_size - 1 bytes, never part of a character, always terminated. Returns the
// number of characters copied; 0 when the id has no text or nothing fits.
size_t LoadTextInto(uint32_t id, char* buffer, size_t buffer_size, size_t capacity);
// The same for a buffer of capacity bytes.
size_t LoadTextInto(uint32_t id, char* buffer, size_t capacity);

}  // namespace brimvale
