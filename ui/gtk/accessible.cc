#include "ui/gtk/accessible.h"

#include <gtk/gtk-a11y.h>

namespace brimvale::ui {
namespace {

constexpr const char* kSourceKey = "brimvale-accessible-value";

struct ValueArea {
  GtkDrawingArea parent;
};
struct ValueAreaClass {
  GtkDrawingAreaClass parent_class;
};
struct ValueAccessible {
  GtkWidgetAccessible parent;
};
struct ValueAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};

GType ValueAccessibleType();

void ValueAreaClassInit(gpointer klass, gpointer) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), ValueAccessibleType());
  gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), ATK_ROLE_PROGRESS_BAR);
}

GType ValueAreaType() {
  static GType type =
      g_type_register_static_simple(GTK_TYPE_DRAWING_AREA, "BrimvaleValueArea", sizeof(ValueAreaClass),
                                    ValueAreaClassInit, sizeof(ValueArea), nullptr, GTypeFlags(0));
  return type;
}

// The value now, or none when the widget is gone or has no source.
bool Read(AtkValue* value, AccessibleValue* out) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(value));
  if (widget == nullptr) return false;
  auto* source = static_cast<AccessibleValueSource*>(g_object_get_data(G_OBJECT(widget), kSourceKey));
  if (source == nullptr || !*source) return false;
  *out = (*source)();
  return true;
}

void SetDouble(GValue* out, double v) {
  g_value_init(out, G_TYPE_DOUBLE);
  g_value_set_double(out, v);
}

void ValueInterfaceInit(gpointer iface_pointer, gpointer) {
  auto* iface = static_cast<AtkValueIface*>(iface_pointer);
  // The older calls (GValue based) and the newer ones: readers use either.
  iface->get_current_value = [](AtkValue* value, GValue* out) {
    AccessibleValue v;
    if (Read(value, &v)) SetDouble(out, v.current);
  };
  iface->get_minimum_value = [](AtkValue* value, GValue* out) {
    AccessibleValue v;
    if (Read(value, &v)) SetDouble(out, v.minimum);
  };
  iface->get_maximum_value = [](AtkValue* value, GValue* out) {
    AccessibleValue v;
    if (Read(value, &v)) SetDouble(out, v.maximum);
  };
  iface->get_value_and_text = [](AtkValue* value, gdouble* current, gchar** text) {
    AccessibleValue v;
    bool known = Read(value, &v);
    if (current != nullptr) *current = known ? v.current : 0;
    if (text != nullptr) *text = known && !v.text.empty() ? g_strdup(v.text.c_str()) : nullptr;
  };
  iface->get_range = [](AtkValue* value) -> AtkRange* {
    AccessibleValue v;
    if (!Read(value, &v)) return nullptr;
    return atk_range_new(v.minimum, v.maximum, nullptr);
  };
}

GType ValueAccessibleType() {
  static GType type = [] {
    GType t = g_type_register_static_simple(GTK_TYPE_WIDGET_ACCESSIBLE, "BrimvaleValueAccessible",
                                            sizeof(ValueAccessibleClass), nullptr, sizeof(ValueAccessible),
                                            nullptr, GTypeFlags(0));
    const GInterfaceInfo value_info{ValueInterfaceInit, nullptr, nullptr};
    g_type_add_interface_static(t, ATK_TYPE_VALUE, &value_info);
    return t;
  }();
  return type;
}

}  // namespace

void SetAccessibleRole(GtkWidget* widget, AtkRole role, const std::string& name) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  atk_object_set_role(accessible, role);
  SetAccessibleName(widget, name);
}

void SetAccessibleName(GtkWidget* widget, const std::string& name) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  const char* now = atk_object_get_name(accessible);
  if (now != nullptr && name == now) return;
  atk_object_set_name(accessible, name.c_str());
}

GtkWidget* NewValueArea(AccessibleValueSource source) {
  GtkWidget* widget = GTK_WIDGET(g_object_new(ValueAreaType(), nullptr));
  g_object_set_data_full(G_OBJECT(widget), kSourceKey, new AccessibleValueSource(std::move(source)),
                         [](gpointer p) { delete static_cast<AccessibleValueSource*>(p); });
  return widget;
}

void ClearValueSource(GtkWidget* value_area) { g_object_set_data(G_OBJECT(value_area), kSourceKey, nullptr); }

void NotifyValueChanged(GtkWidget* value_area) {
  AtkObject* accessible = gtk_widget_get_accessible(value_area);
  if (!ATK_IS_VALUE(accessible)) return;
  AccessibleValue v;
  if (!Read(ATK_VALUE(accessible), &v)) return;
  g_signal_emit_by_name(accessible, "value-changed", v.current, v.text.c_str());
}

}  // namespace brimvale::ui
