// The error box: modal, the error icon, one button, no caption of its own (the system's
// default). Its own loop keeps handling posted messages. UI thread only.
#pragma once

#include <windows.h>

namespace brimvale::ui {

// printf-style (a string-table text may be the format); the text is cut to 4095 bytes.
// owner may be null.
void ShowErrorBox(HWND owner, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace brimvale::ui
