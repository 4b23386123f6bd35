// Skin pictures: decoded once from the resource bundle, shared by every window that names them.
// SkinImageRegistry is thread-safe (its map is locked); the pictures are drawn on the UI thread.
#pragma once

#include <cairo.h>
#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ui/geometry.h"

namespace brimvale::ui {

// One decoded picture. Owned by the registry; users hold a pointer for the registry's lifetime.
// A null slot and a slot holding no image both mean "the picture is missing".
struct ImageSlot {
  cairo_surface_t* image = nullptr;  // ARGB32, premultiplied
};

class SkinImageRegistry {
 public:
  // Builds the singleton over the pictures of bundle (searched below prefix); an existing one
  // is destroyed first.
  static void Create(GResource* bundle, std::string prefix);
  // Destroys the singleton and every picture; safe to call again. Also runs at exit.
  static void Destroy();
  static SkinImageRegistry* Get();  // null when none exists

  ~SkinImageRegistry();
  SkinImageRegistry(const SkinImageRegistry&) = delete;
  SkinImageRegistry& operator=(const SkinImageRegistry&) = delete;

  // The slot of name, decoding the picture on the first successful lookup; null when the
  // bundle has no such picture or it does not decode (not remembered: the next lookup tries
  // again). Resource names are matched ignoring case; map entries keep the name as given.
  ImageSlot* Lookup(const std::string& name);

  size_t size();  // entries in the map

 private:
  SkinImageRegistry(GResource* bundle, std::string prefix);
  cairo_surface_t* Load(const std::string& name);

  GResource* bundle_;
  std::string prefix_;
  std::recursive_mutex lock_;
  std::map<std::string, std::unique_ptr<ImageSlot>> map_;
};

// Looks a picture up in the singleton; null when there is no registry.
ImageSlot* LookupSkinImage(const std::string& name);

// Pixel size; 0 when the picture is missing.
int32_t Width(const ImageSlot* slot);
int32_t Height(const ImageSlot* slot);

// Draws the whole picture scaled into (0, 0, w, h). False (and nothing drawn) when missing.
bool DrawWhole(const ImageSlot* slot, cairo_t* cr, int w, int h);
// Draws source (null: the whole picture) scaled into destination (null: the source's size at
// 0, 0). Only pixels inside the source rectangle are sampled.
bool DrawPart(const ImageSlot* slot, cairo_t* cr, const Rect* destination, const Rect* source);
bool DrawPart(const ImageSlot* slot, cairo_t* cr, const Rect& destination, int sx, int sy, int sw, int sh);

}  // namespace brimvale::ui
