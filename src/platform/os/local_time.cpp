#include "platform/os/local_time.h"

#include <quorvex/platform/error.h>

#include <cstdint>
#include <ctime>
#include <limits>

namespace Velkaro {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerDay = kTicksPerSecond * 86'400;
// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kDaysTo1970 = 134'774;

std::uint64_t Ticks(const FILETIME& ft) noexcept
{
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME FromTicks(std::uint64_t ticks) noexcept
{
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

BOOL Fail() noexcept
{
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return 0;
}

// Proleptic Gregorian calendar, days relative to 1970-01-01.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool IsLeap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) noexcept
{
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) noexcept
{
    if (fileTime == nullptr || systemTime == nullptr)
        return Fail();
    const std::uint64_t ticks = Ticks(*fileTime);
    if (ticks >> 63)
        return Fail();
    const auto days = static_cast<std::int64_t>(ticks / kTicksPerDay);
    const auto rest = static_cast<std::int64_t>(ticks % kTicksPerDay);
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(days - kDaysTo1970, y, m, d);
    systemTime->wYear = static_cast<WORD>(y);
    systemTime->wMonth = static_cast<WORD>(m);
    systemTime->wDay = static_cast<WORD>(d);
    // 1601-01-01 was a Monday.
    systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    const std::int64_t seconds = rest / kTicksPerSecond;
    systemTime->wHour = static_cast<WORD>(seconds / 3600);
    systemTime->wMinute = static_cast<WORD>(seconds / 60 % 60);
    systemTime->wSecond = static_cast<WORD>(seconds % 60);
    systemTime->wMilliseconds = static_cast<WORD>(rest % kTicksPerSecond / 10'000);
    return 1;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* fileTime) noexcept
{
    if (st == nullptr || fileTime == nullptr)
        return Fail();
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
        st->wMilliseconds > 999)
        return Fail();
    const std::int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysTo1970;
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
    const auto unixSeconds =
        static_cast<std::int64_t>(ticks / kTicksPerSecond) - kDaysTo1970 * 86'400;
    std::tm tm{};
    const auto t = static_cast<std::time_t>(unixSeconds);
    if (::localtime_r(&t, &tm) == nullptr)
        return Fail();
    const std::int64_t shifted = static_cast<std::int64_t>(ticks) + tm.tm_gmtoff * kTicksPerSecond;
    if (shifted < 0)
        return Fail();
    *local = FromTicks(static_cast<std::uint64_t>(shifted));
    return 1;
}

}  // namespace Velkaro
