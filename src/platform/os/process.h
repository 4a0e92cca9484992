// What tracing needs to know about the running code: the file name of this
// library and the identifier of the calling thread.
#pragma once

#include <quorvex/base/wintypes.h>

namespace Velkaro {

// The last path component of the file this library was loaded from
// ("libquorvex.so.0"), or of the program when the library is linked into it
// statically. Taken once, on first use, and kept: at most 259 bytes, empty
// only when the loader cannot tell.
const char* ModuleFileName() noexcept;

// The kernel's identifier of the calling thread (the one ps and /proc show).
DWORD GetCurrentThreadId() noexcept;

}  // namespace Velkaro
