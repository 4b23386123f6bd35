/*
 * Looks texts up by a linear scan of the compiled-in table and returns them as a string or cut to
 * fit a caller's buffer.
 */
#include "core/strings.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/string_table_data.h"
#include "core/utf8.h"

namespace brimvale {
namespace {

std::string_view Find(uint32_t id) {
  for (size_t i = 0; i < kStringTableSize; ++i) {
    if (kStringTable[i].id == id) return kStringTable[i].text;
  }
  return {};
}

}  // namespace

std::string LoadText(TextId id) { return std::string(Find(id)); }

size_t LoadTextInto(TextId id, char* buffer, size_t buffer_size, size_t capacity) {
  if (buffer == nullptr || buffer_size == 0 || capacity == 0) return 0;
  std::string_view text = Find(id);
  // Characters are limited first, then bytes: "Größe" with both limits at 4 becomes "Grö" (4
  // bytes), then "Gr", and 2 is returned.
  text = Utf8Prefix(text, capacity - 1);
  text = Utf8PrefixBytes(text, buffer_size - 1);
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return Utf8Length(text);
}

size_t LoadTextInto(TextId id, char* buffer, size_t capacity) {
  return LoadTextInto(id, buffer, capacity, capacity);
}

}  // namespace brimvale
