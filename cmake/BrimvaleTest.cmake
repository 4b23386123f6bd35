# brimvale_test(NAME name LABEL unit|integration|ui SOURCES ... LIBS ... [TIMEOUT s] [NO_SANITIZE])
# One GoogleTest executable registered with CTest under its label.
# NO_SANITIZE: not built in the sanitizer build (tests that drive GTK or the browser).
# WINDOWS: also built for the Windows edition (run under wine there); the others are Linux's.
# OWN_DISPLAY: runs on an X display of its own (scripts/with-display), as the Windows tests
# that open windows need: their runs have no display otherwise.

# The Windows tests start their Linux servers and tools from the Linux build (scripts/test
# builds it first); without it those tests are skipped.
if(WIN32)
  set(BRIMVALE_LINUX_BUILD "${PROJECT_SOURCE_DIR}/build" CACHE PATH "The Linux build whose tools serve the Windows tests")
endif()

function(brimvale_test)
  cmake_parse_arguments(T "NO_SANITIZE;WINDOWS;OWN_DISPLAY" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(T_NO_SANITIZE AND BRIMVALE_SANITIZE)
    return()
  endif()
  if(WIN32 AND NOT T_WINDOWS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main brimvale_warnings)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  # support/build_paths.h: the folders when ctest's environment does not name them.
  target_compile_definitions(${T_NAME} PRIVATE BRIMVALE_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}"
    BRIMVALE_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_OWN_DISPLAY)
    add_test(NAME ${T_NAME} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-display ${CMAKE_CROSSCOMPILING_EMULATOR}
      $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(WIN32)
    list(APPEND T_ENV "BRIMVALE_LINUX_BUILD_DIR=${BRIMVALE_LINUX_BUILD}")
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "BRIMVALE_BUILD_DIR=${PROJECT_BINARY_DIR};BRIMVALE_SOURCE_DIR=${PROJECT_SOURCE_DIR};${T_ENV}")
endfunction()
