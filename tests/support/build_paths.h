// Where the build and the source tree are: what ctest gives every test in its environment, else
// the folders the test was built from, so a test binary started by hand finds the tools too.
#pragma once

#include <cstdlib>
#include <string>

namespace brimvale::testing {

inline std::string BuildDir() {
  const char* dir = std::getenv("BRIMVALE_BUILD_DIR");
  return dir != nullptr && dir[0] != '\0' ? dir : BRIMVALE_TEST_BUILD_DIR;
}

inline std::string SourceDir() {
  const char* dir = std::getenv("BRIMVALE_SOURCE_DIR");
  return dir != nullptr && dir[0] != '\0' ? dir : BRIMVALE_TEST_SOURCE_DIR;
}

}  // namespace brimvale::testing
