// Reading the trace settings: the registry values and the trace-tool
// settings file they may name (format in docs/tracing.md).
#pragma once

#include "foundation/trace.h"

#include <cstddef>
#include <string_view>

namespace Velkaro {

inline constexpr std::size_t kTraceCategoryCount = 2;

struct TraceSettings {
    TraceProcessSettings process;
    TraceLevelSettings module;
    TraceLevelSettings categories[kTraceCategoryCount];
};

// The registry key and the largest settings file read.
inline constexpr const wchar_t* kTraceSettingsKey = L"SOFTWARE\\Velkaro\\Trace";
inline constexpr std::size_t kMaxTraceToolFileBytes = 64 * 1024;

// Reads the settings from the machine hive over `settings` (which holds the
// defaults). Any failure ends the reading silently, keeping what was set up
// to that point; the output sink may be switched by a settings file.
void ReadTraceSettings(TraceSettings& settings) noexcept;

// Applies the text of a trace-tool settings file. Lines it does not
// understand are skipped, each on its own.
void ApplyTraceToolSettings(std::string_view text, TraceSettings& settings) noexcept;

}  // namespace Velkaro
