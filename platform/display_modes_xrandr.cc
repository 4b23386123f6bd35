// QueryScreenModes through XRandR on its own display connection (it swaps the process-wide
// Xlib error handler while it asks).
#include "platform/display_modes.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace brimvale::platform {
namespace {

// Xlib's default handler ends the process on any protocol error, e.g. for an output unplugged
// between two requests; while we ask, an error only means fewer modes.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

// Modes of the connected outputs (RandR 1.2 and later).
void AddOutputModes(Display* display, Window root, std::vector<DisplayMode>* modes) {
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (!resources) return;
  for (int o = 0; o < resources->noutput; ++o) {
    XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[o]);
    if (!output) continue;
    if (output->connection == RR_Connected) {
      for (int m = 0; m < output->nmode; ++m) {
        for (int i = 0; i < resources->nmode; ++i) {
          if (resources->modes[i].id == output->modes[m]) {
            modes->push_back(DisplayMode{resources->modes[i].width, resources->modes[i].height});
          }
        }
      }
    }
    XRRFreeOutputInfo(output);
  }
  XRRFreeScreenResources(resources);
}

// The screen sizes of RandR 1.0, for servers without outputs.
void AddScreenSizes(Display* display, int screen, std::vector<DisplayMode>* modes) {
  int count = 0;
  XRRScreenSize* sizes = XRRSizes(display, screen, &count);
  for (int i = 0; sizes && i < count; ++i) {
    modes->push_back(
        DisplayMode{static_cast<uint32_t>(sizes[i].width), static_cast<uint32_t>(sizes[i].height)});
  }
}

}  // namespace

std::vector<DisplayMode> QueryScreenModes() {
  std::vector<DisplayMode> modes;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return modes;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  XErrorHandler previous = XSetErrorHandler(IgnoreError);
  if (XRRQueryExtension(display, &event_base, &error_base) && XRRQueryVersion(display, &major, &minor)) {
    int screen = DefaultScreen(display);
    if (major > 1 || (major == 1 && minor >= 2)) AddOutputModes(display, RootWindow(display, screen), &modes);
    if (modes.empty()) AddScreenSizes(display, screen, &modes);
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return modes;
}

}  // namespace brimvale::platform
