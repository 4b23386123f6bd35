# Cross-builds the Windows edition on Debian with mingw-w64 (posix threads, GCC 12).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# BRIMVALE_WIN_DEPS is the prefix holding the dependencies built for the target
# (scripts/build-windows builds them into build-win/deps). Executables are linked statically:
# a program whose DLLs are missing exits without a word under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER  ${_triple}-windres)
set(CMAKE_AR           /usr/bin/${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB       /usr/bin/${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT BRIMVALE_WIN_DEPS)
  set(BRIMVALE_WIN_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-win/deps")
endif()
get_filename_component(BRIMVALE_WIN_DEPS "${BRIMVALE_WIN_DEPS}" ABSOLUTE)
set(BRIMVALE_WIN_DEPS "${BRIMVALE_WIN_DEPS}" CACHE PATH "Prefix of the dependencies built for Windows")

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${BRIMVALE_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the target's .pc files (ours and Debian's zlib), never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${BRIMVALE_WIN_DEPS}/lib/pkgconfig:/usr/${_triple}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_EXECUTABLE /usr/bin/pkg-config CACHE FILEPATH "")
set(PKG_CONFIG_ARGN --static)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The C99 printf family (%zu, %llu) in C as in C++, whose library asks for it already; our
# printf-style functions are checked against the same rules (platform/printf_format.h).
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")

# ctest runs the cross-built tests (and gtest's discovery) through wine.
find_program(BRIMVALE_WINE wine)
if(BRIMVALE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRIMVALE_WINE})
endif()
