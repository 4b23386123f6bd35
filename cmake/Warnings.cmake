# Warnings for our own code only (third-party sources compiled by us get none).
add_library(brimvale_warnings INTERFACE)
target_compile_options(brimvale_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
if(BRIMVALE_WERROR)
  target_compile_options(brimvale_warnings INTERFACE -Werror)
endif()

if(BRIMVALE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
