// Skin pictures: PNG resources of the executable (type "PNG"), decoded once with GDI+ and
// shared by every window that names them. SkinImageRegistry is thread-safe (its map is
// locked); the pictures are drawn on the UI thread. GDI+ must be up while a registry exists.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ui/geometry.h"

namespace Gdiplus {
class Image;
}

namespace brimvale::ui {

// One decoded picture, owned by the registry; users hold a pointer for the registry's
// lifetime. A null slot and a slot holding no image both mean "the picture is missing".
struct ImageSlot {
  Gdiplus::Image* image = nullptr;
};

class SkinImageRegistry {
 public:
  // Builds the singleton over the resources of module; an existing one is destroyed first.
  static void Create(HMODULE module);
  // Destroys the singleton and every picture; safe to call again. Also runs at exit.
  static void Destroy();
  static SkinImageRegistry* Get();  // null when none exists

  ~SkinImageRegistry();
  SkinImageRegistry(const SkinImageRegistry&) = delete;
  SkinImageRegistry& operator=(const SkinImageRegistry&) = delete;

  // The slot of name, decoding the picture on the first successful lookup; null when the
  // module has no such resource or it does not decode (not remembered: the next lookup tries
  // again). The system matches resource names ignoring case; map entries keep the name as given.
  ImageSlot* Lookup(const std::wstring& name);

  size_t size();  // entries in the map

 private:
  explicit SkinImageRegistry(HMODULE module) : module_(module) {}

  HMODULE module_;
  std::mutex lock_;
  std::map<std::wstring, std::unique_ptr<ImageSlot>> map_;
};

// Decodes the PNG resource name of module; null when it is missing or does not decode.
Gdiplus::Image* LoadPngResource(HMODULE module, const std::wstring& name);

// Looks a picture up in the singleton; null when there is no registry.
ImageSlot* LookupSkinImage(const std::wstring& name);

// Pixel size; 0 when the picture is missing.
int32_t Width(const ImageSlot* slot);
int32_t Height(const ImageSlot* slot);

// Draws the whole picture scaled into (0, 0, w, h). False (nothing drawn) when missing.
bool DrawWhole(const ImageSlot* slot, HDC dc, int w, int h);
// Draws source (null: the whole picture) scaled into destination (null: the source's size at
// 0, 0).
bool DrawPart(const ImageSlot* slot, HDC dc, const RECT* destination, const RECT* source);
bool DrawPart(const ImageSlot* slot, HDC dc, const RECT* destination, int sx, int sy, int sw, int sh);

}  // namespace brimvale::ui
