/*
 * Describes error numbers through glibc's strerrordesc_np, whose text is never translated.
 */
#include "platform/error.h"

#include <cstring>

namespace brimvale::platform {

const char* ErrorText(int error) { return ::strerrordesc_np(error); }

}  // namespace brimvale::platform
