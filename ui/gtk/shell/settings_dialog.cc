/*
 * Lets the user choose a screen size and the full-screen switch and saves both to the settings
 * file. Run calls Open on first use, which builds the controls, fills the list and applies what
 * the file holds, and then waits in a main loop of its own. Buttons, Escape and the window's close
 * button all arrive in Command. A nonzero result_ marks the dialog as ended: End sets it and quits
 * the loop, and later commands are ignored. Rows in store_ and entries in listed_ have the same
 * order, so a list position fits both.
 */
#include "ui/gtk/shell/settings_dialog.h"

#include "core/strings.h"
#include "ui/gtk/controller_window.h"

namespace brimvale::ui {
namespace {

// The values must match the order of the column types given to gtk_list_store_new: text first,
// then the packed size.
enum Column { kColumnText, kColumnData };

// The id travels as object data on the button, so one handler serves all three buttons and
// OnButton can read back which command was meant.
GtkWidget* NewButton(const char* text, int id, GCallback handler, gpointer self) {
  GtkWidget* button = gtk_button_new_with_mnemonic(text);
  g_object_set_data(G_OBJECT(button), "brimvale-id", GINT_TO_POINTER(id));
  g_signal_connect(button, "clicked", handler, self);
  return button;
}

}  // namespace

void ShowErrorMessage(GtkWindow* parent, const std::string& text) {
  // The text goes in through "%s", so a percent sign in it is shown as it is and not taken as a
  // format.
  GtkWidget* box = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), LoadText(kTextErrorCaption).c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

SettingsDialog::SettingsDialog(GtkWindow* owner, std::string settings_path, Options options)
    : owner_(owner), path_(std::move(settings_path)), options_(std::move(options)) {}

SettingsDialog::~SettingsDialog() {
  if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
  if (window_) gtk_widget_destroy(window_);
  // This is the dialog's own reference from gtk_list_store_new, held beside the combo box's, so
  // destroying the window does not release it.
  if (store_) g_object_unref(store_);
  if (loop_) g_main_loop_unref(loop_);
}

int SettingsDialog::Run() {
  if (!window_) Open();
  // A caller may have called Open and sent a command already. End then had no loop to quit, so a
  // loop started now would have nothing left to stop it.
  if (!ended()) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
  }
  gtk_widget_hide(window_);
  return result_;
}

void SettingsDialog::Open() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, kSettingsCaption);
  gtk_window_set_modal(window, TRUE);
  if (owner_) gtk_window_set_transient_for(window, owner_);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);

  // Laid out like the original dialog: the size list with its label, the check box under the
  // list, and the three buttons along the bottom.
  GtkWidget* grid = gtk_grid_new();
  gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
  gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 10);

  GtkWidget* label = gtk_label_new_with_mnemonic(kSettingsModeLabel);
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  store_ = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_UINT);
  combo_ = gtk_combo_box_new_with_model(GTK_TREE_MODEL(store_));
  GtkCellRenderer* cell = gtk_cell_renderer_text_new();
  gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(combo_), cell, TRUE);
  gtk_cell_layout_set_attributes(GTK_CELL_LAYOUT(combo_), cell, "text", kColumnText, nullptr);
  gtk_widget_set_hexpand(combo_, TRUE);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), combo_);
  check_ = gtk_check_button_new_with_mnemonic(kSettingsFullScreenText);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_box_set_homogeneous(GTK_BOX(buttons), TRUE);
  gtk_widget_set_margin_top(buttons, 8);
  ok_ = NewButton(kSettingsOkText, kSettingsOk, G_CALLBACK(OnButton), this);
  defaults_ = NewButton(kSettingsDefaultsText, kSettingsDefaults, G_CALLBACK(OnButton), this);
  cancel_ = NewButton(kSettingsCancelText, kSettingsCancel, G_CALLBACK(OnButton), this);
  gtk_box_pack_start(GTK_BOX(buttons), ok_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), defaults_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), cancel_, TRUE, TRUE, 0);
  // OK stays disabled until a row is selected; ApplyToControls below enables it only when the size
  // it is given is listed.
  gtk_widget_set_sensitive(ok_, FALSE);

  gtk_grid_attach(GTK_GRID(grid), label, 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), combo_, 1, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), check_, 1, 1, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), buttons, 0, 2, 2, 1);
  gtk_container_add(GTK_CONTAINER(window_), grid);

  // The modes in their order, each with its size packed into the item's data.
  DisplayModeSet modes = options_.modes ? options_.modes() : EnumerateDisplayModes();
  listed_.assign(modes.begin(), modes.end());
  for (const DisplayMode& mode : listed_) {
    GtkTreeIter iter;
    gtk_list_store_insert_with_values(store_, &iter, -1, kColumnText, DisplayModeText(mode).c_str(),
                                      kColumnData, DisplayModeItemData(mode), -1);
  }
  g_signal_connect(combo_, "changed", G_CALLBACK(OnChanged), this);

  // A missing or partial file shows the defaults or what could be read.
  GameClientSettings settings;
  (void)ReadGameClientSettings(path_, &settings);
  ApplyToControls(settings);

  gtk_widget_show_all(window_);
  // No control takes the keyboard focus at first; the mnemonics reach each of them.
  gtk_window_set_focus(window, nullptr);
}

int SettingsDialog::selection() const {
  return combo_ ? gtk_combo_box_get_active(GTK_COMBO_BOX(combo_)) : -1;
}

// Selects the row whose packed size equals that of the settings. With 800x600, 1024x768 and
// 1280x720 listed, 1024x768 gives position 1; a size the list lacks, such as 640x480, clears the
// selection and so disables OK. The file is not touched.
void SettingsDialog::ApplyToControls(const GameClientSettings& settings) {
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check_), settings.fullscreen);
  uint32_t wanted = DisplayModeItemData(DisplayMode{settings.width, settings.height});
  int found = -1;
  for (size_t i = 0; i < listed_.size(); ++i) {
    if (DisplayModeItemData(listed_[i]) == wanted) {
      found = static_cast<int>(i);
      break;
    }
  }
  if (found >= 0) {
    if (selection() != found) {
      gtk_combo_box_set_active(GTK_COMBO_BOX(combo_), found);
      UpdateOkButton();
    }
  } else if (selection() >= 0) {
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo_), -1);
    UpdateOkButton();
  }
}

void SettingsDialog::UpdateOkButton() { gtk_widget_set_sensitive(ok_, selection() >= 0); }

void SettingsDialog::Command(int id) {
  // The first result stands: a second click or Escape after the end changes nothing.
  if (ended()) return;
  switch (id) {
    case kSettingsOk: OnOk(); break;
    case kSettingsCancel: End(kSettingsCancel); break;
    // Defaults changes the controls alone; the file keeps its content until OK.
    case kSettingsDefaults: ApplyToControls(GameClientSettings{1024, 768, false}); break;
    default: break;
  }
}

void SettingsDialog::OnOk() {
  GtkTreeIter iter;
  // A disabled OK button does not stop a caller from sending kSettingsOk through Command, so the
  // selection is checked again here.
  if (!gtk_combo_box_get_active_iter(GTK_COMBO_BOX(combo_), &iter)) {
    ShowMessage(kTextSelectResolution);
    return;
  }
  // The variable's type has to match the column's G_TYPE_UINT, since gtk_tree_model_get writes
  // through the pointer by column type.
  guint data = 0;
  gtk_tree_model_get(GTK_TREE_MODEL(store_), &iter, kColumnData, &data, -1);
  DisplayMode mode = DisplayModeFromItemData(data);
  GameClientSettings settings{mode.width, mode.height,
                              gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check_)) != FALSE};
  // The dialog ends only after a successful write. After a failed one it stays open with the
  // choices intact, so the user can try again or cancel.
  if (!WriteGameClientSettings(settings, path_)) {
    ShowMessage(kTextWriteSettingsFailed);
    return;
  }
  End(kSettingsOk);
}

void SettingsDialog::End(int result) {
  // Set before the loop quits, so Run finds the result when g_main_loop_run returns. Without Run
  // there is no loop and only the result is recorded.
  result_ = result;
  if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
}

void SettingsDialog::ShowMessage(TextId text_id) {
  std::string text = LoadText(text_id);
  if (options_.message_box) {
    options_.message_box(GTK_WINDOW(window_), text);
  } else {
    ShowErrorMessage(GTK_WINDOW(window_), text);
  }
}

void SettingsDialog::OnButton(GtkButton* button, gpointer self) {
  int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "brimvale-id"));
  static_cast<SettingsDialog*>(self)->Command(id);
}

void SettingsDialog::OnChanged(GtkComboBox*, gpointer self) {
  static_cast<SettingsDialog*>(self)->UpdateOkButton();
}

gboolean SettingsDialog::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<SettingsDialog*>(self)->Command(kSettingsCancel);
  return TRUE;  // the window stays until the dialog object goes
}

gboolean SettingsDialog::OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  static_cast<SettingsDialog*>(self)->Command(kSettingsCancel);
  return TRUE;
}

int RunSettingsDialog(ControllerWindow* owner, const std::string& settings_path,
                      SettingsDialog::Options options) {
  GtkWidget* top = owner ? gtk_widget_get_toplevel(owner->widget()) : nullptr;
  // gtk_widget_get_toplevel returns the topmost ancestor even when that is no window, hence the
  // type check before the cast.
  GtkWindow* parent = top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  if (owner) owner->Enable(false);
  int result = 0;
  {
    // The inner block destroys the dialog's window before the owner is enabled again.
    SettingsDialog dialog(parent, settings_path, std::move(options));
    result = dialog.Run();
  }
  if (owner) owner->Enable(true);
  return result;
}

}  // namespace brimvale::ui
