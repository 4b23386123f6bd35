// The error box: modal, with the error icon and one button, no caption of its own.
// UI thread only.
#pragma once

#include <gtk/gtk.h>

namespace brimvale::ui {

// printf-style (a string-table text may be the format); the text is cut to 4095 characters. Runs a nested
// loop (posted messages keep being handled) and returns when the box is closed. owner may be null.
void ShowErrorBox(GtkWindow* owner, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace brimvale::ui
