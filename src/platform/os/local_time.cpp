/*
 * Converts between FILETIME, a 64-bit count of 100-nanosecond ticks since 1601 split into two
 * halves, and civil or local time. Each conversion joins or splits the halves with Ticks and
 * FromTicks, and dates pass through Calendar's day numbers, which start at 1970. Arguments are
 * checked before anything is written, so a failed call leaves the output untouched and sets the
 * last error through Fail.
 */
#include "platform/os/local_time.h"

#include <quorvex/base/error.h>

#include "base/calendar.h"

#include <cstdint>
#include <ctime>
#include <limits>

namespace Velkaro {

namespace {

using Calendar::kTicksPerSecond;
using Calendar::kTicksPerDay;
constexpr std::int64_t kDaysTo1970 = Calendar::kDays1601To1970;

std::uint64_t Ticks(const FILETIME& ft) noexcept
{
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME FromTicks(std::uint64_t ticks) noexcept
{
    // The low half comes first, as FILETIME declares it; the first cast keeps just the lower 32
    // bits.
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

BOOL Fail() noexcept
{
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return 0;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) noexcept
{
    if (fileTime == nullptr || systemTime == nullptr)
        return Fail();
    const std::uint64_t ticks = Ticks(*fileTime);
    // Refusing the top bit also keeps the signed values below from turning negative.
    if (ticks >> 63)
        return Fail();
    const auto days = static_cast<std::int64_t>(ticks / kTicksPerDay);
    const auto rest = static_cast<std::int64_t>(ticks % kTicksPerDay);
    std::int64_t y;
    unsigned m, d;
    Calendar::CivilFromDays(days - kDaysTo1970, y, m, d);
    systemTime->wYear = static_cast<WORD>(y);
    systemTime->wMonth = static_cast<WORD>(m);
    systemTime->wDay = static_cast<WORD>(d);
    // 1601-01-01 was a Monday.
    systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    const std::int64_t seconds = rest / kTicksPerSecond;
    systemTime->wHour = static_cast<WORD>(seconds / 3600);
    systemTime->wMinute = static_cast<WORD>(seconds / 60 % 60);
    systemTime->wSecond = static_cast<WORD>(seconds % 60);
    // Evaluated left to right: 1,239,999 ticks into a second give 123 ms. The 9,999 left over are
    // dropped, so converting back may yield a slightly earlier time.
    systemTime->wMilliseconds = static_cast<WORD>(rest % kTicksPerSecond / 10'000);
    return 1;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* fileTime) noexcept
{
    if (st == nullptr || fileTime == nullptr)
        return Fail();
    // The order matters: DaysInMonth is asked only once year and month are known to be in range. A
    // leap second, 60, is refused.
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > Calendar::DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
        st->wMilliseconds > 999)
        return Fail();
    const std::int64_t days = Calendar::DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysTo1970;
    const std::int64_t ticks = days * kTicksPerDay +
                               ((st->wHour * 60 + st->wMinute) * 60 + st->wSecond) * kTicksPerSecond +
                               st->wMilliseconds * 10'000;
    *fileTime = FromTicks(static_cast<std::uint64_t>(ticks));
    return 1;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) noexcept
{
    if (utc == nullptr || local == nullptr)
        return Fail();
    const std::uint64_t ticks = Ticks(*utc);
    if (ticks >> 63)
        return Fail();
    // Negative for times before 1970; tick 0 gives -11,644,473,600.
    const auto unixSeconds =
        static_cast<std::int64_t>(ticks / kTicksPerSecond) - kDaysTo1970 * 86'400;
    std::tm tm{};
    const auto t = static_cast<std::time_t>(unixSeconds);
    if (::localtime_r(&t, &tm) == nullptr)
        return Fail();
    // tm_gmtoff is in seconds east of UTC, so one hour ahead adds 36,000,000,000 ticks. Shifting
    // the original ticks keeps the fraction of a second that unixSeconds lost.
    const std::int64_t shifted = static_cast<std::int64_t>(ticks) + tm.tm_gmtoff * kTicksPerSecond;
    // West of Greenwich, the first hours of 1601 would land before tick 0.
    if (shifted < 0)
        return Fail();
    *local = FromTicks(static_cast<std::uint64_t>(shifted));
    return 1;
}

}  // namespace Velkaro
