// The embedded browser of the content area: a WebKit view filling its panel, without context
// menu, script-error dialogs or any object offered to page script. It reports each committed
// navigation, each finished load (about:blank excepted) and each request for a new window to
// its owner. UI thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace brimvale::ui {

class BrowserHost;

// Flags of a new-window request.
inline constexpr uint32_t kNewWindowUserInitiated = 0x2;

// Implemented by the owner. URLs are valid only during the call.
class BrowserEvents {
 public:
  virtual ~BrowserEvents() = default;
  virtual void OnNavigateComplete(BrowserHost* host, const std::string& url) = 0;
  // A page asks for a new window. Setting *cancel keeps it from opening anywhere; otherwise an
  // http or https URL opens in the user's browser and any other URL is dropped.
  // url_context is the URL of the page that asked.
  virtual void OnNewWindow(BrowserHost* host, bool* cancel, uint32_t flags, const std::string& url_context,
                           const std::string& url) = 0;
  virtual void OnDocumentComplete(BrowserHost* host, const std::string& url) = 0;
};

class BrowserHost {
 public:
  struct Options {
    // Where cookies and site data are kept between runs; empty: nothing is stored.
    std::string data_directory;
    // Opens a URL that a page wants in a new window in the user's browser (tests replace it).
    std::function<void(const std::string& url)> open_external;
  };

  // Puts a browser into container (a GtkContainer), navigated to about:blank. Null when the
  // container is missing or the browser cannot be made; the container is then left empty.
  static std::unique_ptr<BrowserHost> Create(GtkWidget* container, BrowserEvents* events,
                                             Options options = {});
  ~BrowserHost();
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // Starts loading url; false when there is no browser.
  [[nodiscard]] bool Navigate(const std::string& url);
  // Fits the browser to the container's size.
  void Resize();
  // GTK delivers keys to the focused page itself, so nothing needs routing here; never consumes.
  bool PreTranslate(const GdkEvent* event);
  // Takes the browser out of the container and stops every event. Safe to call twice.
  void Destroy();

  WebKitWebView* view() const { return view_; }
  GtkWidget* container() const { return container_; }

 private:
  BrowserHost(GtkWidget* container, BrowserEvents* events, Options options);

  static void OnLoadChanged(WebKitWebView* view, int event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView* view, int event, char* uri, GError* error, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView* view, GObject* decision, int type, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView* view, GObject* action, gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, GObject*, GdkEvent*, GObject*, gpointer);
  static void OnContainerGone(GtkWidget*, gpointer self);

  // Asks the owner about a new window and opens it outside when allowed.
  void RequestNewWindow(const std::string& url, bool user_gesture);

  GtkWidget* container_;
  BrowserEvents* events_;
  Options options_;
  WebKitWebView* view_ = nullptr;
  bool committed_ = false;  // the running load has committed
  std::string committed_url_;
};

}  // namespace brimvale::ui
