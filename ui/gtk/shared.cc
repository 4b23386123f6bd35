#include "ui/gtk/shared.h"

#include <pango/pangocairo.h>

#include <string>

namespace brimvale::ui {
namespace {

PangoFontDescription* g_normal_font = nullptr;
PangoFontDescription* g_large_font = nullptr;

// The desktop's interface font family, as GTK knows it; "Sans" when there is none.
std::string SystemFamily() {
  std::string family = "Sans";
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return family;
  g_autofree gchar* name = nullptr;
  g_object_get(settings, "gtk-font-name", &name, nullptr);
  if (name != nullptr) {
    PangoFontDescription* d = pango_font_description_from_string(name);
    const char* f = pango_font_description_get_family(d);
    if (f != nullptr && *f != '\0') family = f;
    pango_font_description_free(d);
  }
  return family;
}

PangoFontDescription* MakeFont(const std::string& family, int pixels, PangoWeight weight) {
  PangoFontDescription* d = pango_font_description_new();
  // The Chinese texts need a face that has them when the interface face does not.
  std::string families = family + ",WenQuanYi Micro Hei";
  pango_font_description_set_family(d, families.c_str());
  pango_font_description_set_absolute_size(d, pixels * PANGO_SCALE);
  pango_font_description_set_weight(d, weight);
  return d;
}

}  // namespace

void ApplySharedWindowClass(GtkWidget* widget) {
  gtk_widget_set_name(widget, kWindowClassName);
  gtk_widget_set_app_paintable(widget, TRUE);
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                    GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
}

void SetSourceColour(cairo_t* cr, Rgb colour) {
  cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
}

bool CreateSharedFonts() {
  if (g_normal_font != nullptr) return true;
  std::string family = SystemFamily();
  g_normal_font = MakeFont(family, 12, PANGO_WEIGHT_NORMAL);
  g_large_font = MakeFont(family, 14, PANGO_WEIGHT_MEDIUM);
  return g_normal_font != nullptr && g_large_font != nullptr;
}

const PangoFontDescription* NormalFont() {
  if (g_normal_font == nullptr) (void)CreateSharedFonts();  // the font itself says whether it worked
  return g_normal_font;
}

const PangoFontDescription* LargeFont() {
  if (g_large_font == nullptr) (void)CreateSharedFonts();  // as in NormalFont
  return g_large_font;
}

void DrawCentredText(cairo_t* cr, const char* text, const PangoFontDescription* font, double x, double y,
                     double w, double h) {
  g_autoptr(PangoLayout) layout = pango_cairo_create_layout(cr);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text, -1);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  // No layout width: a width would wrap a long text; it stays one line and sticks out evenly.
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  cairo_move_to(cr, x + (w - tw) / 2.0, y + (h - th) / 2.0);
  pango_cairo_show_layout(cr, layout);
}

}  // namespace brimvale::ui
