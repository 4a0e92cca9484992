// The trace-tool settings file: any text is read without crashing, and what
// it yields is within bounds.
#include "foundation/trace_settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Velkaro::TraceSettings settings;
    Velkaro::ApplyTraceToolSettings({reinterpret_cast<const char*>(data), size}, settings);
    if (settings.output.kind == Velkaro::TraceOutput::Kind::File &&
        (settings.output.path.empty() || settings.output.path.front() != '/'))
        std::abort();
    for (const auto& c : settings.categories)
        if (c.status != Velkaro::TraceStatus::Inherit && c.status != Velkaro::TraceStatus::Enabled &&
            c.status != Velkaro::TraceStatus::Disabled)
            std::abort();
    return 0;
}
