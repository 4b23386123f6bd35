#include <stdlib.h>

#include <cerrno>

#include "platform/error.h"

namespace brimvale::platform {

// The C runtime's table is fixed and needs no locale; numbers past it have no words.
const char* ErrorText(int error) {
  if (error <= 0 || error >= _sys_nerr) return nullptr;
  return _sys_errlist[error];
}

}  // namespace brimvale::platform
