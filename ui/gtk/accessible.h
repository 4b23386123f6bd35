// What assistive technology learns about the self-drawn controls: a role and a name for any
// widget, and a drawing area whose accessible object reports a value (the progress bar's).
// UI thread only.
#pragma once

#include <atk/atk.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace brimvale::ui {

void SetAccessibleRole(GtkWidget* widget, AtkRole role, const std::string& name);
// Changes the name only when it differs (every change is announced).
void SetAccessibleName(GtkWidget* widget, const std::string& name);

struct AccessibleValue {
  double minimum = 0, maximum = 100, current = 0;
  std::string text;  // the value as shown ("42 %"); empty when nothing is shown
};
using AccessibleValueSource = std::function<AccessibleValue()>;

// A drawing area (floating reference, as gtk_drawing_area_new) whose accessible value is
// asked of source whenever assistive technology reads it.
GtkWidget* NewValueArea(AccessibleValueSource source);
// Drops the source (its owner is going); the value reads as nothing from then on.
void ClearValueSource(GtkWidget* value_area);
// Tells assistive technology that the value of a NewValueArea changed.
void NotifyValueChanged(GtkWidget* value_area);

}  // namespace brimvale::ui
