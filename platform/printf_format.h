// printf-style argument checking for our own formatting functions. The Windows edition formats
// with the C99 printf family (__USE_MINGW_ANSI_STDIO), so its arguments are checked by the same
// rules as on Linux (%zu, %llu), not by those of the system's older printf.
#pragma once

#if defined(__MINGW32__)
#define BRIMVALE_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(gnu_printf, format_index, first_argument)))
#else
#define BRIMVALE_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#endif
