// QueryScreenModes through Direct3D 9, loaded at run time: the default adapter's modes in the
// desktop's 32-bit format. Without the runtime or an adapter the answer is empty.
#include "platform/display_modes.h"

#include <windows.h>
// after windows.h
#include <d3d9.h>

namespace brimvale::platform {
namespace {

using CreateFunction = IDirect3D9*(WINAPI*)(UINT sdk_version);

// The library stays loaded only while it is asked.
class Library {
 public:
  Library() : module_(LoadLibraryW(L"d3d9.dll")) {}
  ~Library() {
    if (module_) FreeLibrary(module_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  CreateFunction Create() const {
    if (!module_) return nullptr;
    return reinterpret_cast<CreateFunction>(
        reinterpret_cast<void*>(GetProcAddress(module_, "Direct3DCreate9")));
  }

 private:
  HMODULE module_;
};

}  // namespace

std::vector<DisplayMode> QueryScreenModes() {
  std::vector<DisplayMode> modes;
  Library library;
  CreateFunction create = library.Create();
  if (!create) return modes;
  IDirect3D9* direct3d = create(D3D_SDK_VERSION);
  if (!direct3d) return modes;
  const UINT count = direct3d->GetAdapterModeCount(D3DADAPTER_DEFAULT, D3DFMT_X8R8G8B8);
  for (UINT i = 0; i < count; ++i) {
    D3DDISPLAYMODE mode{};
    if (SUCCEEDED(direct3d->EnumAdapterModes(D3DADAPTER_DEFAULT, D3DFMT_X8R8G8B8, i, &mode))) {
      modes.push_back(DisplayMode{mode.Width, mode.Height});
    }
  }
  direct3d->Release();
  return modes;
}

}  // namespace brimvale::platform
