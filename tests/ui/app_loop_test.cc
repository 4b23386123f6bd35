// The UI thread's message loop with its filter chain, the loop registry, and the error box.
#include <gtk/gtk.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/message_loop.h"
#include "core/strings.h"
#include "ui/gtk/app/error_box.h"
#include "ui/gtk/app/message_loop.h"

namespace brimvale::ui {
namespace {

// Runs the UI thread's loop and the error box against real GTK on a display and checks what
// reaches whom, in which order. A key goes through the filters, then to the window, whose handler
// posts the quit code that Run returns. The error box is tested from inside: a timer set before
// the call fires while the box is open, copies its properties into a BoxCheck and answers it,
// which lets the call return. The filters and the key handler write into one shared log, so its
// order is the order of delivery. GTK must be initialised before a test makes a widget, so the
// suite set-up does it once.
class GtkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

struct Recorder : MessageFilter {
  Recorder(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  // Returns nothing, so a filter has no way to swallow an event. The name is logged before the
  // filter removes itself, so its last key still counts.
  void PreTranslateMessage(GdkEvent* event) override {
    if (event->type != GDK_KEY_PRESS) return;
    log->push_back(name);
    if (remove_self_from != nullptr) remove_self_from->RemoveMessageFilter(this);
  }
  std::vector<std::string>* log;
  std::string name;
  MessageLoop* remove_self_from = nullptr;
};

TEST_F(GtkTest, EveryFilterSeesAKeyBeforeTheWindowAndNoneConsumesIt) {
  InitWindowModule();
  MessageLoop loop;
  ASSERT_TRUE(RegisterMessageLoop(&loop));
  EXPECT_FALSE(RegisterMessageLoop(&loop)) << "one loop per thread";
  EXPECT_EQ(GetMessageLoop(), &loop);
  MessageLoop* elsewhere = &loop;
  std::thread([&] { elsewhere = GetMessageLoop(); }).join();
  EXPECT_EQ(elsewhere, nullptr);

  std::vector<std::string> log;
  Recorder main_window(&log, "main"), controller(&log, "controller");
  main_window.remove_self_from = &loop;  // a filter may leave the chain while it is walked
  loop.AddMessageFilter(&main_window);
  loop.AddMessageFilter(&controller);
  loop.AddMessageFilter(&controller);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_signal_connect(window, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<std::vector<std::string>*>(data)->push_back("window");
                     PostQuitMessage(7);
                     return TRUE;
                   }),
                   &log);
  gtk_widget_show(window);
  for (int round = 0; round < 2; ++round) {
    GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
    key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    key->key.keyval = GDK_KEY_a;
    gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gdk_display_put_event(gdk_display_get_default(), key);
    gdk_event_free(key);
    EXPECT_EQ(loop.Run(), 7);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"controller", "main", "window", "controller", "window"}));

  // A quit before the loop runs ends the next run at once.
  PostQuitMessage(3);
  EXPECT_EQ(loop.Run(), 3);

  gtk_widget_destroy(window);
  UnregisterMessageLoop();
  EXPECT_EQ(GetMessageLoop(), nullptr);
  TermWindowModule();
}

// Answers the open error box after checking it; counts messages handled meanwhile.
struct BoxCheck {
  std::string text;
  // These defaults are the opposite of what the test expects, so a box that was never inspected
  // fails the checks.
  bool modal = false;
  bool has_title = true;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  int boxes = 0;
};

// One-shot timer callback. It looks at every top-level window, so a second visible box would show
// up in the count.
gboolean AnswerBox(gpointer data) {
  auto* check = static_cast<BoxCheck*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    ++check->boxes;
    gchar* text = nullptr;
    g_object_get(w->data, "text", &text, "message-type", &check->type, nullptr);
    check->text = text ? text : "";
    // g_object_get returned a copy of the text, which must be freed; the title below belongs to
    // the window and must not be.
    g_free(text);
    check->modal = gtk_window_get_modal(GTK_WINDOW(w->data));
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    check->has_title = title != nullptr && title[0] != '\0';
    gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
  }
  g_list_free(windows);
  return G_SOURCE_REMOVE;
}

class Counter : public MessageTarget {
 public:
  LParam HandleMessage(uint32_t, WParam, LParam) override { return ++handled; }
  int handled = 0;
};

TEST_F(GtkTest, ErrorBoxIsModalWithTheErrorIconAndNoCaptionOfItsOwn) {
  struct Case {
    std::string format;
    int value;
    std::string shown;
  };
  std::string accents;
  for (int i = 0; i < 5000; ++i) accents += i % 10 == 9 ? " " : "\xC3\xA9";
  std::string cut;
  for (int i = 0; i < 4095; ++i) cut += i % 10 == 9 ? " " : "\xC3\xA9";
  const Case cases[] = {
      {LoadText(kTextMainWindowFailed), 1400, "创建主窗口失败，错误代码：1400"},
      {LoadText(static_cast<TextId>(999)), 0, ""},  // an id without text gives an empty box
      {accents, 0, cut},                            // cut to 4095 characters, never inside one
  };
  Counter target;
  for (const Case& c : cases) {
    BoxCheck check;
    PostMessage(target.id(), 1125, 0, 0);  // handled while the box is open
    g_timeout_add(100, AnswerBox, &check);
    ShowErrorBox(nullptr, c.format.c_str(), c.value);
    EXPECT_EQ(check.boxes, 1);
    EXPECT_EQ(check.text, c.shown);
    EXPECT_TRUE(check.modal);
    EXPECT_FALSE(check.has_title);
    EXPECT_EQ(check.type, GTK_MESSAGE_ERROR);
  }
  EXPECT_EQ(target.handled, 3);
}

}  // namespace
}  // namespace brimvale::ui
