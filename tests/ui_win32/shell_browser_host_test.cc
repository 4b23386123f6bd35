// The browser host: creation with the real control (and its failure paths with a control of
// the test's own, which also asks the site what the real one asks), the event sink called as
// the control calls it, and the new-window rule.
#include "shell_test_support.h"
// after the Windows headers
#include <exdisp.h>
#include <exdispid.h>
#include <mshtmhst.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ui/win32/shell/browser_host.h"

namespace brimvale::ui {
namespace {

using testing::BstrVariant;
using testing::LoopbackServer;
using testing::OleScope;
using testing::PumpUntil;
using testing::TestWindow;

// Flattens each callback into one text line with a prefix for its kind, so a test can compare the
// kinds, arguments and order of events as one vector. The host pointer passed in is not recorded.
class RecordingEvents : public BrowserEvents {
 public:
  void OnNavigateComplete(BrowserHost*, const std::string& url) override {
    lines.push_back("navigate " + url);
  }
  // Always writes the answer, replacing whatever cancel held before. With cancel_new_windows false
  // the owner declines to cancel, and the host's own rule then decides what becomes of the
  // request.
  void OnNewWindow(BrowserHost*, bool* cancel, uint32_t flags, const std::string& context,
                   const std::string& url) override {
    lines.push_back("new-window " + std::to_string(flags) + " " + context + " " + url);
    *cancel = cancel_new_windows;
  }
  void OnDocumentComplete(BrowserHost*, const std::string& url) override {
    lines.push_back("document " + url);
  }

  std::vector<std::string> lines;
  bool cancel_new_windows = false;
};

// The arguments in their declared order; the sink gets them last first, as IDispatch passes them.
HRESULT Fire(IDispatch* sink, DISPID id, std::vector<VARIANT> declared) {
  // The vector was taken by value, so reversing it leaves the caller's case untouched. {frame,
  // url} becomes rgvarg[0] = url, rgvarg[1] = frame.
  std::reverse(declared.begin(), declared.end());
  DISPPARAMS parameters{declared.empty() ? nullptr : declared.data(), nullptr,
                        static_cast<UINT>(declared.size()), 0};
  // The result, exception and argument-error pointers are all null, so the sink has to manage
  // without any of them.
  return sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &parameters, nullptr, nullptr,
                      nullptr);
}

// Holds only the address of the caller's VARIANT, which must therefore stay alive until Fire has
// returned.
VARIANT ByRef(VARIANT* value) {
  VARIANT v{};
  v.vt = VT_VARIANT | VT_BYREF;
  v.pvarVal = value;
  return v;
}

// Takes no reference, and nothing clears the VARIANT afterwards: the caller keeps the frame alive.
// A null frame is allowed and gives a VT_DISPATCH holding null.
VARIANT Dispatch(IDispatch* frame) {
  VARIANT v{};
  v.vt = VT_DISPATCH;
  v.pdispVal = frame;
  return v;
}

VARIANT Integer(LONG value) {
  VARIANT v{};
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

class BrowserHostTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the set-up and keeps the test body from running, so the tests can
  // use host_ and its sink without checking them again.
  void SetUp() override {
    ASSERT_TRUE(ole_.ok());
    ASSERT_NE(window_.hwnd(), nullptr) << window_.error();
    BrowserHost::Options options;
    options.open_external = [this](const std::string& url) { opened_.push_back(url); };
    host_ = BrowserHost::Create(window_.hwnd(), &events_, options);
    ASSERT_NE(host_, nullptr);
    ASSERT_NE(host_->event_sink(), nullptr);
    events_.lines.clear();  // whatever about:blank raised
  }

  // The order of these members matters, as they are destroyed last to first. The host goes before
  // the recorder it points to, the list its callback fills and the window it lives in; the OLE
  // scope goes last.
  OleScope ole_;
  TestWindow window_{480, 320};
  RecordingEvents events_;
  std::vector<std::string> opened_;
  std::unique_ptr<BrowserHost> host_;
};

TEST_F(BrowserHostTest, TheRealControlIsHostedAndItsRequestsReachTheServer) {
  EXPECT_NE(host_->view(), nullptr);
  EXPECT_TRUE(host_->sink_connected());
  LONG width = 0, height = 0;
  host_->view()->get_Width(&width);
  host_->view()->get_Height(&height);
  // Create alone has to fit the control to the window's client area, since Resize has not been
  // called yet.
  EXPECT_EQ(width, 480);
  EXPECT_EQ(height, 320);

  // SetWindowPos takes the outer size, and a frame would make the client area narrower than 300.
  // The check below therefore compares with the measured client width rather than a fixed number.
  SetWindowPos(window_.hwnd(), nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
  RECT client{};
  GetClientRect(window_.hwnd(), &client);
  host_->Resize();
  host_->view()->get_Width(&width);
  EXPECT_EQ(width, client.right);

  LoopbackServer server;
  ASSERT_GT(server.port(), 0);
  ASSERT_TRUE(host_->Navigate(server.url("/notice.html?x=1")));
  // Loading is asynchronous and needs messages dispatched, hence the pump. The space that ends the
  // expected text closes the request target, so the query must arrive whole with nothing added
  // after it.
  EXPECT_TRUE(PumpUntil([&] { return server.Saw("GET /notice.html?x=1 "); })) << server.requests().size();

  // The second call must do no harm. After it the accessors give null or false, and Navigate
  // refuses instead of reaching for a control that is gone.
  host_->Destroy();
  host_->Destroy();
  EXPECT_EQ(host_->view(), nullptr);
  EXPECT_EQ(host_->event_sink(), nullptr);
  EXPECT_FALSE(host_->sink_connected());
  EXPECT_FALSE(host_->Navigate(server.url("/after.html")));
  host_->Resize();  // nothing to fit
}

TEST_F(BrowserHostTest, TheSinkReportsTheThreeEventsAsTheControlPassesThem) {
  IDispatch* sink = host_->event_sink();
  IDispatch* frame = nullptr;
  // QueryInterface hands over a reference, given back after the loop. The result is not checked,
  // so frame may stay null; the cases still work, as a null frame is a valid argument.
  host_->view()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&frame));
  BstrVariant page(L"http://127.0.0.1/gamelogin_s.html?\u4e2d=1");
  // The mixed case is deliberate: the blank page must be recognised whatever the case of its
  // letters, and its document event dropped.
  BstrVariant blank(L"ABOUT:blank");
  BstrVariant none(nullptr);
  VARIANT empty{};

  struct Case {
    const char* name;
    DISPID id;
    std::vector<VARIANT> declared;
    std::vector<std::string> expected;
  };
  // The UTF-8 form of the page address: U+4E2D, one UTF-16 unit in the BSTR, becomes the three
  // bytes e4 b8 ad.
  const std::string url = "http://127.0.0.1/gamelogin_s.html?\xe4\xb8\xad=1";
  // The VARIANTs in these cases point into page, blank, none and empty, so those must outlive the
  // loop. An empty expected list means the event is swallowed without a callback.
  const std::vector<Case> cases = {
      {"navigation, URL by reference",
       DISPID_NAVIGATECOMPLETE2,
       {Dispatch(frame), ByRef(page.get())},
       {"navigate " + url}},
      {"navigation, URL as a BSTR",
       DISPID_NAVIGATECOMPLETE2,
       {Dispatch(frame), *page.get()},
       {"navigate " + url}},
      {"navigation of a sub-frame",
       DISPID_NAVIGATECOMPLETE2,
       {Dispatch(nullptr), ByRef(page.get())},
       {"navigate " + url}},
      {"navigation without a URL", DISPID_NAVIGATECOMPLETE2, {Dispatch(frame), ByRef(none.get())}, {}},
      {"navigation with an empty URL", DISPID_NAVIGATECOMPLETE2, {Dispatch(frame), ByRef(&empty)}, {}},
      {"navigation without arguments", DISPID_NAVIGATECOMPLETE2, {}, {}},
      {"document", DISPID_DOCUMENTCOMPLETE, {Dispatch(frame), ByRef(page.get())}, {"document " + url}},
      {"document about:blank", DISPID_DOCUMENTCOMPLETE, {Dispatch(frame), ByRef(blank.get())}, {}},
      {"document without arguments", DISPID_DOCUMENTCOMPLETE, {}, {}},
      {"before navigation", DISPID_BEFORENAVIGATE2, {Dispatch(frame), ByRef(page.get())}, {}},
      {"navigation error", DISPID_NAVIGATEERROR, {Dispatch(frame), ByRef(page.get())}, {}},
  };
  // Ignored events, missing arguments and unhandled ids must all still return S_OK; only the
  // recorded lines tell them apart from a reported event.
  for (const Case& c : cases) {
    events_.lines.clear();
    EXPECT_EQ(Fire(sink, c.id, c.declared), S_OK) << c.name;
    EXPECT_EQ(events_.lines, c.expected) << c.name;
  }
  if (frame) frame->Release();

  // The control finds the sink under the events' interface; it has no type information.
  IUnknown* events = nullptr;
  // A connection point asks a sink for its own outgoing interface when it is advised, so refusing
  // this IID would keep the events from being connected.
  ASSERT_EQ(sink->QueryInterface(DIID_DWebBrowserEvents2, reinterpret_cast<void**>(&events)), S_OK);
  events->Release();
  // Starts at 1 so that the zero below proves the sink wrote the count, even though it returns
  // E_NOTIMPL.
  UINT count = 1;
  EXPECT_EQ(sink->GetTypeInfoCount(&count), E_NOTIMPL);
  EXPECT_EQ(count, 0u);
}

TEST_F(BrowserHostTest, NewWindowsNeverOpenInTheControlAndOnlyWebPagesLeave) {
  IDispatch* sink = host_->event_sink();
  struct Case {
    const wchar_t* url;
    bool owner_cancels;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {L"https://pay.example.test/a?b=1", false, {"https://pay.example.test/a?b=1"}},
      {L"HTTP://Other.test/", false, {"HTTP://Other.test/"}},
      {L"file:///c:/windows/system32/calc.exe", false, {}},
      {L"javascript:alert(1)", false, {}},
      {L"http:relative", false, {}},
      {L"https://pay.example.test/kept-inside", true, {}},  // the owner navigates itself
  };
  BstrVariant context(L"http://127.0.0.1/gamelogin_s.html");
  for (const Case& c : cases) {
    events_.lines.clear();
    opened_.clear();
    events_.cancel_new_windows = c.owner_cancels;
    BstrVariant url(c.url);
    // Starts false, so VARIANT_TRUE afterwards shows that the sink wrote through the pointer,
    // including in the cases where the owner did not cancel.
    VARIANT_BOOL cancel = VARIANT_FALSE;
    VARIANT cancel_argument{};
    cancel_argument.vt = VT_BOOL | VT_BYREF;
    cancel_argument.pboolVal = &cancel;
    IDispatch* new_browser = nullptr;
    VARIANT browser_argument{};
    browser_argument.vt = VT_DISPATCH | VT_BYREF;
    browser_argument.ppdispVal = &new_browser;
    // Declared order is new browser, cancel, flags, context, URL. Fire reverses them, so the sink
    // finds the URL at index 0 and the browser at index 4.
    EXPECT_EQ(Fire(sink, DISPID_NEWWINDOW3,
                   {browser_argument, cancel_argument, Integer(kNewWindowUserInitiated), *context.get(),
                    *url.get()}),
              S_OK);
    // Narrows one wchar_t to one char at a time, which equals UTF-8 only while the URLs in the
    // cases are plain ASCII.
    const std::string utf8(c.url, c.url + wcslen(c.url));
    ASSERT_EQ(events_.lines.size(), 1u) << utf8;
    // The 2 is kNewWindowUserInitiated as the recorder prints it.
    EXPECT_EQ(events_.lines[0], "new-window 2 http://127.0.0.1/gamelogin_s.html " + utf8);
    EXPECT_EQ(cancel, VARIANT_TRUE) << utf8;
    EXPECT_EQ(opened_, c.opened) << utf8;
  }

  // A request the control could not have made reaches nobody.
  events_.lines.clear();
  BstrVariant url(L"https://pay.example.test/");
  // A plain VT_BOOL leaves the sink nowhere to write its answer, so the request must be dropped
  // before the owner is asked. The second call below has three arguments instead of five and must
  // be dropped too.
  VARIANT not_by_reference{};
  not_by_reference.vt = VT_BOOL;
  EXPECT_EQ(Fire(sink, DISPID_NEWWINDOW3,
                 {Dispatch(nullptr), not_by_reference, Integer(0), *context.get(), *url.get()}),
            S_OK);
  EXPECT_EQ(Fire(sink, DISPID_NEWWINDOW3, {Integer(0), *context.get(), *url.get()}), S_OK);
  EXPECT_TRUE(events_.lines.empty());
  EXPECT_TRUE(opened_.empty());
}

TEST_F(BrowserHostTest, NoEventReachesTheOwnerAfterDestroy) {
  IDispatch* sink = host_->event_sink();
  sink->AddRef();  // as the control may still hold it
  // The extra reference keeps the sink object alive past this call, so the sink itself must have
  // let go of the owner. A late event is then answered with S_OK and goes nowhere.
  host_->Destroy();
  BstrVariant page(L"http://127.0.0.1/x");
  EXPECT_EQ(Fire(sink, DISPID_NAVIGATECOMPLETE2, {Dispatch(nullptr), ByRef(page.get())}), S_OK);
  EXPECT_TRUE(events_.lines.empty());
  sink->Release();
}

// A control of the test's own, registered for this process, that fails where it is told to and
// asks the host's site what the real control asks.
enum class Failing { kSetClientSite, kDoVerb, kNoBrowser };

// What the control saw, kept outside it so that it can be read after the control is deleted. The
// starting values differ from the expected ones (E_FAIL against S_OK, false against true), so an
// unasked question cannot pass for a right answer.
struct ControlLog {
  int alive = 0;
  std::vector<std::string> calls;
  DWORD host_flags = 0;
  HRESULT context_menu = E_FAIL;
  bool external_null = false;
  HWND frame_window = nullptr;
  RECT position{};
  HWND site_window = nullptr;
};

// Refuses IWebBrowser2 in every mode. With kNoBrowser the earlier steps succeed, so creation gets
// as far as asking for that interface and fails there.
class FakeControl final : public IOleObject, public IRunnableObject {
 public:
  FakeControl(Failing failing, ControlLog* log) : failing_(failing), log_(log) { ++log_->alive; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    // IUnknown is inherited twice, so a bare cast would be ambiguous. Going through IOleObject
    // each time also gives the one identity pointer COM requires.
    if (iid == IID_IUnknown || iid == IID_IOleObject) {
      *out = static_cast<IOleObject*>(this);
    } else if (iid == IID_IRunnableObject) {
      *out = static_cast<IRunnableObject*>(this);
    } else {
      return E_NOINTERFACE;  // IWebBrowser2 among them
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    if (--count_ > 0) return count_;
    // The log is updated before the delete, because log_ is a member and is gone afterwards; for
    // the same reason the last return is a literal 0.
    --log_->alive;
    delete this;
    return 0;
  }

  // The site is questioned before the chosen failure is returned, so the log is filled even when
  // the site is refused. A refused site is not kept, and the later clearing call then has nothing
  // to release.
  HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* site) override {
    if (site == nullptr) {
      log_->calls.push_back("site cleared");
      if (site_) site_->Release();
      site_ = nullptr;
      return S_OK;
    }
    log_->calls.push_back("site set");
    Ask(site);
    if (failing_ == Failing::kSetClientSite) return E_FAIL;
    site->AddRef();
    site_ = site;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** site) override {
    *site = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
  // No expected call list contains this entry, so a host that closed the control while backing out
  // of a failed creation would fail the comparison.
  HRESULT STDMETHODCALLTYPE Close(DWORD) override {
    log_->calls.push_back("close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD, IDataObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, LPMSG, IOleClientSite*, LONG, HWND parent, LPCRECT) override {
    // Logged before the failure is returned, so a failed show still appears in the list. Only
    // OLEIVERB_SHOW with a parent window counts as shown.
    log_->calls.push_back(verb == OLEIVERB_SHOW && parent != nullptr ? "shown" : "other verb");
    return failing_ == Failing::kDoVerb ? E_FAIL : S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Update() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE IsUpToDate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetUserType(DWORD, LPOLESTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Advise(IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE GetRunningClass(LPCLSID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Run(LPBINDCTX) override { return S_OK; }
  BOOL STDMETHODCALLTYPE IsRunning() override { return TRUE; }
  HRESULT STDMETHODCALLTYPE LockRunning(BOOL, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetContainedObject(BOOL contained) override {
    log_->calls.push_back(contained ? "contained" : "not contained");
    return S_OK;
  }

 private:
  // Private, so the control can end only through Release. It gives the site back if the host never
  // cleared it.
  ~FakeControl() {
    if (site_) site_->Release();
  }

  // What the real control asks of its site when it gets it.
  void Ask(IOleClientSite* site) {
    IDocHostUIHandler* ui = nullptr;
    if (SUCCEEDED(site->QueryInterface(IID_IDocHostUIHandler, reinterpret_cast<void**>(&ui)))) {
      DOCHOSTUIINFO info{};
      info.cbSize = sizeof info;
      if (ui->GetHostInfo(&info) == S_OK) log_->host_flags = info.dwFlags;
      POINT point{10, 10};
      // S_OK from the handler means the host has dealt with the menu and the control shows none.
      // The two null arguments mean the host must answer without using them.
      log_->context_menu = ui->ShowContextMenu(0, &point, nullptr, nullptr);
      // Starts as a non-null dummy that is never dereferenced, so a null afterwards proves the
      // host cleared it.
      IDispatch* external = reinterpret_cast<IDispatch*>(1);
      ui->GetExternal(&external);
      log_->external_null = external == nullptr;
      ui->Release();
    }
    IOleInPlaceSite* in_place = nullptr;
    if (SUCCEEDED(site->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&in_place)))) {
      in_place->GetWindow(&log_->site_window);
      IOleInPlaceFrame* frame = nullptr;
      IOleInPlaceUIWindow* document = nullptr;
      RECT clip{};
      OLEINPLACEFRAMEINFO frame_info{};
      frame_info.cb = sizeof frame_info;
      // The frame and document interfaces come back with references of their own, and either may
      // be null, so each is released only if present.
      if (in_place->GetWindowContext(&frame, &document, &log_->position, &clip, &frame_info) == S_OK) {
        log_->frame_window = frame_info.hwndFrame;
        if (frame) frame->Release();
        if (document) document->Release();
      }
      in_place->Release();
    }
  }

  Failing failing_;
  ControlLog* log_;
  IOleClientSite* site_ = nullptr;
  ULONG count_ = 1;
};

class FakeFactory final : public IClassFactory {
 public:
  FakeFactory(Failing failing, ControlLog* log) : failing_(failing), log_(log) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  // Fixed counts, because the factory is not heap-allocated and must not delete itself. Nothing
  // here keeps it alive, so it has to be revoked before it goes out of scope.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives on the test's stack
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The new control holds one reference, QueryInterface makes it two, and Release leaves one for
    // the caller. If the interface is refused, the same Release deletes the control and alive
    // returns to 0.
    auto* control = new FakeControl(failing_, log_);
    HRESULT result = control->QueryInterface(iid, out);
    control->Release();
    return result;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  Failing failing_;
  ControlLog* log_;
};

// {6b1ef1c4-3d0e-4a57-9f3c-5a1d2e7b8c90}: nobody's class but the test's.
constexpr CLSID kFakeControl = {0x6b1ef1c4, 0x3d0e, 0x4a57, {0x9f, 0x3c, 0x5a, 0x1d, 0x2e, 0x7b, 0x8c, 0x90}};

TEST(BrowserHostCreateTest, AControlThatFailsAnyStepLeavesNoHostAndNothingHeld) {
  OleScope ole;
  ASSERT_TRUE(ole.ok());
  TestWindow window(300, 200);
  RecordingEvents events;
  struct Case {
    const char* name;
    Failing failing;
    std::vector<std::string> calls;
  };
  // The undo steps mirror how far creation got. A refused site was never followed by containment,
  // so only the site is cleared; after a failed show, containment is undone first and then the
  // site.
  const Case cases[] = {
      {"site refused", Failing::kSetClientSite, {"site set", "site cleared"}},
      {"not shown", Failing::kDoVerb, {"site set", "contained", "shown", "not contained", "site cleared"}},
      {"no IWebBrowser2",
       Failing::kNoBrowser,
       {"site set", "contained", "shown", "not contained", "site cleared"}},
  };
  for (const Case& c : cases) {
    ControlLog log;
    FakeFactory factory(c.failing, &log);
    DWORD cookie = 0;
    // Registered anew in each round because the factory carries that round's failure. The
    // registration holds for this process only, which lets the host create the class by its CLSID.
    ASSERT_EQ(
        CoRegisterClassObject(kFakeControl, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        S_OK);
    BrowserHost::Options options;
    options.control = &kFakeControl;
    EXPECT_EQ(BrowserHost::Create(window.hwnd(), &events, options), nullptr) << c.name;
    // Must come before the factory and log leave scope at the end of the round, or COM would keep
    // a pointer to a dead object.
    CoRevokeClassObject(cookie);
    EXPECT_EQ(log.calls, c.calls) << c.name;
    EXPECT_EQ(log.alive, 0) << c.name;  // every reference given back

    // The site answered as a chrome-free host with no object for page script.
    EXPECT_EQ(log.host_flags, static_cast<DWORD>(DOCHOSTUIFLAG_NO3DBORDER)) << c.name;
    EXPECT_EQ(log.context_menu, S_OK) << c.name;
    EXPECT_TRUE(log.external_null) << c.name;
    EXPECT_EQ(log.site_window, window.hwnd()) << c.name;
    EXPECT_EQ(log.frame_window, window.hwnd()) << c.name;
    // The window was made 300 by 200, so the site must offer the whole client area as the
    // control's position.
    EXPECT_EQ(log.position.right, 300) << c.name;
    EXPECT_EQ(log.position.bottom, 200) << c.name;
  }
  EXPECT_TRUE(events.lines.empty());
}

// Both failures are reported by a null return. The fake class is registered only inside the rounds
// of the test above and revoked in each, so the lookup finds nothing here.
TEST(BrowserHostCreateTest, NoHostWithoutAContainerOrAClass) {
  RecordingEvents events;
  OleScope ole;
  ASSERT_TRUE(ole.ok());
  EXPECT_EQ(BrowserHost::Create(nullptr, &events), nullptr);
  TestWindow window(300, 200);
  BrowserHost::Options unknown;
  unknown.control = &kFakeControl;  // not registered now
  EXPECT_EQ(BrowserHost::Create(window.hwnd(), &events, unknown), nullptr);
}

}  // namespace
}  // namespace brimvale::ui
