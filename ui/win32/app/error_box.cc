/*
 * Formats a printf-style message into a fixed buffer and shows it as a modal Windows error box,
 * returning once the box is closed.
 */
#include "ui/win32/app/error_box.h"

#include <cstdarg>
#include <cstdio>

#include "core/utf8.h"
#include "ui/win32/wide.h"

namespace brimvale::ui {

void ShowErrorBox(HWND owner, const char* format, ...) {
  char text[4096];
  va_list arguments;
  va_start(arguments, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, format, arguments);
#pragma GCC diagnostic pop
  va_end(arguments);
  // The byte cut may have split a UTF-8 character.
  MessageBoxW(owner, Wide(Utf8PrefixBytes(text, sizeof text - 1)).c_str(), nullptr, MB_ICONERROR);
}

}  // namespace brimvale::ui
