// The times `quorvex verify --at` reads: whatever the text, the parser
// answers without fault, and a time it accepts reads back as the same
// instant when written in the ISO form.
#include "cli.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = quorvex::cli::ParseTime(text);
    if (!parsed)
        return 0;
    if (parsed->ticks() < 0)
        std::abort();
    const Velkaro::CDateTime& t = *parsed;
    if (t.year() > 9999)
        return 0;
    char iso[40];
    std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year(), t.month(), t.day(), t.hour(),
                  t.minute(), t.second(), t.millisecond());
    const auto again = quorvex::cli::ParseTime(iso);
    // Below a millisecond the text form says nothing.
    if (!again || again->ticks() != t.ticks() - t.ticks() % 10'000)
        std::abort();
    return 0;
}
