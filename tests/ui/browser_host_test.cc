// The real browser under the test display against pages served on loopback: the order of its
// events, where new windows go, no context menu, and a host that cannot be made.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "ui/own_display.h"
#include "ui/gtk/shell/browser_host.h"
#include "support/main_loop.h"

namespace brimvale::ui {
namespace {

using Clock = std::chrono::steady_clock;

using testing::Pump;
using testing::PumpUntil;

// Runs a shell command (xdotool) while the main loop keeps running.
bool RunPumping(const std::string& command) {
  // Atomic because the runner thread sets it while this thread polls it. The plain status needs no
  // such care: it is read only after join().
  std::atomic<bool> finished{false};
  int status = -1;
  std::thread runner([&] {
    status = std::system(command.c_str());
    finished = true;
  });
  PumpUntil([&] { return finished.load(); }, 20000);
  // Even if the pumping above gave up, join() waits for the command to end, so the captured locals
  // outlive the thread.
  runner.join();
  return status == 0;
}

// A loopback port nobody listens on.
int UnusedPort() {
  // The zeroed sin_port makes bind() choose a free port and getsockname() reads it back. The
  // socket never listens and is closed before returning, so a connection to that port finds no
  // server.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Serves the test pages from a thread of its own, so page loads are answered while the test thread
// pumps the main loop.
class Pages {
 public:
  Pages() {
    server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>page</title></head><body>page</body></html>", "text/html");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/page"); });
    server_.Get("/target", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>target</body></html>", "text/html");
    });
    server_.Get("/opener", [](const httplib::Request&, httplib::Response& res) {
      // Two links that both ask for a new window, one through _blank and one through a named
      // target. The differing queries tell their requests apart.
      res.set_content(
          "<html><body><a id='blank' target='_blank' href='/target'>new</a>"
          "<a id='named' target='other' href='/target?named'>named</a></body></html>",
          "text/html");
    });
    // Reports in its title what page script finds of the launcher and of a right click.
    server_.Get("/probe", [](const httplib::Request&, httplib::Response& res) {
      // The title is the channel back to the test: onload writes the probe result, a right click
      // replaces it with 'menu'. The listener does not call preventDefault(), so the page itself
      // does not suppress a context menu.
      res.set_content(
          "<html><head><script>"
          "function report(){ document.title = 'webkit:' + (typeof window.webkit) +"
          " ' external:' + (window.external ? typeof window.external.Login : 'none'); }"
          "document.addEventListener('contextmenu', function(){ document.title = 'menu'; });"
          "</script></head><body onload='report()' style='margin:0'>"
          "<div style='width:100%;height:400px;background:#ccc'>right click here</div>"
          "</body></html>",
          "text/html");
    });
    // Binding happens here, before the thread starts, so port_ is set before Url() can be called.
    // The loop below then holds the constructor until the server is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Pages() {
    // stop() makes listen_after_bind() return; without it join() would wait forever, and
    // destroying a thread that was not joined would end the process.
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Records every event as one line; a hook can act inside OnNewWindow as the controller does.
class Recorder : public BrowserEvents {
 public:
  void OnNavigateComplete(BrowserHost*, const std::string& url) override {
    events.push_back("navigate " + url);
  }
  void OnNewWindow(BrowserHost* host, bool* cancel, uint32_t, const std::string& context,
                   const std::string& url) override {
    // Recorded before the hook runs, so the request comes first in the list even when the hook
    // navigates at once. With no hook set, *cancel stays as the host passed it.
    events.push_back("new-window " + url + " from " + context);
    if (on_new_window) on_new_window(host, cancel, url);
  }
  void OnDocumentComplete(BrowserHost*, const std::string& url) override {
    events.push_back("document " + url);
  }
  // Compares whole lines: "document " plus a URL matches only that exact address, query included.
  bool Has(const std::string& line) const {
    for (const auto& e : events) {
      if (e == line) return true;
    }
    return false;
  }

  // Grows in order of arrival for the whole test; a test that wants to compare a later stretch
  // clears it or remembers its size.
  std::vector<std::string> events;
  std::function<void(BrowserHost*, bool*, const std::string&)> on_new_window;
};

class BrowserHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A display of its own: keys and clicks of tests running beside it never land here.
    display_ = new testing::OwnDisplay();
    // Checked before gtk_init_check(), which opens the process's connection to the display.
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to start
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
  // Outlives GTK's connection to it: it ends with the process.
  static testing::OwnDisplay* display_;

  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_move(GTK_WINDOW(window_), 40, 40);
    slot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(slot_, 449, 208);
    gtk_container_add(GTK_CONTAINER(window_), slot_);
    gtk_widget_show_all(window_);
    BrowserHost::Options options;
    // Collects the URLs meant for the user's browser instead of starting one, so tests can count
    // and compare them.
    options.open_external = [this](const std::string& url) { opened_.push_back(url); };
    host_ = BrowserHost::Create(slot_, &recorder_, options);
    ASSERT_TRUE(host_);
    // Waiting for the start page gives each test the same beginning: its "navigate" line is
    // already in the list.
    ASSERT_TRUE(PumpUntil([&] { return recorder_.Has("navigate about:blank"); }));
  }

  void TearDown() override {
    // The host goes while its container, recorder_ and opened_ still exist;
    // ContainerDestroyedFirstLeavesAHostWithoutBrowser covers the opposite order.
    host_.reset();
    gtk_widget_destroy(window_);
    Pump(20);
  }

  // Works only for a URL whose "document" line is not yet recorded, since an older line would end
  // the wait at once. It also does not suit a redirect, which reports the address where it ended.
  void Load(const std::string& url) {
    ASSERT_TRUE(host_->Navigate(url));
    ASSERT_TRUE(PumpUntil([&] { return recorder_.Has("document " + url); })) << url;
  }

  // Starts the script and returns without its result; with no callback, errors are not reported
  // either. Callers wait for an effect such as an event or a title. The -1 says the text is
  // null-terminated.
  void Script(const std::string& js) {
    webkit_web_view_evaluate_javascript(host_->view(), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  Pages pages_;
  Recorder recorder_;
  GtkWidget* window_ = nullptr;
  GtkWidget* slot_ = nullptr;
  std::unique_ptr<BrowserHost> host_;
  std::vector<std::string> opened_;
};

testing::OwnDisplay* BrowserHostTest::display_ = nullptr;

TEST_F(BrowserHostTest, ReportsEachCommittedNavigationThenItsFinishedLoad) {
  Load(pages_.Url("/page"));
  // A redirect reports where it ended.
  ASSERT_TRUE(host_->Navigate(pages_.Url("/moved")));
  // Waits by count because "document /page" is already there from Load(): one line for the start
  // page, two for /page and two for the redirect make 5.
  ASSERT_TRUE(PumpUntil([&] { return recorder_.events.size() >= 5; }));
  std::vector<std::string> expected = {
      "navigate about:blank",  // the start page commits but its load is not reported
      "navigate " + pages_.Url("/page"),
      "document " + pages_.Url("/page"),
      "navigate " + pages_.Url("/page"),
      "document " + pages_.Url("/page"),
  };
  // Leaves time for a surplus event to arrive, which the exact comparison would then catch.
  Pump(200);
  EXPECT_EQ(recorder_.events, expected);

  // A page that cannot be reached commits our own page in its place, in the launcher's
  // language, and finishes under its address.
  recorder_.events.clear();
  int dead = UnusedPort();
  std::string nowhere = "http://127.0.0.1:" + std::to_string(dead) + "/gone";
  ASSERT_TRUE(host_->Navigate(nowhere));
  EXPECT_TRUE(PumpUntil([&] { return recorder_.Has("document " + nowhere); }));
  Pump(200);
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"navigate " + nowhere, "document " + nowhere}));
  // The title is null until the page has one, and it may arrive after the load event, hence the
  // separate wait below.
  auto title = [&] {
    const char* now = webkit_web_view_get_title(host_->view());
    return std::string(now ? now : "");
  };
  EXPECT_TRUE(PumpUntil([&] { return !title().empty(); }));
  EXPECT_EQ(title(), "页面暂时无法打开");
  const std::string shot = testing::BuildDir() + "/artifacts/browser-unreachable-page.png";
  std::filesystem::create_directories(testing::BuildDir() + "/artifacts");
  // Captures the whole test display; only the command's exit status is checked, not the picture.
  EXPECT_EQ(std::system(("import -window root '" + shot + "' 2>/dev/null").c_str()), 0);
}

TEST_F(BrowserHostTest, ScriptPopupAsksTheOwnerAndOpensNothingInside) {
  std::string opener = pages_.Url("/page");
  Load(opener);
  // Not cancelled: the web URL goes to the user's browser.
  Script("window.open('/target?first')");
  // No hook is set yet, so nothing cancels the request. The relative address given to window.open
  // arrives as a full URL.
  ASSERT_TRUE(PumpUntil([&] { return opened_.size() == 1; }));
  EXPECT_EQ(opened_[0], pages_.Url("/target?first"));
  EXPECT_TRUE(recorder_.Has("new-window " + pages_.Url("/target?first") + " from " + opener));

  // Cancelled and navigated in place, as the controller keeps its own pages inside.
  recorder_.on_new_window = [](BrowserHost* host, bool* cancel, const std::string& url) {
    *cancel = true;
    EXPECT_TRUE(host->Navigate(url));
  };
  Script("window.open('/target?second')");
  ASSERT_TRUE(PumpUntil([&] { return recorder_.Has("document " + pages_.Url("/target?second")); }));
  // Still the one entry from the first popup: the cancelled request did not reach open_external.
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(recorder_.Has("navigate " + pages_.Url("/target?second")));
}

TEST_F(BrowserHostTest, LinkTargetsAskOnceAndOnlyWebUrlsLeave) {
  std::string opener = pages_.Url("/opener");
  Load(opener);
  Script("document.getElementById('blank').click()");
  ASSERT_TRUE(PumpUntil([&] { return opened_.size() == 1; }));
  Script("document.getElementById('named').click()");
  ASSERT_TRUE(PumpUntil([&] { return opened_.size() == 2; }));
  Pump(200);
  int asked = 0;
  // Each comparison adds 0 or 1, so this counts the lines that begin with "new-window ".
  for (const auto& e : recorder_.events) asked += e.rfind("new-window ", 0) == 0;
  EXPECT_EQ(asked, 2);  // the link's request is not asked for a second time
  EXPECT_EQ(opened_[0], pages_.Url("/target"));
  EXPECT_EQ(opened_[1], pages_.Url("/target?named"));

  // Other schemes are never handed to the desktop, whatever the owner says.
  size_t before = recorder_.events.size();
  // With no hook set the owner does not cancel, so only the scheme can keep this address from
  // open_external. The link is built by script because /opener has only http targets.
  Script(
      "var a = document.createElement('a'); a.href = 'ftp://127.0.0.1/x'; a.target = '_blank';"
      "document.body.appendChild(a); a.click();");
  ASSERT_TRUE(PumpUntil([&] { return recorder_.events.size() > before; }));
  Pump(200);
  EXPECT_EQ(opened_.size(), 2u);
}

TEST_F(BrowserHostTest, RightClickOpensNoMenuAndPagesFindNoLauncherObject) {
  std::string probe = pages_.Url("/probe");
  Load(probe);
  auto title = [&] {
    const char* t = webkit_web_view_get_title(host_->view());
    return std::string(t ? t : "");
  };
  // The prefix appears only once onload has run report(); before that the title is empty or
  // something else.
  ASSERT_TRUE(PumpUntil([&] { return title().rfind("webkit:", 0) == 0; }));
  EXPECT_EQ(title(), "webkit:undefined external:none");

  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(window_), &x, &y);
  // Screen coordinates: a window at 40,40 is clicked at 140,140, inside the probe's 400 pixel high
  // block. Button 3 is the right one. The main loop must keep running so that the page receives
  // the click.
  ASSERT_TRUE(RunPumping("xdotool mousemove " + std::to_string(x + 100) + " " + std::to_string(y + 100) +
                         " click 3"));
  // Proves that the click reached the page; otherwise finding no menu below would mean nothing.
  ASSERT_TRUE(PumpUntil([&] { return title() == "menu"; })) << "the right click missed the page";
  Pump(300);
  // GTK puts a popup menu in a toplevel window of its own, as that window's child, so mapped
  // toplevels holding a GtkMenu are counted. The caller owns the list but not the widgets, so only
  // the list is freed.
  GList* toplevels = gtk_window_list_toplevels();
  int menus = 0;
  for (GList* l = toplevels; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    if (gtk_widget_get_mapped(w) && child && GTK_IS_MENU(child)) ++menus;
  }
  g_list_free(toplevels);
  EXPECT_EQ(menus, 0);
}

TEST_F(BrowserHostTest, FitsItsPanelAndGoesQuietlyWhenDestroyed) {
  gtk_widget_set_size_request(slot_, 449, 280);  // the login layout's panel
  // The panel grew from the 208 set in SetUp() to 280; Resize() has to carry that over to the
  // view's own size request.
  host_->Resize();
  int w = 0, h = 0;
  gtk_widget_get_size_request(GTK_WIDGET(host_->view()), &w, &h);
  EXPECT_EQ(w, 449);
  EXPECT_EQ(h, 280);

  EXPECT_TRUE(host_->Navigate(pages_.Url("/page")));
  // Called while the navigation just started is still under way, and twice, because a repeated
  // call must do no harm.
  host_->Destroy();
  host_->Destroy();
  // An empty container yields a null list, so this means the view has left the panel.
  EXPECT_EQ(gtk_container_get_children(GTK_CONTAINER(slot_)), nullptr);
  EXPECT_FALSE(host_->Navigate(pages_.Url("/page")));
  host_->Resize();
  // Counted after Destroy(), so an event from the abandoned load would show up as growth during
  // the pumping.
  size_t seen = recorder_.events.size();
  Pump(300);
  EXPECT_EQ(recorder_.events.size(), seen);
}

TEST_F(BrowserHostTest, ContainerDestroyedFirstLeavesAHostWithoutBrowser) {
  // Destroys the panel under a living host, which must then report no view and refuse to navigate.
  // TearDown() still resets this host afterwards.
  gtk_widget_destroy(slot_);
  EXPECT_EQ(host_->view(), nullptr);
  EXPECT_FALSE(host_->Navigate(pages_.Url("/page")));
  host_->Resize();
}

TEST_F(BrowserHostTest, NoHostWithoutAContainer) {
  Recorder recorder;
  EXPECT_EQ(BrowserHost::Create(nullptr, &recorder), nullptr);
  GtkWidget* label = gtk_label_new("not a container");
  // A new widget starts with a floating reference; sinking it makes the test the owner, so the
  // unref at the end frees the label.
  g_object_ref_sink(label);
  EXPECT_EQ(BrowserHost::Create(label, &recorder), nullptr);
  g_object_unref(label);
}

}  // namespace
}  // namespace brimvale::ui
