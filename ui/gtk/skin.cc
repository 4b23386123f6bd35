/*
 * Loads skin pictures by name from a resource bundle, keeps them as cairo surfaces and draws them,
 * whole or in part, scaled to a rectangle. One registry exists at a time, made by Create and
 * removed by Destroy or at process exit. LookupSkinImage asks it for a slot; the first successful
 * request decodes the PNG and later ones return the same slot. Slots belong to the registry, so
 * pointers to them must not be used after it is destroyed or replaced.
 */
#include "ui/gtk/skin.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace brimvale::ui {
namespace {

// Not covered by the registry's lock_, so Create and Destroy must not run while another thread is
// looking pictures up.
SkinImageRegistry* g_registry = nullptr;
std::once_flag g_at_exit_once;

std::string Lower(const std::string& name) {
  std::string out = name;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Names become paths inside the bundle: keep them to one plain path component.
bool IsPlainName(const std::string& name) {
  // Dots and slashes are outside the accepted set, so "close.png" is refused; Load adds the
  // extension itself.
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// Copies a decoded pixbuf into a premultiplied cairo image.
cairo_surface_t* SurfaceFromPixbuf(GdkPixbuf* pixbuf) {
  int w = gdk_pixbuf_get_width(pixbuf);
  int h = gdk_pixbuf_get_height(pixbuf);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  // Cairo hands back a surface object even on failure, so the status has to be asked, and the
  // object still has to be destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface);
  gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  return surface;
}

}  // namespace

SkinImageRegistry::SkinImageRegistry(GResource* bundle, std::string prefix)
    : bundle_(bundle), prefix_(std::move(prefix)) {}

SkinImageRegistry::~SkinImageRegistry() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (auto& [name, slot] : map_) {
    if (slot->image != nullptr) cairo_surface_destroy(slot->image);
    slot->image = nullptr;
  }
  map_.clear();
}

void SkinImageRegistry::Create(GResource* bundle, std::string prefix) {
  Destroy();
  g_registry = new SkinImageRegistry(bundle, std::move(prefix));
  // Registered once however often Create runs; a Destroy without a registry does nothing.
  std::call_once(g_at_exit_once, [] { std::atexit([] { SkinImageRegistry::Destroy(); }); });
}

void SkinImageRegistry::Destroy() {
  delete g_registry;
  g_registry = nullptr;
}

SkinImageRegistry* SkinImageRegistry::Get() { return g_registry; }

size_t SkinImageRegistry::size() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return map_.size();
}

cairo_surface_t* SkinImageRegistry::Load(const std::string& name) {
  if (bundle_ == nullptr || !IsPlainName(name)) return nullptr;
  // The name Btn_Close reads prefix_ followed by btn_close.png.
  std::string path = prefix_ + Lower(name) + ".png";
  g_autoptr(GBytes) bytes =
      g_resource_lookup_data(bundle_, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return nullptr;
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  if (pixbuf == nullptr) return nullptr;
  return SurfaceFromPixbuf(pixbuf);
}

ImageSlot* SkinImageRegistry::Lookup(const std::string& name) {
  // The lock is held while decoding, so two threads asking for the same new name do not decode it
  // twice.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto found = map_.find(name);
  if (found != map_.end()) return found->second.get();
  cairo_surface_t* image = Load(name);
  // Failures are not remembered: the next request for the name tries again.
  if (image == nullptr) return nullptr;
  auto slot = std::make_unique<ImageSlot>();
  slot->image = image;
  // The slot lives on the heap, so the pointer stays good as the map grows.
  ImageSlot* result = slot.get();
  map_.emplace(name, std::move(slot));
  return result;
}

ImageSlot* LookupSkinImage(const std::string& name) {
  SkinImageRegistry* registry = SkinImageRegistry::Get();
  return registry != nullptr ? registry->Lookup(name) : nullptr;
}

int32_t Width(const ImageSlot* slot) {
  if (slot == nullptr || slot->image == nullptr) return 0;
  return cairo_image_surface_get_width(slot->image);
}

int32_t Height(const ImageSlot* slot) {
  if (slot == nullptr || slot->image == nullptr) return 0;
  return cairo_image_surface_get_height(slot->image);
}

bool DrawPart(const ImageSlot* slot, cairo_t* cr, const Rect& destination, int sx, int sy, int sw, int sh) {
  if (slot == nullptr || slot->image == nullptr || cr == nullptr) return false;
  if (sw <= 0 || sh <= 0 || destination.width() <= 0 || destination.height() <= 0) return false;
  // A sub-surface confines sampling to the source rectangle (a state strip's neighbours never
  // bleed into a stretched edge).
  cairo_surface_t* part = cairo_surface_create_for_rectangle(slot->image, sx, sy, sw, sh);
  cairo_save(cr);
  cairo_rectangle(cr, destination.left, destination.top, destination.width(), destination.height());
  // The clip is set before scaling, in the caller's units. A 50x30 source drawn into 200x30 at
  // (10, 5) gives the factors 4 and 1, and the part's top left corner lands on (10, 5).
  cairo_clip(cr);
  cairo_translate(cr, destination.left, destination.top);
  cairo_scale(cr, static_cast<double>(destination.width()) / sw,
              static_cast<double>(destination.height()) / sh);
  cairo_set_source_surface(cr, part, 0, 0);
  // Past the edge the outermost pixels repeat; otherwise a stretched border would fade into
  // transparency.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_restore(cr);
  // Both states are read before part is released. A cairo context keeps its first error, so an
  // earlier failure on cr also gives false.
  bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS && cairo_surface_status(part) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(part);
  return ok;
}

bool DrawPart(const ImageSlot* slot, cairo_t* cr, const Rect* destination, const Rect* source) {
  if (slot == nullptr || slot->image == nullptr) return false;
  // No source means the whole picture; no destination means the source's size at the origin.
  Rect src = source != nullptr ? *source : Rect{0, 0, Width(slot), Height(slot)};
  Rect dst = destination != nullptr ? *destination : Rect{0, 0, src.width(), src.height()};
  return DrawPart(slot, cr, dst, src.left, src.top, src.width(), src.height());
}

bool DrawWhole(const ImageSlot* slot, cairo_t* cr, int w, int h) {
  Rect dst{0, 0, w, h};
  return DrawPart(slot, cr, &dst, nullptr);
}

}  // namespace brimvale::ui
