// The game settings dialog under the test display: what it lists and selects from the file,
// its OK, defaults and cancel rules, its two messages, and a run driven by the keyboard.
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "resources/resources.h"
#include "ui/gtk/main_window.h"
#include "ui/gtk/shared.h"
#include "ui/gtk/shell/settings_dialog.h"
#include "ui/own_display.h"
#include "ui/tray_private_bus.h"

namespace brimvale::ui {
namespace {

using brimvale::testing::Pump;
using brimvale::testing::PumpUntil;
using brimvale::testing::TempDir;

constexpr char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<config version=\"3\">\n"
    "  <audio volume=\"80\"/>\n"
    "  <system width=\"%W\" height=\"%H\" fullscreen=\"TRUE\" vsync=\"1\"><!-- keep --></system>\n"
    "  <net server=\"a\">text</net>\n"
    "</config>\n";

std::string Config(const std::string& w, const std::string& h) {
  std::string s = kConfig;
  s.replace(s.find("%W"), 2, w);
  s.replace(s.find("%H"), 2, h);
  return s;
}

// What the display offers here, in no particular order and with repeats (refresh rates).
DisplayModeSet Modes() {
  return DisplayModesFrom({{1600, 1200},
                           {1280, 1024},
                           {1024, 768},
                           {1280, 768},
                           {1152, 864},
                           {1024, 768},
                           {1280, 720},
                           {800, 600},
                           {1024, 768}});
}

class SettingsDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A display of its own: keys and clicks of tests running beside it never land here.
    display_ = new testing::OwnDisplay();
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to start
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
  // Outlives GTK's connection to it: it ends with the process.
  static testing::OwnDisplay* display_;

  std::unique_ptr<SettingsDialog> Open() {
    SettingsDialog::Options options;
    options.modes = Modes;
    options.message_box = [this](GtkWindow* parent, const std::string& text) {
      EXPECT_EQ(parent, GTK_WINDOW(dialog_window_));
      messages_.push_back(text);
    };
    auto dialog = std::make_unique<SettingsDialog>(nullptr, path(), options);
    dialog->Open();
    dialog_window_ = dialog->window();
    return dialog;
  }
  std::string path() const { return dir_.file("GameClient.config"); }
  std::string File() const { return dir_.Read("GameClient.config"); }
  static bool Checked(SettingsDialog& d) {
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d.full_screen()));
  }
  static bool OkEnabled(SettingsDialog& d) { return gtk_widget_get_sensitive(d.ok_button()); }

  TempDir dir_;
  GtkWidget* dialog_window_ = nullptr;
  std::vector<std::string> messages_;
};

testing::OwnDisplay* SettingsDialogTest::display_ = nullptr;

TEST_F(SettingsDialogTest, ListsTheModesInOrderAndSelectsTheStoredOne) {
  dir_.Write("GameClient.config", Config("1280", "1024"));
  auto dialog = Open();
  GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(dialog->mode_list()));
  std::vector<std::string> texts;
  GtkTreeIter iter;
  for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok;
       ok = gtk_tree_model_iter_next(model, &iter)) {
    gchar* text = nullptr;
    gtk_tree_model_get(model, &iter, 0, &text, -1);
    texts.push_back(text);
    g_free(text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"1024×768", "1152×864", "1280×768", "1280×1024", "1600×1200"}));
  EXPECT_EQ(dialog->selection(), 3);
  EXPECT_TRUE(Checked(*dialog));  // "TRUE" in any capitalisation is full-screen
  EXPECT_TRUE(OkEnabled(*dialog));
}

TEST_F(SettingsDialogTest, OkWritesTheChoiceAndKeepsTheRestOfTheFile) {
  dir_.Write("GameClient.config", Config("1280", "1024"));
  auto dialog = Open();
  gtk_combo_box_set_active(GTK_COMBO_BOX(dialog->mode_list()), 4);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dialog->full_screen()), FALSE);
  gtk_button_clicked(GTK_BUTTON(dialog->ok_button()));
  ASSERT_TRUE(dialog->ended());
  EXPECT_EQ(dialog->result(), kSettingsOk);
  EXPECT_TRUE(messages_.empty());
  std::string file = File();
  for (const char* kept :
       {"<config version=\"3\">", "<audio volume=\"80\"/>", "vsync=\"1\"", "<!-- keep -->",
        "<net server=\"a\">text</net>", "width=\"1600\"", "height=\"1200\"", "fullscreen=\"False\""}) {
    EXPECT_NE(file.find(kept), std::string::npos) << kept << " missing from\n" << file;
  }
}

TEST_F(SettingsDialogTest, DefaultsThenCancelLeavesTheFileAlone) {
  dir_.Write("GameClient.config", Config("1600", "1200"));
  std::string before = File();
  auto dialog = Open();
  ASSERT_EQ(dialog->selection(), 4);
  gtk_button_clicked(GTK_BUTTON(dialog->defaults_button()));
  EXPECT_EQ(dialog->selection(), 0);  // 1024×768
  EXPECT_FALSE(Checked(*dialog));
  EXPECT_FALSE(dialog->ended());  // nothing is written until OK
  EXPECT_EQ(File(), before);
  gtk_button_clicked(GTK_BUTTON(dialog->cancel_button()));
  EXPECT_EQ(dialog->result(), kSettingsCancel);
  EXPECT_EQ(File(), before);
}

TEST_F(SettingsDialogTest, AStoredSizeNotListedSelectsNothingUntilThePlayerPicks) {
  for (auto [w, h] : {std::pair{"1280", "720"}, std::pair{"1920", "1080"}}) {
    dir_.Write("GameClient.config", Config(w, h));
    auto dialog = Open();
    EXPECT_EQ(dialog->selection(), -1) << w << "x" << h;
    EXPECT_FALSE(OkEnabled(*dialog));
    // OK reached without a selection (its button is disabled) asks for one and stays open.
    dialog->Command(kSettingsOk);
    EXPECT_FALSE(dialog->ended());
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "请选择游戏画面分辨率");
    messages_.clear();
    gtk_combo_box_set_active(GTK_COMBO_BOX(dialog->mode_list()), 1);
    EXPECT_TRUE(OkEnabled(*dialog));
    // Defaults from a stored size that is not listed still find 1024×768.
    dialog->Command(kSettingsDefaults);
    EXPECT_EQ(dialog->selection(), 0);
  }
}

TEST_F(SettingsDialogTest, AFileThatCannotBeWrittenShowsItsMessageAndStaysOpen) {
  for (const char* content : {"", "<config><other/></config>", "not xml <"}) {
    if (*content) dir_.Write("GameClient.config", content);
    auto dialog = Open();
    EXPECT_EQ(dialog->selection(), 0) << content;  // the defaults
    dialog->Command(kSettingsOk);
    EXPECT_FALSE(dialog->ended());
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "写游戏配置文件出错");
    messages_.clear();
    dialog->Command(kSettingsCancel);
    EXPECT_EQ(dialog->result(), kSettingsCancel);
    if (!*content) {
      EXPECT_FALSE(std::filesystem::exists(path()));  // never created
    }
  }
}

// Ends a run that the keys did not end, so a failure cannot hang the test.
guint Deadline(SettingsDialog* dialog) {
  return g_timeout_add(
      20000,
      [](gpointer d) {
        ADD_FAILURE() << "the keys did not end the dialog";
        static_cast<SettingsDialog*>(d)->Command(kSettingsCancel);
        return G_SOURCE_REMOVE;
      },
      dialog);
}

// Runs xdotool commands against the dialog while it runs modally.
class Keyboard {
 public:
  explicit Keyboard(std::string script) {
    thread_ = std::thread([this, script] {
      status = std::system(script.c_str());
      done = true;
    });
  }
  ~Keyboard() { thread_.join(); }
  std::atomic<bool> done{false};
  std::atomic<int> status{-1};

 private:
  std::thread thread_;
};

// Gives the open dialog the keyboard focus, then types.
std::string KeyScript(SettingsDialog& dialog, const std::string& keys) {
  EXPECT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(dialog.window()); }));
  unsigned long id = gdk_x11_window_get_xid(gtk_widget_get_window(dialog.window()));
  return "xdotool windowfocus --sync " + std::to_string(id) + " sleep 0.2 " + keys;
}

TEST_F(SettingsDialogTest, KeyboardMnemonicsChooseAModeAndConfirm) {
  dir_.Write("GameClient.config", Config("1024", "768"));
  SettingsDialog::Options options;
  options.modes = Modes;
  options.message_box = [this](GtkWindow*, const std::string& text) { messages_.push_back(text); };
  SettingsDialog dialog(nullptr, path(), options);
  // Alt+R reaches the list, Down picks the next size, Alt+F switches full-screen off (the file
  // had it on), Alt+O is OK.
  dialog.Open();
  Keyboard keys(KeyScript(dialog, "key --delay 100 alt+r Down alt+f alt+o"));
  guint deadline = Deadline(&dialog);
  EXPECT_EQ(dialog.Run(), kSettingsOk);
  g_source_remove(deadline);
  PumpUntil([&] { return keys.done.load(); });
  EXPECT_EQ(keys.status, 0);
  std::string file = File();
  EXPECT_NE(file.find("width=\"1152\""), std::string::npos) << file;
  EXPECT_NE(file.find("height=\"864\""), std::string::npos);
  EXPECT_NE(file.find("fullscreen=\"False\""), std::string::npos);
}

TEST_F(SettingsDialogTest, EscapeCancels) {
  dir_.Write("GameClient.config", Config("1024", "768"));
  std::string before = File();
  SettingsDialog::Options options;
  options.modes = Modes;
  SettingsDialog dialog(nullptr, path(), options);
  dialog.Open();
  Keyboard keys(KeyScript(dialog, "key --delay 100 alt+d Escape"));
  guint deadline = Deadline(&dialog);
  EXPECT_EQ(dialog.Run(), kSettingsCancel);
  g_source_remove(deadline);
  PumpUntil([&] { return keys.done.load(); });
  EXPECT_EQ(File(), before);
}

GtkWidget* FindButton(GtkWidget* widget, const char* label) {
  if (GTK_IS_BUTTON(widget) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(widget)), label) == 0) {
    return widget;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l && !found; l = l->next) found = FindButton(GTK_WIDGET(l->data), label);
  g_list_free(children);
  return found;
}

// The Setting command over the real window group: the group refuses to close while the
// dialog is open, the real error box sits modally over the dialog, and all is enabled after.
TEST_F(SettingsDialogTest, OverTheLauncherTheWindowStaysWhileTheDialogIsOpen) {
  SkinImageRegistry::Create(LauncherResources(), kPicturePrefix);
  ASSERT_TRUE(CreateSharedFonts());
  {
    MainWindow::Options window_options;
    window_options.title = "launcher";
    window_options.version = [] { return FileVersionFields{}; };
    auto main = MainWindow::Create(std::move(window_options));
    ASSERT_TRUE(main);
    main->ShowNormal();
    ControllerWindow* controller = main->controller();

    struct Seen {
      MainWindow* main;
      bool closed = true;
      bool box_over_dialog = false;
      std::string box_text;
    } seen{main.get(), true, false, {}};
    g_timeout_add(
        300,
        [](gpointer data) -> gboolean {
          auto* seen = static_cast<Seen*>(data);
          GList* toplevels = gtk_window_list_toplevels();
          GtkWidget* dialog = nullptr;
          GtkWidget* box = nullptr;
          for (GList* l = toplevels; l; l = l->next) {
            if (!gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
            if (GTK_IS_MESSAGE_DIALOG(l->data)) box = GTK_WIDGET(l->data);
            const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
            if (title && std::string(title) == kSettingsCaption) dialog = GTK_WIDGET(l->data);
          }
          g_list_free(toplevels);
          if (!dialog) return G_SOURCE_CONTINUE;
          if (!box) {
            // The first look: try to close the launcher, then press OK on a file that cannot
            // be written.
            seen->closed = seen->main->Close();
            // Clicked from a source of its own: the click runs the box's loop, in which this
            // source must fire again.
            g_idle_add(
                [](gpointer ok) -> gboolean {
                  gtk_button_clicked(GTK_BUTTON(ok));
                  return G_SOURCE_REMOVE;
                },
                FindButton(dialog, kSettingsOkText));
            return G_SOURCE_CONTINUE;
          }
          seen->box_over_dialog = gtk_window_get_transient_for(GTK_WINDOW(box)) == GTK_WINDOW(dialog) &&
                                  gtk_window_get_modal(GTK_WINDOW(box));
          GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
          GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
          if (labels) seen->box_text = gtk_label_get_text(GTK_LABEL(labels->data));
          g_list_free(labels);
          gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
          // Then leave with Cancel.
          gtk_window_close(GTK_WINDOW(dialog));
          return G_SOURCE_REMOVE;
        },
        &seen);
    // No file: the defaults are selected, and OK fails to write.
    SettingsDialog::Options options;
    options.modes = Modes;
    EXPECT_EQ(RunSettingsDialog(controller, path(), options), kSettingsCancel);
    EXPECT_FALSE(seen.closed);
    EXPECT_TRUE(seen.box_over_dialog);
    EXPECT_EQ(seen.box_text, "写游戏配置文件出错");
    EXPECT_TRUE(controller->close_button()->IsEnabled());
    EXPECT_TRUE(main->Close());
  }
  SkinImageRegistry::Destroy();
}

}  // namespace
}  // namespace brimvale::ui
