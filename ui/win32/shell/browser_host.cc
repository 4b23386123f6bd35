/*
 * Embeds a browser control, by default the system's WebBrowser, in a given window and turns its
 * events into calls on a BrowserEvents object. Embed creates the control and hands it a
 * BrowserSite, which answers its questions about window, frame and user interface; ConnectSink
 * then subscribes a BrowserEventSink. An event travels from the control through Invoke to a
 * BrowserHost method and on to the owner. Site and sink are reference-counted and can outlive the
 * host, so Destroy cuts their pointers back to the control and the host before letting go of them.
 */
#include "ui/win32/shell/browser_host.h"

#include <exdisp.h>
#include <exdispid.h>
#include <mshtmhst.h>
#include <ocidl.h>
#include <oleidl.h>

#include <string_view>

#include "core/journal.h"
#include "launch/platform_login.h"
#include "platform/process.h"
#include "ui/win32/wide.h"

namespace brimvale::ui {

// Our COM objects count references from 1 and delete themselves at 0.
class Counted {
 public:
  ULONG Add() { return static_cast<ULONG>(InterlockedIncrement(&count_)); }
  ULONG Drop() {
    const LONG left = InterlockedDecrement(&count_);
    if (left == 0) delete this;
    // The count was copied to a local because the object may no longer exist at this point.
    return static_cast<ULONG>(left);
  }

 protected:
  // Virtual, because Drop deletes through this base and the derived destructor has to release what
  // it holds.
  virtual ~Counted() = default;

 private:
  // The first reference belongs to whoever called new, so each new needs its own Release.
  LONG count_ = 1;
};

namespace {

template <class Interface>
HRESULT Give(Interface* object, void** out) {
  // QueryInterface hands out a counted pointer, which the receiver releases.
  object->AddRef();
  *out = object;
  return S_OK;
}

// The frame the control sees around itself: the container window, with no toolbar space, menu or
// status bar to share. Border requests are refused, and most notifications are accepted without
// effect.
class Frame final : public IOleInPlaceFrame, public Counted {
 public:
  explicit Frame(HWND container) : container_(container) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // These interfaces derive from one another in a single chain, so one pointer serves all four.
    if (iid == IID_IUnknown || iid == IID_IOleWindow || iid == IID_IOleInPlaceUIWindow ||
        iid == IID_IOleInPlaceFrame) {
      return Give(static_cast<IOleInPlaceFrame*>(this), out);
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return Drop(); }

  HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) override {
    if (window == nullptr) return E_POINTER;
    *window = container_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
  HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
  HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return E_INVALIDARG; }
  HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, WORD) override { return S_OK; }

 private:
  HWND container_;
};

// Lets the control activate in place and tells it which window and rectangle to fill. It holds a
// reference to the control until Detach and one to the frame until it is deleted.
class InPlaceSite final : public IOleInPlaceSite, public Counted {
 public:
  InPlaceSite(HWND container, IOleObject* object, Frame* frame)
      : container_(container), object_(object), frame_(frame) {
    object_->AddRef();
    frame_->AddRef();
  }

  // Breaks the cycle object -> client site -> this -> object.
  void Detach() {
    // The destructor calls Detach again; the null pointer keeps the reference from being released
    // twice.
    if (object_) object_->Release();
    object_ = nullptr;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IOleWindow || iid == IID_IOleInPlaceSite) {
      return Give(static_cast<IOleInPlaceSite*>(this), out);
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return Drop(); }

  HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) override {
    if (window == nullptr) return E_POINTER;
    *window = container_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document,
                                             LPRECT position, LPRECT clip,
                                             LPOLEINPLACEFRAMEINFO info) override {
    if (frame == nullptr || document == nullptr) return E_POINTER;
    // The caller gets its own reference to the frame. A null document window tells it that
    // document and frame share one window.
    frame_->AddRef();
    *frame = frame_;
    *document = nullptr;
    if (info != nullptr) {
      info->fMDIApp = FALSE;
      info->hwndFrame = container_;
      info->haccel = nullptr;
      info->cAccelEntries = 0;
    }
    // Position and clip are both the whole client area, so the control fills the container.
    RECT client{};
    GetClientRect(container_, &client);
    if (position != nullptr) *position = client;
    if (clip != nullptr) *clip = client;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT rect) override {
    IOleInPlaceObject* in_place = nullptr;
    // The control proposes a new rectangle and takes it only once SetObjectRects confirms it.
    // After Detach there is no object and the request is ignored.
    if (rect != nullptr && object_ != nullptr &&
        SUCCEEDED(object_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&in_place)))) {
      in_place->SetObjectRects(rect, rect);
      in_place->Release();
    }
    return S_OK;
  }

 private:
  // Private, so the object cannot be deleted directly and ends through its reference count.
  ~InPlaceSite() override {
    Detach();
    frame_->Release();
  }

  HWND container_;
  IOleObject* object_;
  Frame* frame_;
};

// Tells the browser engine how to present itself inside the launcher. In the methods that return
// S_FALSE it means "not handled here", which leaves the engine's own behaviour in place.
class UiHandler final : public IDocHostUIHandler, public Counted {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDocHostUIHandler) {
      return Give(static_cast<IDocHostUIHandler*>(this), out);
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return Drop(); }

  // Handled, so the control shows no menu of its own.
  HRESULT STDMETHODCALLTYPE ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetHostInfo(DOCHOSTUIINFO* info) override {
    if (info == nullptr) return E_POINTER;
    // The caller's cbSize stays: it names the layout it passed.
    info->dwFlags = DOCHOSTUIFLAG_NO3DBORDER;
    info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
    return S_OK;
  }
  // S_OK says that the host shows its own user interface, so the engine adds no menus or toolbars.
  HRESULT STDMETHODCALLTYPE ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*,
                                   IOleInPlaceUIWindow*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE HideUI() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE UpdateUI() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, const GUID*, DWORD) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE GetOptionKeyPath(LPOLESTR*, DWORD) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE GetDropTarget(IDropTarget*, IDropTarget**) override { return S_FALSE; }
  // Page script finds no object of ours.
  HRESULT STDMETHODCALLTYPE GetExternal(IDispatch** external) override {
    if (external != nullptr) *external = nullptr;
    return S_FALSE;
  }
  // The null result with S_FALSE leaves the address as it was.
  HRESULT STDMETHODCALLTYPE TranslateUrl(DWORD, LPWSTR, LPWSTR* out) override {
    if (out != nullptr) *out = nullptr;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE FilterDataObject(IDataObject*, IDataObject** out) override {
    if (out != nullptr) *out = nullptr;
    return S_FALSE;
  }

 private:
  ~UiHandler() override = default;
};

// A string argument as the control passes it: a BSTR, or a by-reference variant holding one.
const wchar_t* StringArgument(const VARIANT& argument, UINT* length) {
  const VARIANT* value = &argument;
  // Unwraps one level only; the variant inside must then hold the string itself or a reference to
  // it.
  if (argument.vt == (VT_VARIANT | VT_BYREF)) value = argument.pvarVal;
  if (value == nullptr) return nullptr;
  BSTR text = nullptr;
  if (value->vt == VT_BSTR) {
    text = value->bstrVal;
  } else if (value->vt == (VT_BSTR | VT_BYREF) && value->pbstrVal != nullptr) {
    text = *value->pbstrVal;
  }
  // A null BSTR counts as no string, while an allocated one of length 0 is still returned.
  if (text == nullptr) return nullptr;
  *length = SysStringLen(text);
  // The text still belongs to the variant, so it must be used or copied while the event's
  // arguments exist.
  return text;
}

// Copies the text as UTF-8. When the argument holds no string, the result is false and out keeps
// its old value.
bool Utf8Argument(const VARIANT& argument, std::string* out) {
  UINT length = 0;
  const wchar_t* text = StringArgument(argument, &length);
  if (text == nullptr) return false;
  *out = Utf8(std::wstring_view(text, length));
  return true;
}

uint32_t FlagsArgument(const VARIANT& argument) {
  switch (argument.vt) {
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    // These types share the same 32 bits of the union, so one read serves all four; a signed -1
    // comes out as 0xFFFFFFFF.
    case VT_UINT: return argument.ulVal;
    case VT_I4 | VT_BYREF:
    case VT_UI4 | VT_BYREF: return argument.pulVal ? *argument.pulVal : 0;
    // An unexpected type counts as no flags, so the event is still handled.
    default: return 0;
  }
}

// Touches only A to Z and ignores the locale: 'Q' becomes 'q', and bytes of multi-byte UTF-8
// characters stay as they are.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // With different lengths ruled out first, one index serves both strings. "About:Blank" equals
  // "about:blank".
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

// The client site; any other site interface is asked of the in-place site, the frame and the
// UI handler in turn.
class BrowserSite final : public IOleClientSite, public Counted {
 public:
  // Each of the three helpers starts with one reference owned by this site; the in-place site adds
  // one of its own to the frame.
  BrowserSite(HWND container, IOleObject* object)
      : frame_(new Frame(container)),
        in_place_(new InPlaceSite(container, object, frame_)),
        ui_(new UiHandler()) {}

  // Passes the call on to the in-place site, the only part here that holds a reference to the
  // control.
  void Detach() { in_place_->Detach(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IOleClientSite)
      return Give(static_cast<IOleClientSite*>(this), out);
    // The order matters where two helpers offer the same interface: IOleWindow is answered by the
    // in-place site before the frame is asked.
    if (SUCCEEDED(in_place_->QueryInterface(iid, out))) return S_OK;
    if (SUCCEEDED(frame_->QueryInterface(iid, out))) return S_OK;
    if (SUCCEEDED(ui_->QueryInterface(iid, out))) return S_OK;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return Drop(); }

  HRESULT STDMETHODCALLTYPE SaveObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** moniker) override {
    if (moniker != nullptr) *moniker = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** container) override {
    if (container != nullptr) *container = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

 private:
  ~BrowserSite() override {
    // Gives up the references from construction. A helper the control still holds lives on until
    // the control releases it.
    ui_->Release();
    in_place_->Release();
    frame_->Release();
  }

  // Members are initialised in the order of declaration, and in_place_ is built from frame_, so
  // frame_ must stay first.
  Frame* frame_;
  InPlaceSite* in_place_;
  UiHandler* ui_;
};

// DWebBrowserEvents2 as an IDispatch: the three events the host reports, read at their
// published positions (the arguments arrive last parameter first).
class BrowserEventSink final : public IDispatch, public Counted {
 public:
  explicit BrowserEventSink(BrowserHost* host) : host_(host) {}
  // The control may keep its reference to the sink after the host is gone; with host_ null, Invoke
  // returns at once.
  void Detach() { host_ = nullptr; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID_DWebBrowserEvents2) {
      return Give(static_cast<IDispatch*>(this), out);
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return Drop(); }

  // No type information is offered: the control calls Invoke with the published event numbers.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count != nullptr) *count = 0;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; ids != nullptr && i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* parameters, VARIANT*,
                                   EXCEPINFO*, UINT*) override {
    // An event without arguments, or one that arrives after Detach, is accepted and dropped.
    if (host_ == nullptr || parameters == nullptr || parameters->rgvarg == nullptr) return S_OK;
    const VARIANT* args = parameters->rgvarg;
    const UINT count = parameters->cArgs;
    std::string url;
    std::string context;
    switch (id) {
      case DISPID_NAVIGATECOMPLETE2:
        // NavigateComplete2 is declared as (browser, URL), so in reversed order the URL is
        // args[0].
        if (count >= 1 && Utf8Argument(args[0], &url)) host_->NavigateComplete(url);
        break;
      case DISPID_DOCUMENTCOMPLETE:
        // The blank page that Create loads first is not reported as a completed document, though
        // its NavigateComplete is.
        if (count >= 1 && Utf8Argument(args[0], &url) && !EqualsIgnoringCase(url, "about:blank")) {
          host_->DocumentComplete(url);
        }
        break;
      case DISPID_NEWWINDOW3:
        // NewWindow3 is declared as (window, cancel, flags, context, URL), so reversed they are
        // args[4] down to args[0]. Reading args[3] needs at least four arguments, and cancel must
        // be a reference because the answer is written through it.
        if (count > 3 && Utf8Argument(args[0], &url) && Utf8Argument(args[1], &context) &&
            args[3].vt == (VT_BOOL | VT_BYREF) && args[3].pboolVal != nullptr) {
          host_->RequestNewWindow(args[3].pboolVal, FlagsArgument(args[2]), context, url);
        }
        break;
      default: break;
    }
    return S_OK;
  }

 private:
  ~BrowserEventSink() override = default;
  BrowserHost* host_;
};

BrowserHost::BrowserHost(HWND container, BrowserEvents* events, Options options)
    : container_(container), events_(events), options_(std::move(options)) {}

std::unique_ptr<BrowserHost> BrowserHost::Create(HWND container, BrowserEvents* events, Options options) {
  // A null return here or after Embed means there is no host at all; a Create that succeeds
  // returns one with an activated control.
  if (container == nullptr || !IsWindow(container)) return nullptr;
  std::unique_ptr<BrowserHost> host(new BrowserHost(container, events, std::move(options)));
  const CLSID& control = host->options_.control ? *host->options_.control : CLSID_WebBrowser;
  if (!host->Embed(control)) return nullptr;  // the destructor undoes what was done
  // Subscribing comes before the first navigation, so its events can be seen. A failed
  // subscription is not reported: the host then works without events.
  host->ConnectSink();
  host->Navigate("about:blank");
  host->Resize();
  return host;
}

// Creates the control, gives it a site and shows it, in that order, because activation asks the
// site for its window and rectangle. On failure the members stay as they are, and Destroy later
// releases whatever was reached.
bool BrowserHost::Embed(const CLSID& control) {
  IClassFactory* factory = nullptr;
  HRESULT result = CoGetClassObject(control, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, nullptr,
                                    IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(result) && factory != nullptr) {
    result = factory->CreateInstance(nullptr, IID_IOleObject, reinterpret_cast<void**>(&object_));
    factory->Release();
  }
  if (FAILED(result) || object_ == nullptr) {
    object_ = nullptr;
    LogLine("Browser control not created: 0x%08lx", static_cast<unsigned long>(result));
    return false;
  }
  // The host keeps the reference from construction, and the control takes its own in
  // SetClientSite.
  site_ = new BrowserSite(container_, object_);
  result = object_->SetClientSite(site_);
  if (FAILED(result)) {
    LogLine("Browser control refused its site: 0x%08lx", static_cast<unsigned long>(result));
    return false;
  }
  result = OleSetContainedObject(object_, TRUE);
  if (FAILED(result)) {
    LogLine("Browser control not contained: 0x%08lx", static_cast<unsigned long>(result));
    return false;
  }
  RECT client{};
  GetClientRect(container_, &client);
  // Showing the control calls back into the site, among others for GetWindowContext, so the site
  // must be complete by now.
  result = object_->DoVerb(OLEIVERB_SHOW, nullptr, site_, -1, container_, &client);
  if (SUCCEEDED(result)) {
    result = object_->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser_));
    if (FAILED(result)) browser_ = nullptr;
  }
  // browser_ is null both when the verb failed and when the control lacks IWebBrowser2; the
  // containment set above is then taken back.
  if (browser_ == nullptr) {
    LogLine("Browser control not activated: 0x%08lx", static_cast<unsigned long>(result));
    OleSetContainedObject(object_, FALSE);
    return false;
  }
  // Script errors open no dialogs.
  browser_->put_Silent(VARIANT_TRUE);
  return true;
}

void BrowserHost::ConnectSink() {
  // The sink is kept even if no connection is made, and Destroy handles a sink without a
  // connection point.
  sink_ = new BrowserEventSink(this);
  IConnectionPointContainer* points = nullptr;
  if (FAILED(browser_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points))))
    return;
  if (SUCCEEDED(points->FindConnectionPoint(DIID_DWebBrowserEvents2, &point_)) && point_ != nullptr) {
    // The cast picks the IDispatch part as the pointer to hand over. The connection point holds
    // its own reference to the sink until Unadvise.
    if (FAILED(point_->Advise(static_cast<IDispatch*>(sink_), &cookie_))) {
      cookie_ = 0;
      point_->Release();
      point_ = nullptr;
    }
  } else {
    point_ = nullptr;
  }
  points->Release();
}

BrowserHost::~BrowserHost() { Destroy(); }

// Undoes Create, starting with the events so that closing the control cannot call back into the
// owner. Pointers are cleared once released, so the destructor can follow an explicit call without
// releasing anything twice.
void BrowserHost::Destroy() {
  if (sink_) {
    if (point_) {
      point_->Unadvise(cookie_);
      point_->Release();
    }
    point_ = nullptr;
    cookie_ = 0;
    // Detached even after Unadvise, since another holder may still keep the sink alive.
    sink_->Detach();
    sink_->Release();
    sink_ = nullptr;
  }
  if (object_) {
    if (browser_) object_->Close(OLECLOSE_NOSAVE);  // only an activated control is closed
    // Makes the control give up its reference to the site before the host releases the control.
    object_->SetClientSite(nullptr);
    object_->Release();
    object_ = nullptr;
  }
  if (browser_) {
    browser_->Release();
    browser_ = nullptr;
  }
  if (site_) {
    // The in-place site still holds a reference to the control; without this call the two could
    // keep each other alive.
    site_->Detach();
    site_->Release();
    site_ = nullptr;
  }
  events_ = nullptr;
}

// A borrowed pointer without an added reference; null before ConnectSink and after Destroy.
IDispatch* BrowserHost::event_sink() const { return sink_; }

// True means that the control accepted the request, not that the page has loaded; the outcome
// arrives later as events.
bool BrowserHost::Navigate(const std::string& url) {
  if (browser_ == nullptr) return false;
  VARIANT target{};
  target.vt = VT_BSTR;
  target.bstrVal = SysAllocString(Wide(url).c_str());
  if (target.bstrVal == nullptr) return false;
  // An empty variant stands for "not given", here for flags, target frame, post data and headers.
  VARIANT none{};
  const HRESULT result = browser_->Navigate2(&target, &none, &none, &none, &none);
  // Frees the address string, which stays the caller's after Navigate2.
  VariantClear(&target);
  return SUCCEEDED(result);
}

void BrowserHost::Resize() {
  if (container_ == nullptr || browser_ == nullptr) return;
  RECT client{};
  GetClientRect(container_, &client);
  // The position is relative to the container's client area, hence 0, 0. A client area of 800 x
  // 600 gives a width of 800 and a height of 600.
  browser_->put_Left(0);
  browser_->put_Top(0);
  browser_->put_Width(client.right - client.left);
  browser_->put_Height(client.bottom - client.top);
}

// Offers keyboard messages to the control, which otherwise would not see them as accelerators.
// Returns false on every path, even when the control was offered the message.
bool BrowserHost::PreTranslate(const MSG* message) {
  if (browser_ == nullptr || message == nullptr) return false;
  if (message->message < WM_KEYDOWN || message->message > WM_UNICHAR) return false;  // the keyboard messages
  // Of the plain key presses and releases only Tab, Delete and Enter go on. Other messages in the
  // range, such as WM_CHAR, skip this test.
  if (message->message == WM_KEYDOWN || message->message == WM_KEYUP) {
    if (message->wParam != VK_TAB && message->wParam != VK_DELETE && message->wParam != VK_RETURN)
      return false;
  }
  HWND focus = GetFocus();
  // The focus must be in a window below the container; with the focus on the container itself
  // IsChild is false and nothing is forwarded.
  if (focus == nullptr || !IsChild(container_, focus)) return false;
  IOleInPlaceActiveObject* active = nullptr;
  if (SUCCEEDED(browser_->QueryInterface(IID_IOleInPlaceActiveObject, reinterpret_cast<void**>(&active)))) {
    active->TranslateAccelerator(const_cast<MSG*>(message));
    active->Release();
  }
  return false;
}

// Called by the sink. After Destroy events_ is null and the event ends here.
void BrowserHost::NavigateComplete(const std::string& url) {
  if (events_) events_->OnNavigateComplete(this, url);
}

void BrowserHost::DocumentComplete(const std::string& url) {
  if (events_) events_->OnDocumentComplete(this, url);
}

void BrowserHost::RequestNewWindow(VARIANT_BOOL* control_cancel, uint32_t flags, const std::string& context,
                                   const std::string& url) {
  // The control's own window (a bare browser outside the launcher) never opens.
  *control_cancel = VARIANT_TRUE;
  // Without an owner the new window is simply suppressed and nothing is opened elsewhere.
  if (events_ == nullptr) return;
  bool cancel = false;
  // The owner may set cancel to say that nothing more should happen; left false, the address goes
  // on to the checks below. Members are read after this call, so the owner must not destroy the
  // host inside it.
  events_->OnNewWindow(this, &cancel, flags, context, url);
  if (cancel) return;
  // Only web pages leave the launcher; other schemes could start local programs.
  if (!IsWebUrl(url)) {
    LogLine("New window for %s not opened", url.c_str());
    return;
  }
  // A supplied opener replaces the user's browser, and its outcome is not examined here.
  if (options_.open_external) {
    options_.open_external(url);
  } else if (int error = platform::OpenInUserBrowser(url); error != 0) {
    LogLine("Cannot open %s: %d", url.c_str(), error);
  }
}

}  // namespace brimvale::ui
