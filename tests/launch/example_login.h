// The hand-over of the command line example: qid 77, server s1 at 10.0.0.5:81, "Dragon" 1.0.5.
#pragma once

#include "launch/platform_login.h"

namespace brimvale::testing {

inline PlatformLogin ExampleLogin() {
  PlatformLogin login;
  login.status = 0;
  login.server = GameServerList::Server("10.0.0.5", "81", "Dragon", "1.0.5", "s1", 0, 0);
  login.qid = "77";
  login.server_id = "s1";
  login.sign = "9f8e7d";
  login.time = "123";
  login.isAdult = "1";
  return login;
}

}  // namespace brimvale::testing
