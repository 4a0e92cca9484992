// Points in time and spans between them, in UTC with 100-nanosecond
// resolution (the FILETIME scale: ticks since 1601-01-01).
#pragma once

#include <quorvex/base/wintypes.h>

#include <compare>
#include <cstdint>

// What this header declares is the library's interface: exported from the
// shared library, which hides everything else.
#pragma GCC visibility push(default)

namespace Velkaro {

class CDateTimeSpan {
public:
    CDateTimeSpan() = default;
    // `days` whole days plus `milliseconds`; callers of the library pass 0
    // days and the span in milliseconds.
    CDateTimeSpan(LONG days, DWORD milliseconds) noexcept
        : m_ticks(std::int64_t{days} * 864'000'000'000 + std::int64_t{milliseconds} * 10'000)
    {
    }
    static CDateTimeSpan FromTicks(std::int64_t ticks) noexcept
    {
        CDateTimeSpan s;
        s.m_ticks = ticks;
        return s;
    }
    std::int64_t ticks() const noexcept { return m_ticks; }
    friend auto operator<=>(const CDateTimeSpan&, const CDateTimeSpan&) = default;

private:
    std::int64_t m_ticks = 0;
};

class CDateTime {
public:
    // 1601-01-01 00:00:00 UTC.
    CDateTime() = default;
    explicit CDateTime(const FILETIME& ft) noexcept
        : m_ticks(static_cast<std::int64_t>((std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime))
    {
    }
    static CDateTime FromTicks(std::int64_t ticks) noexcept
    {
        CDateTime t;
        t.m_ticks = ticks;
        return t;
    }
    // The current time, UTC.
    static CDateTime Now() noexcept;
    // From calendar fields (UTC); throws E_INVALIDARG for a date that does
    // not exist or lies outside 1601..30827.
    static CDateTime FromFields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                                int millisecond = 0);

    FILETIME getFileTime() const noexcept
    {
        const auto u = static_cast<std::uint64_t>(m_ticks);
        return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
    }
    std::int64_t ticks() const noexcept { return m_ticks; }

    // Calendar fields in UTC.
    int year() const noexcept;
    int month() const noexcept;   // 1..12
    int day() const noexcept;     // 1..31
    int hour() const noexcept;    // 0..23
    int minute() const noexcept;  // 0..59
    int second() const noexcept;  // 0..59
    int millisecond() const noexcept;

    friend auto operator<=>(const CDateTime&, const CDateTime&) = default;

    // Moving by a span throws E_INVALIDARG when the result leaves the range
    // of FILETIME (negative, or past year 30827).
    CDateTime& operator+=(const CDateTimeSpan& span);
    CDateTime& operator-=(const CDateTimeSpan& span);
    friend CDateTime operator+(CDateTime t, const CDateTimeSpan& s) { return t += s; }
    friend CDateTime operator-(CDateTime t, const CDateTimeSpan& s) { return t -= s; }
    friend CDateTimeSpan operator-(const CDateTime& a, const CDateTime& b) noexcept
    {
        return CDateTimeSpan::FromTicks(a.m_ticks - b.m_ticks);
    }

private:
    std::int64_t m_ticks = 0;
};

// `t` moved by `n` units (back for a negative `n`). Unit names, compared
// without regard to ASCII case, are the interval names of the classic
// date-arithmetic function:
//   "yyyy" years, "q" quarters, "m" months, "ww" weeks,
//   "d", "y" (day of year) and "w" (weekday) days,
//   "h" hours, "n" minutes, "s" seconds.
// Moving by years, quarters or months keeps the time of day and the day of
// the month, cut back to the month's last day where it has fewer days
// (January 31 plus one month is the last day of February).
// An empty name (or null) counts days, so that the default age limit of
// seven units lies seven days in the past. Any other name throws
// E_INVALIDARG, as does a result outside 1601..30827.
CDateTime DateAddW(const wchar_t* units, LONG n, const CDateTime& t);
CDateTime DateAddW(const char16_t* units, LONG n, const CDateTime& t);

}  // namespace Velkaro
#pragma GCC visibility pop
