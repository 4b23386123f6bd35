# The hardening Debian builds its packages with: fortified libc calls, stack protector,
# position-independent executables and a read-only, fully bound relocation table.
# Linux (ELF) only; the Windows cross build has its own linker.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  include(CheckPIESupported)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong)
  # Fortification needs the optimiser and fights the sanitizers' own interceptors.
  if(NOT BRIMVALE_SANITIZE)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
