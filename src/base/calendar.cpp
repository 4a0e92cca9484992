/*
 * Converts between civil UTC fields and FILETIME ticks by way of a day count plus the seconds
 * within the day, holding no state.
 */
#include "base/calendar.h"

#include <quorvex/base/error.h>

namespace Velkaro::Calendar {

std::int64_t CivilToFileTime(const CivilTime& t)
{
    // The month range must be tested before DaysInMonth, which indexes a table with month - 1.
    if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 ||
        static_cast<unsigned>(t.day) > DaysInMonth(t.year, static_cast<unsigned>(t.month)) || t.hour < 0 ||
        t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59 || t.millisecond < 0 ||
        t.millisecond > 999)
        ThrowHResult(E_INVALIDARG);
    const std::int64_t days =
        DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) + kDays1601To1970;
    const std::int64_t secs = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    // The year limit of 30827 keeps this product within 64 signed bits.
    return secs * kTicksPerSecond + std::int64_t{t.millisecond} * 10'000;
}

CivilTime FileTimeToCivil(std::int64_t ticks) noexcept
{
    // Division truncates toward zero, so negative ticks would give negative time fields.
    if (ticks < 0)
        ticks = 0;
    const std::int64_t secs = ticks / kTicksPerSecond;
    const std::int64_t sod = secs % 86400;
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(secs / 86400 - kDays1601To1970, y, m, d);
    CivilTime t{};
    t.year = static_cast<int>(y);
    t.month = static_cast<int>(m);
    t.day = static_cast<int>(d);
    t.hour = static_cast<int>(sod / 3600);
    t.minute = static_cast<int>((sod % 3600) / 60);
    t.second = static_cast<int>(sod % 60);
    // Ticks below a millisecond are dropped: 12,345,678 gives second 1, millisecond 234.
    t.millisecond = static_cast<int>((ticks % kTicksPerSecond) / 10'000);
    return t;
}

}  // namespace Velkaro::Calendar
