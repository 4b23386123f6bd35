// windows.h names some of its calls with macros (DeleteFile, CreateDirectory, PostMessage,
// SendMessage) that would rename ours wherever it is included first. It is included here once
// and those names undone, so a later include (a library's header) leaves them alone.
// Headers that declare one of these names include this first. Nothing on POSIX.
#pragma once

#ifdef _WIN32
#include <windows.h>
#undef DeleteFile
#undef CreateDirectory
#undef PostMessage
#undef SendMessage
#endif
