/*
 * Loads PNG resources into GDI+ images, keeps them in a single registry and draws them onto device
 * contexts. A lookup goes through the singleton to its map and decodes a picture only when the
 * name has no entry yet. The drawing helpers all end in one stretching call that takes its source
 * in pixels. Create has to run before a lookup can find anything, and Destroy ends the life of the
 * slot pointers handed out.
 */
#include "ui/win32/skin.h"

#include <objidl.h>
// after objidl.h
#include <gdiplus.h>

#include <cstdlib>

namespace brimvale::ui {
namespace {

std::unique_ptr<SkinImageRegistry> g_registry;

// Releases a COM object at the end of a scope.
struct Released {
  IUnknown* object;
  ~Released() {
    if (object != nullptr) object->Release();
  }
};

}  // namespace

Gdiplus::Image* LoadPngResource(HMODULE module, const std::wstring& name) {
  HRSRC found = FindResourceW(module, name.c_str(), L"PNG");
  if (found == nullptr) return nullptr;
  DWORD size = SizeofResource(module, found);
  HGLOBAL loaded = size == 0 ? nullptr : LoadResource(module, found);
  const void* bytes = loaded == nullptr ? nullptr : LockResource(loaded);
  if (bytes == nullptr) return nullptr;
  IStream* stream = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)) || stream == nullptr) return nullptr;
  // Gives up this function's own reference on each return below, failures included.
  Released release{stream};
  ULONG written = 0;
  if (FAILED(stream->Write(bytes, size, &written)) || written != size) return nullptr;
  // The write left the position at the end of the data; the decoder has to start at the first
  // byte.
  LARGE_INTEGER start{};
  if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) return nullptr;
  auto* image = new Gdiplus::Image(stream);
  // GDI+ constructors report failure through the status, so a non-null pointer alone proves
  // nothing.
  if (image->GetLastStatus() != Gdiplus::Ok) {
    delete image;
    return nullptr;
  }
  return image;
}

void SkinImageRegistry::Create(HMODULE module) {
  // A static initialiser runs once, so repeated Create calls register a single exit hook.
  static const bool hooked = [] { return std::atexit([] { SkinImageRegistry::Destroy(); }) == 0; }();
  (void)hooked;
  Destroy();
  g_registry.reset(new SkinImageRegistry(module));
}

void SkinImageRegistry::Destroy() { g_registry.reset(); }

SkinImageRegistry* SkinImageRegistry::Get() { return g_registry.get(); }

SkinImageRegistry::~SkinImageRegistry() {
  std::lock_guard<std::mutex> guard(lock_);
  // ImageSlot holds a raw pointer and has no destructor, so clearing the map alone would leak the
  // pictures.
  for (auto& [name, slot] : map_) delete slot->image;
  map_.clear();
}

ImageSlot* SkinImageRegistry::Lookup(const std::wstring& name) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = map_.find(name);
  if (it != map_.end()) return it->second.get();
  // Decoded with the lock held, so two threads asking for one name cannot both decode it.
  Gdiplus::Image* image = LoadPngResource(module_, name);
  if (image == nullptr) return nullptr;
  auto slot = std::make_unique<ImageSlot>();
  slot->image = image;
  // The map owns the slot through a pointer, so its address stays the same as entries are added.
  return map_.emplace(name, std::move(slot)).first->second.get();
}

size_t SkinImageRegistry::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return map_.size();
}

ImageSlot* LookupSkinImage(const std::wstring& name) {
  SkinImageRegistry* registry = SkinImageRegistry::Get();
  return registry == nullptr ? nullptr : registry->Lookup(name);
}

int32_t Width(const ImageSlot* slot) {
  return slot == nullptr || slot->image == nullptr ? 0 : static_cast<int32_t>(slot->image->GetWidth());
}

int32_t Height(const ImageSlot* slot) {
  return slot == nullptr || slot->image == nullptr ? 0 : static_cast<int32_t>(slot->image->GetHeight());
}

bool DrawPart(const ImageSlot* slot, HDC dc, const RECT* destination, int sx, int sy, int sw, int sh) {
  if (slot == nullptr || slot->image == nullptr || dc == nullptr) return false;
  RECT d = destination != nullptr ? *destination : RECT{0, 0, sw, sh};
  Gdiplus::Graphics graphics(dc);
  // GDI+ wants a size, not corners: {10, 20, 110, 70} becomes 100 by 50 at (10, 20).
  Gdiplus::Rect target(d.left, d.top, d.right - d.left, d.bottom - d.top);
  return graphics.DrawImage(slot->image, target, sx, sy, sw, sh, Gdiplus::UnitPixel) == Gdiplus::Ok;
}

bool DrawPart(const ImageSlot* slot, HDC dc, const RECT* destination, const RECT* source) {
  RECT s = source != nullptr ? *source : RECT{0, 0, Width(slot), Height(slot)};
  return DrawPart(slot, dc, destination, s.left, s.top, s.right - s.left, s.bottom - s.top);
}

bool DrawWhole(const ImageSlot* slot, HDC dc, int w, int h) {
  RECT d{0, 0, w, h};
  return DrawPart(slot, dc, &d, nullptr);
}

}  // namespace brimvale::ui
