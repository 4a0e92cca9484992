// Trace statements.
//
// A statement is written with VKTRACE(level, L"format", args...): the macro
// builds the statement's context text ("{thread} /function/ file") on the
// stack and, unless a first test of the level settles that nothing of it is
// shown, hands it to Trace, which applies the filter and writes the line to
// the debug-output sink. The arguments are evaluated either way. Formats follow the C library's wide printf
// rules (%ls for a wide string, %hs for a narrow one, which is taken as
// UTF-8).
// Tracing never changes the thread's last-error value (nor errno), never
// throws and allocates nothing on the heap.
//
// The settings (which lines are shown, and how they look) are read once,
// when the library is loaded, from the machine hive; docs/tracing.md
// describes them.
#pragma once

#include <quorvex/base/wintypes.h>

#include <atomic>
#include <cstddef>
#include <string_view>

namespace Velkaro {

enum class TraceCategory : unsigned { VKTraceGeneral = 0, VKTraceSnapin = 1 };
inline constexpr TraceCategory VKTraceGeneral = TraceCategory::VKTraceGeneral;
inline constexpr TraceCategory VKTraceSnapin = TraceCategory::VKTraceSnapin;

// Room for the context text, its terminator included.
inline constexpr std::size_t kTraceContextSize = 260;
// Room for one line, its terminator included.
inline constexpr std::size_t kTraceLineSize = 1024;

// Writes "{%d} /%s/ %s" from the thread id, the qualified name of the
// function (taken from the compiler's pretty function name without return
// type and parameters) and the base name of the source file. Truncation is
// no error.
void MakeTraceContext(char (&buffer)[kTraceContextSize], const char* prettyFunction, const char* sourceFile) noexcept;

// The fixed part of a statement's context: the qualified function name and
// the file's base name, worked out once per statement site (VKTRACE keeps one
// in a function-local static). The site keeps its "/function/ file" tail laid
// out already and each thread keeps its "{thread} " head, so that the text
// made at every statement, shown or not, is two copies.
struct TraceSite {
    TraceSite(const char* prettyFunction, const char* sourceFile) noexcept;
    std::string_view function;
    std::string_view file;
    std::size_t tailSize = 0;
    char tail[kTraceContextSize];  // "/function/ file", cut to the context's room
};
void MakeTraceContext(char (&buffer)[kTraceContextSize], const TraceSite& site) noexcept;

// "void Velkaro::PKI::CFoo::Bar(int) const" -> "Velkaro::PKI::CFoo::Bar".
// Inside a lambda, the enclosing function's name.
std::string_view QualifiedFunctionName(const char* prettyFunction) noexcept;

namespace TraceDetail {
// The highest level any line could be shown at under the current settings
// (-1: none), kept by the settings table whenever they change.
extern std::atomic<long long> g_highestShown;
}  // namespace TraceDetail

// The filter's first test, made where the statement is: false settles that
// no line of `level` is shown (the usual case, tracing off); true leaves
// the decision to Trace.
inline bool TraceMayShow(DWORD level) noexcept
{
    return static_cast<long long>(level) <= TraceDetail::g_highestShown.load(std::memory_order_relaxed);
}

// A filtered-out statement's arguments are still evaluated, as they would
// be for the call.
template <class... Args>
inline void TraceDiscard(const Args&...) noexcept
{
}

void Trace(const char* context, int line, TraceCategory category, DWORD level, const wchar_t* format, ...) noexcept;
void Trace(const char* context, int line, TraceCategory category, DWORD level, const char* format, ...) noexcept;

// The trace manager's settings (the table an external trace tool would
// change while the process runs).
enum class TraceStatus { Inherit, Enabled, Disabled };

struct TraceProcessSettings {
    DWORD level = 0;
    bool enabled = true;
    bool categoryNames = false;
    bool fileAndLine = false;
};
struct TraceLevelSettings {
    DWORD level = 0;
    TraceStatus status = TraceStatus::Inherit;
};

TraceProcessSettings GetTraceProcessSettings() noexcept;
void SetTraceProcessSettings(const TraceProcessSettings& settings) noexcept;
TraceLevelSettings GetTraceModuleSettings() noexcept;
void SetTraceModuleSettings(const TraceLevelSettings& settings) noexcept;
TraceLevelSettings GetTraceCategorySettings(TraceCategory category) noexcept;
void SetTraceCategorySettings(TraceCategory category, const TraceLevelSettings& settings) noexcept;
const wchar_t* TraceCategoryName(TraceCategory category) noexcept;

// Whether a line of `level` in `category` is shown under the current
// settings.
bool TraceShows(TraceCategory category, DWORD level) noexcept;

// Puts every setting back to its default, the sink back to standard error,
// and reads the settings again as at load. For tests (settings are
// otherwise read once); safe while other threads trace.
void ReloadTraceSettings() noexcept;

}  // namespace Velkaro

#define VKTRACE(level, ...)                                                                           \
    do {                                                                                              \
        static const ::Velkaro::TraceSite vk_trace_site_(__PRETTY_FUNCTION__, __FILE__);              \
        char vk_trace_context_[::Velkaro::kTraceContextSize];                                         \
        ::Velkaro::MakeTraceContext(vk_trace_context_, vk_trace_site_);                               \
        const ::Velkaro::DWORD vk_trace_level_ = (level);                                             \
        if (::Velkaro::TraceMayShow(vk_trace_level_))                                                 \
            ::Velkaro::Trace(vk_trace_context_, __LINE__, ::Velkaro::VKTraceGeneral, vk_trace_level_, \
                             __VA_ARGS__);                                                            \
        else                                                                                          \
            ::Velkaro::TraceDiscard(__VA_ARGS__);                                                     \
    } while (0)
