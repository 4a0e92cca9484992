// Trace statements.
//
// A statement is written with VKTRACE(level, L"format", args...): the macro
// builds the statement's context text ("{thread} /function/ file") on the
// stack and hands it to Trace, which applies the filter and writes the line
// to the debug-output sink. Formats follow the C library's wide printf
// rules (%ls for a wide string, %hs or %s for a narrow one).
// Tracing never changes the thread's last-error value and allocates nothing
// on the heap.
#pragma once

#include <quorvex/platform/wintypes.h>

#include <cstddef>

namespace Velkaro {

enum class TraceCategory : unsigned { VKTraceGeneral = 0, VKTraceSnapin = 1 };
inline constexpr TraceCategory VKTraceGeneral = TraceCategory::VKTraceGeneral;
inline constexpr TraceCategory VKTraceSnapin = TraceCategory::VKTraceSnapin;

// Room for the context text, its terminator included.
inline constexpr std::size_t kTraceContextSize = 260;

// Writes "{%d} /%s/ %s" from the thread id, the qualified name of the
// function (taken from the compiler's pretty function name without return
// type and parameters) and the base name of the source file. Truncation is
// no error.
void MakeTraceContext(char (&buffer)[kTraceContextSize], const char* prettyFunction, const char* sourceFile) noexcept;

void Trace(const char* context, int line, TraceCategory category, DWORD level, const wchar_t* format, ...) noexcept;
void Trace(const char* context, int line, TraceCategory category, DWORD level, const char* format, ...) noexcept;

}  // namespace Velkaro

#define VKTRACE(level, ...)                                                                   \
    do {                                                                                      \
        char vk_trace_context_[::Velkaro::kTraceContextSize];                                 \
        ::Velkaro::MakeTraceContext(vk_trace_context_, __PRETTY_FUNCTION__, __FILE__);        \
        ::Velkaro::Trace(vk_trace_context_, __LINE__, ::Velkaro::VKTraceGeneral, (level), __VA_ARGS__); \
    } while (0)
