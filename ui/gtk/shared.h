// What every window of the interface shares: the window class, the message numbers the
// controls speak, the fonts and the colours. UI thread only.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>
#include <pango/pango.h>

#include <cstdint>

#include "ui/messages.h"

namespace brimvale::ui {

// The one window class of the launcher's own windows: the widget name of every window we
// create, and the main window's WM_CLASS.
inline constexpr const char* kWindowClassName = "028C924F-07B5-48AE-A782-59055DFD3870";

// Gives a widget the class behaviour: named after the class, no background of its own (it
// paints everything itself), the arrow cursor, and the mouse events it needs.
void ApplySharedWindowClass(GtkWidget* widget);

void SetSourceColour(cairo_t* cr, Rgb colour);

// The shared fonts: NormalFont 12 px and LargeFont 14 px medium, in the desktop's interface
// face. Created once (later calls do nothing and return true); false when they cannot be made,
// in which case the getters give a built-in face at the same sizes.
[[nodiscard]] bool CreateSharedFonts();
const PangoFontDescription* NormalFont();
const PangoFontDescription* LargeFont();

// Draws one line of text centred in the rectangle (no mnemonic processing).
void DrawCentredText(cairo_t* cr, const char* text, const PangoFontDescription* font, double x, double y,
                     double w, double h);

}  // namespace brimvale::ui
