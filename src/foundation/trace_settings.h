// Reading the trace settings: the registry values and the trace-tool
// settings file they may name (format in docs/tracing.md).
#pragma once

#include "foundation/trace.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace Velkaro {

inline constexpr std::size_t kTraceCategoryCount = 2;

// Where a settings file sends the lines; the sink is switched only after
// the whole file was read.
struct TraceOutput {
    enum class Kind { Unchanged, StandardError, Syslog, File } kind = Kind::Unchanged;
    std::string path;  // absolute, for Kind::File
};

struct TraceSettings {
    TraceProcessSettings process;
    TraceLevelSettings module;
    TraceLevelSettings categories[kTraceCategoryCount];
    TraceOutput output;
};

// The registry key and the largest settings file read.
inline constexpr const wchar_t* kTraceSettingsKey = L"SOFTWARE\\Velkaro\\Trace";
inline constexpr std::size_t kMaxTraceToolFileBytes = 64 * 1024;

// Reads the settings from the machine hive over `settings` (which holds the
// defaults). Any failure ends the reading silently, keeping what was set up
// to that point. The output sink is switched here when a settings file asks
// for another one.
void ReadTraceSettings(TraceSettings& settings) noexcept;

// Applies the text of a trace-tool settings file to `settings` (and nothing
// else). Lines it does not understand are skipped, each on its own.
void ApplyTraceToolSettings(std::string_view text, TraceSettings& settings);

}  // namespace Velkaro
