# Every dependency comes from a Debian package; nothing third-party lives in this repository.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(CURL     REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
pkg_check_modules(SODIUM   REQUIRED IMPORTED_TARGET libsodium)
# On Windows the dependencies come from scripts/build-windows (build-win/deps) and GLib is not
# one of them.
if(NOT WIN32)
  pkg_check_modules(GLIB     REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0)
endif()
if(BRIMVALE_UI)
  pkg_check_modules(GTK      REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT   REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(APPIND   REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
endif()
if(NOT WIN32)
  pkg_check_modules(XRANDR   IMPORTED_TARGET xrandr x11)
endif()
find_package(GTest REQUIRED)

# The LZMA SDK ships as C sources (lzma-dev); we compile them here, single-threaded.
set(LZMA_SDK_DIR /usr/include/lzma CACHE PATH "LZMA SDK sources (Debian lzma-dev)")
if(NOT EXISTS ${LZMA_SDK_DIR}/LzmaDec.c)
  message(FATAL_ERROR "LZMA SDK sources not found in ${LZMA_SDK_DIR}; run scripts/setup")
endif()
add_library(lzma_sdk_dec STATIC ${LZMA_SDK_DIR}/LzmaDec.c)
target_include_directories(lzma_sdk_dec SYSTEM PUBLIC ${LZMA_SDK_DIR})
target_compile_definitions(lzma_sdk_dec PUBLIC _7ZIP_ST)
# The encoder is for the maker's tools and the test fixtures only.
add_library(lzma_sdk_enc STATIC ${LZMA_SDK_DIR}/LzmaEnc.c ${LZMA_SDK_DIR}/LzFind.c)
target_include_directories(lzma_sdk_enc SYSTEM PUBLIC ${LZMA_SDK_DIR})
target_compile_definitions(lzma_sdk_enc PUBLIC _7ZIP_ST)

find_path(HTTPLIB_INCLUDE_DIR httplib.h)
