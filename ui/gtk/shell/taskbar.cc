/*
 * Broadcasts the launcher's progress as D-Bus signals. The setters change state_ and progress_ and
 * end in Emit, which sends both at once, so each signal describes the whole bar and none depends
 * on an earlier one. Destroying the object hides the bar.
 */
#include "ui/gtk/shell/taskbar.h"

#include <algorithm>

namespace brimvale::ui {

// Takes over the reference to bus that g_bus_get_sync returned; the destructor drops it.
TaskbarListVel::TaskbarListVel(GDBusConnection* bus, std::string app_id)
    : bus_(bus), app_id_(std::move(app_id)) {}

std::unique_ptr<TaskbarListVel> TaskbarListVel::Create(const std::string& app_id) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return nullptr;
  }
  std::unique_ptr<TaskbarListVel> taskbar(new TaskbarListVel(bus, app_id));
  taskbar->SetProgressState(TaskbarState::kNormal);
  return taskbar;
}

TaskbarListVel::~TaskbarListVel() {
  // A dock would otherwise keep showing the last bar after the launcher has gone.
  if (state_ != TaskbarState::kNoProgress) SetProgressState(TaskbarState::kNoProgress);
  // Queued signals still leave before the connection goes.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

void TaskbarListVel::SetProgressState(TaskbarState state) {
  state_ = state;
  // Resets the fraction, so a later normal state starts empty; indeterminate keeps it.
  if (state == TaskbarState::kNoProgress) progress_ = 0.0;
  Emit();
}

void TaskbarListVel::SetProgressValue(int64_t done, int64_t total) {
  // 30 of 120 gives 0.25, and 150 of 100 is cut to 1.0. The state stays as it is, so a value set
  // while the bar is hidden does not show it.
  double value = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
  progress_ = std::clamp(value, 0.0, 1.0);
  Emit();
}

void TaskbarListVel::ReportProgress(int percent) {
  if (percent > 0) {
    // One signal for both changes, so no dock shows the old value in between.
    state_ = TaskbarState::kNormal;
    progress_ = std::min(percent, 100) / 100.0;
    Emit();
  } else if (percent == 0) {
    SetProgressState(TaskbarState::kNoProgress);
  } else {
    SetProgressState(TaskbarState::kIndeterminate);
  }
}

void TaskbarListVel::Emit() {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(progress_));
  g_variant_builder_add(&properties, "{sv}", "progress-visible",
                        g_variant_new_boolean(state_ == TaskbarState::kNormal));
  // A null destination broadcasts the signal. g_variant_new consumes the builder, so it needs no
  // clearing.
  g_dbus_connection_emit_signal(bus_, nullptr, kLauncherEntryPath, kLauncherEntryInterface, "Update",
                                g_variant_new("(sa{sv})", app_id_.c_str(), &properties), nullptr);
}

}  // namespace brimvale::ui
