// The embedded browser of the content area: the system's WebBrowser control hosted in place in
// its panel, without 3-D border, context menu, script-error dialogs or any object offered to
// page script. It reports each completed navigation, each finished document (about:blank
// excepted) and each request for a new window to its owner. UI thread, OLE initialised.
#pragma once

#include <windows.h>
// after windows.h
#include <ole2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct IWebBrowser2;
struct IOleObject;
struct IConnectionPoint;

namespace brimvale::ui {

class BrowserHost;
class BrowserSite;
class BrowserEventSink;

// Flags of a new-window request (NWMF_USERINITIATED).
inline constexpr uint32_t kNewWindowUserInitiated = 0x2;

// Implemented by the owner. URLs are UTF-8 and valid only during the call.
class BrowserEvents {
 public:
  virtual ~BrowserEvents() = default;
  virtual void OnNavigateComplete(BrowserHost* host, const std::string& url) = 0;
  // A page asks for a new window. Setting *cancel keeps it from opening anywhere; otherwise an
  // http or https URL opens in the user's browser and any other URL is dropped. The control
  // never opens a window of its own. url_context is the URL of the page that asked.
  virtual void OnNewWindow(BrowserHost* host, bool* cancel, uint32_t flags, const std::string& url_context,
                           const std::string& url) = 0;
  virtual void OnDocumentComplete(BrowserHost* host, const std::string& url) = 0;
};

struct BrowserHostOptions {
  // Opens a URL that a page wants in a new window in the user's browser; null: the system's
  // handler for the URL (tests replace it).
  std::function<void(const std::string& url)> open_external;
  // The control's class; null: CLSID_WebBrowser (tests name others to see the failure paths).
  const CLSID* control = nullptr;
};

class BrowserHost {
 public:
  using Options = BrowserHostOptions;

  // Puts the control into container, in place and shown, navigated to about:blank, with the
  // event sink connected. Null when the container is missing or the control cannot be
  // created, activated or asked for IWebBrowser2; nothing of it is left then.
  static std::unique_ptr<BrowserHost> Create(HWND container, BrowserEvents* events, Options options = {});
  ~BrowserHost();  // Destroy
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // Starts loading url (IWebBrowser2::Navigate2); false when there is no browser or it refuses.
  bool Navigate(const std::string& url);
  // Fits the control to the container's client area.
  void Resize();
  // Gives the control's accelerator handling the keys a page needs (Tab, Delete, Enter, the
  // character and system keys) while the focus is inside the container; never consumes, so
  // the message still goes to TranslateMessage and DispatchMessage.
  bool PreTranslate(const MSG* message);
  // Disconnects the sink, closes the control and takes it out of the container; no event
  // reaches the owner afterwards. Safe to call twice.
  void Destroy();

  IWebBrowser2* view() const { return browser_; }
  HWND container() const { return container_; }
  // The DWebBrowserEvents2 sink as the control calls it (IDispatch::Invoke); null after Destroy.
  IDispatch* event_sink() const;
  // Whether the sink is advised to the control's connection point.
  bool sink_connected() const { return cookie_ != 0; }

 private:
  friend class BrowserEventSink;
  BrowserHost(HWND container, BrowserEvents* events, Options options);
  bool Embed(const CLSID& control);
  void ConnectSink();

  // The sink's calls.
  void NavigateComplete(const std::string& url);
  void DocumentComplete(const std::string& url);
  // Asks the owner about a new window and opens it outside when allowed; *control_cancel is
  // always set, so the control opens none itself.
  void RequestNewWindow(VARIANT_BOOL* control_cancel, uint32_t flags, const std::string& context,
                        const std::string& url);

  HWND container_;
  BrowserEvents* events_;
  Options options_;
  BrowserSite* site_ = nullptr;  // the client site with its in-place site, frame and UI handler
  IOleObject* object_ = nullptr;
  IWebBrowser2* browser_ = nullptr;
  BrowserEventSink* sink_ = nullptr;
  IConnectionPoint* point_ = nullptr;
  DWORD cookie_ = 0;
};

}  // namespace brimvale::ui
