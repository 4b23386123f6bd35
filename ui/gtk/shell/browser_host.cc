#include "ui/gtk/shell/browser_host.h"

#include <webkit2/webkit2.h>

#include <cstring>

#include "core/journal.h"
#include "launch/platform_login.h"
#include "resources/resources.h"

namespace brimvale::ui {
namespace {

void OpenInUserBrowser(const std::string& url) {
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    LogLine("Cannot open %s: %s", url.c_str(), error ? error->message : "unknown error");
  }
}

WebKitWebContext* NewContext(const std::string& data_directory) {
  if (data_directory.empty()) return webkit_web_context_new_ephemeral();
  std::string data = data_directory + "data";
  std::string cache = data_directory + "cache";
  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  std::string cookies = data_directory + "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return context;
}

}  // namespace

BrowserHost::BrowserHost(GtkWidget* container, BrowserEvents* events, Options options)
    : container_(container), events_(events), options_(std::move(options)) {}

std::unique_ptr<BrowserHost> BrowserHost::Create(GtkWidget* container, BrowserEvents* events,
                                                 Options options) {
  if (!container || !GTK_IS_CONTAINER(container)) return nullptr;
  std::unique_ptr<BrowserHost> host(new BrowserHost(container, events, std::move(options)));

  g_autoptr(WebKitWebContext) context = NewContext(host->options_.data_directory);  // the view keeps its own
  if (!context) return nullptr;
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (!view) return nullptr;
  host->view_ = WEBKIT_WEB_VIEW(view);

  WebKitSettings* settings = webkit_web_view_get_settings(host->view_);
  // Script errors and console output stay inside the page.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Every request for a new window comes to the owner, whether a click asked for it or not.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), host.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), host.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), host.get());
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), host.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), host.get());
  // The container may go first (window teardown): the view goes with it.
  g_signal_connect(container, "destroy", G_CALLBACK(OnContainerGone), host.get());

  if (GTK_IS_BOX(container)) {
    gtk_box_pack_start(GTK_BOX(container), view, TRUE, TRUE, 0);
  } else {
    gtk_container_add(GTK_CONTAINER(container), view);
  }
  gtk_widget_show(view);
  (void)host->Navigate("about:blank");  // the view was just made: it is there
  host->Resize();
  return host;
}

BrowserHost::~BrowserHost() { Destroy(); }

void BrowserHost::Destroy() {
  if (container_) {
    g_signal_handlers_disconnect_by_data(container_, this);
  }
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    webkit_web_view_stop_loading(view_);
    gtk_widget_destroy(GTK_WIDGET(view_));
    view_ = nullptr;
  }
  container_ = nullptr;
  events_ = nullptr;
}

bool BrowserHost::Navigate(const std::string& url) {
  if (!view_) return false;
  webkit_web_view_load_uri(view_, url.c_str());
  return true;
}

void BrowserHost::Resize() {
  if (!container_ || !view_) return;
  // The container's requested size is its size once the layout pass has run.
  int w = -1, h = -1;
  gtk_widget_get_size_request(container_, &w, &h);
  if (w < 0) w = gtk_widget_get_allocated_width(container_);
  if (h < 0) h = gtk_widget_get_allocated_height(container_);
  gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
}

bool BrowserHost::PreTranslate(const GdkEvent*) { return false; }

void BrowserHost::OnLoadChanged(WebKitWebView* view, int event, gpointer self) {
  auto* host = static_cast<BrowserHost*>(self);
  // The view's URI already names a newer request while an older load winds down, so each
  // finished load is reported with the URL it committed, and only if it committed and did
  // not fail.
  switch (event) {
    case WEBKIT_LOAD_STARTED: host->committed_ = false; break;
    case WEBKIT_LOAD_COMMITTED: {
      const char* uri = webkit_web_view_get_uri(view);
      host->committed_ = uri != nullptr;
      host->committed_url_ = uri ? uri : "";
      if (host->events_ && uri) host->events_->OnNavigateComplete(host, host->committed_url_);
      break;
    }
    case WEBKIT_LOAD_FINISHED: {
      if (!host->committed_) break;
      host->committed_ = false;
      std::string url = host->committed_url_;
      if (host->events_ && g_ascii_strcasecmp(url.c_str(), "about:blank") != 0) {
        host->events_->OnDocumentComplete(host, url);
      }
      break;
    }
    default: break;
  }
}

gboolean BrowserHost::OnLoadFailed(WebKitWebView* view, int, char* uri, GError* error, gpointer self) {
  static_cast<BrowserHost*>(self)->committed_ = false;
  // A page that cannot be reached gets ours, in the launcher's language, in place of the
  // browser's; it reports its load under the failing address as the browser's would. A load
  // that was cancelled or stopped by a decision of ours is no failure to show.
  if (error == nullptr || error->domain == WEBKIT_POLICY_ERROR ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return FALSE;
  g_autoptr(GBytes) page =
      g_resource_lookup_data(LauncherResources(), kUnreachablePage, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (page == nullptr) return FALSE;
  const std::string html(static_cast<const char*>(g_bytes_get_data(page, nullptr)), g_bytes_get_size(page));
  webkit_web_view_load_alternate_html(view, html.c_str(), uri, nullptr);
  return TRUE;
}

gboolean BrowserHost::OnDecidePolicy(WebKitWebView*, GObject* decision, int type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* host = static_cast<BrowserHost*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  bool gesture = webkit_navigation_action_is_user_gesture(action);
  // Decided here, so "create" never follows: the page gets no second window.
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  host->RequestNewWindow(url, gesture);
  return TRUE;
}

GtkWidget* BrowserHost::OnCreate(WebKitWebView*, GObject* action, gpointer self) {
  auto* host = static_cast<BrowserHost*>(self);
  auto* navigation = reinterpret_cast<WebKitNavigationAction*>(action);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
  host->RequestNewWindow(uri ? uri : "", webkit_navigation_action_is_user_gesture(navigation));
  return nullptr;  // no view: the page's window object stays null
}

gboolean BrowserHost::OnContextMenu(WebKitWebView*, GObject*, GdkEvent*, GObject*, gpointer) { return TRUE; }

void BrowserHost::OnContainerGone(GtkWidget*, gpointer self) {
  auto* host = static_cast<BrowserHost*>(self);
  // The view is being destroyed with its parent; only forget it.
  if (host->view_) g_signal_handlers_disconnect_by_data(host->view_, host);
  host->view_ = nullptr;
  host->container_ = nullptr;
  host->events_ = nullptr;
}

void BrowserHost::RequestNewWindow(const std::string& url, bool user_gesture) {
  if (!events_ || !view_) return;
  const char* here = webkit_web_view_get_uri(view_);
  std::string context = here ? here : "";
  bool cancel = false;
  events_->OnNewWindow(this, &cancel, user_gesture ? kNewWindowUserInitiated : 0, context, url);
  if (cancel) return;
  // Only web pages leave the launcher; other schemes could start local programs.
  if (!IsWebUrl(url)) {
    LogLine("New window for %s not opened", url.c_str());
    return;
  }
  if (options_.open_external) {
    options_.open_external(url);
  } else {
    OpenInUserBrowser(url);
  }
}

}  // namespace brimvale::ui
