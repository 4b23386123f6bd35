/*
 * Hands out the linked picture bundle.
 */
#include "resources/resources.h"

extern "C" GResource* brimvale_pictures_get_resource(void);
extern "C" void brimvale_pictures_register_resource(void);

namespace brimvale {

GResource* LauncherResources() {
  // The static initialiser runs once, even when several threads call first, so the bundle is
  // registered a single time.
  static GResource* bundle = [] {
    brimvale_pictures_register_resource();
    return brimvale_pictures_get_resource();
  }();
  return bundle;
}

}  // namespace brimvale
