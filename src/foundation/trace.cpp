// Placeholder until the trace filter and sink land: keeps the contract
// (no effect on the last error, no heap use) and writes nothing.
#include "foundation/trace.h"

#include <quorvex/platform/error.h>

#include <cstdio>

namespace Velkaro {

void MakeTraceContext(char (&buffer)[kTraceContextSize], const char* prettyFunction, const char* sourceFile) noexcept
{
    std::snprintf(buffer, sizeof buffer, "{0} /%s/ %s", prettyFunction, sourceFile);
}

void Trace(const char*, int, TraceCategory, DWORD, const wchar_t*, ...) noexcept {}
void Trace(const char*, int, TraceCategory, DWORD, const char*, ...) noexcept {}

}  // namespace Velkaro
