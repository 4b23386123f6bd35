// libcurl honours the proxy variables of the environment; the loopback tests must not.
#pragma once

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace brimvale::testing {

inline void ClearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                           "all_proxy", "ALL_PROXY"}) {
    EXPECT_TRUE(platform::UnsetEnvironment(name));
  }
}

}  // namespace brimvale::testing
