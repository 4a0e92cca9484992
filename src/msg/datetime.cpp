/*
 * Does arithmetic on points in time kept as 100-nanosecond ticks since 1601. Calendar fields are
 * worked out from the ticks on demand. Units of fixed length are multiplied into ticks and pass
 * through the overflow checks of Mul and Add, then the range check of Checked; units based on
 * months go through the civil calendar in AddMonths instead. Unknown units and results outside the
 * range throw E_INVALIDARG.
 */
#include <quorvex/msg/datetime.h>
#include <quorvex/base/error.h>

#include "base/calendar.h"
#include "base/der.h"

#include <ctime>
#include <string_view>

namespace Velkaro {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochSeconds = 11'644'473'600;

// The last tick of the year 30827. The civil time stops at the millisecond, so 9,999 ticks are
// added to reach the end of that millisecond.
std::int64_t MaxTicks()
{
    static const std::int64_t max = Calendar::CivilToFileTime({30827, 12, 31, 23, 59, 59, 999}) + 9'999;
    return max;
}

// Lets through 0 to MaxTicks() inclusive. The sum must already have gone through Add, since a
// wrapped one could land back inside this range.
std::int64_t Checked(std::int64_t ticks)
{
    if (ticks < 0 || ticks > MaxTicks())
        ThrowHResult(E_INVALIDARG);
    return ticks;
}

// a + b, throwing E_INVALIDARG instead of overflowing.
std::int64_t Add(std::int64_t a, std::int64_t b)
{
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        ThrowHResult(E_INVALIDARG);
    return r;
}

std::int64_t Mul(std::int64_t a, std::int64_t b)
{
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        ThrowHResult(E_INVALIDARG);
    return r;
}

int DaysInMonth(int y, int m)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// Counts in whole months, so that the carry into the year is a plain division. For 31 January 2023
// plus 1, total is 2023 * 12 + 0 + 1 = 24277, which gives year 2023 and month 2, and the day is
// cut to 28.
CDateTime AddMonths(const CDateTime& t, std::int64_t months)
{
    Calendar::CivilTime c = Calendar::FileTimeToCivil(t.ticks());
    // The civil time holds nothing finer than a millisecond, so the remainder is set aside here
    // and added back to the result.
    const std::int64_t sub = t.ticks() % 10'000;  // below the millisecond
    const std::int64_t total = Add(std::int64_t{c.year} * 12 + (c.month - 1), months);
    if (total < 1601 * 12 || total > 30827 * 12 + 11)
        ThrowHResult(E_INVALIDARG);
    c.year = static_cast<int>(total / 12);
    c.month = static_cast<int>(total % 12) + 1;
    if (c.day > DaysInMonth(c.year, c.month))
        c.day = DaysInMonth(c.year, c.month);
    return CDateTime::FromTicks(Calendar::CivilToFileTime(c) + sub);
}

template <class Char>
CDateTime DateAddImpl(const Char* units, LONG n, const CDateTime& t)
{
    // The unit name, folded to lower-case ASCII; anything longer than four
    // characters is no unit name.
    char name[5] = {};
    size_t len = 0;
    if (units) {
        for (; units[len] != 0; ++len) {
            if (len == 4)
                ThrowHResult(E_INVALIDARG);
            auto ch = static_cast<std::uint32_t>(units[len]);
            if (ch >= 'A' && ch <= 'Z')
                ch += 'a' - 'A';
            // Must come before the narrowing to char, which could turn a wide character into a
            // valid unit letter.
            if (ch > 0x7F)
                ThrowHResult(E_INVALIDARG);
            name[len] = static_cast<char>(ch);
        }
    }
    const std::string_view u(name, len);
    std::int64_t unitTicks = 0;
    // A null or empty name counts as days, and so do "y" and "w"; the week is "ww".
    if (u.empty() || u == "d" || u == "y" || u == "w")
        unitTicks = 86'400 * kTicksPerSecond;
    else if (u == "ww")
        unitTicks = 7 * 86'400 * kTicksPerSecond;
    else if (u == "h")
        unitTicks = 3'600 * kTicksPerSecond;
    else if (u == "n")
        unitTicks = 60 * kTicksPerSecond;
    else if (u == "s")
        unitTicks = kTicksPerSecond;
    else if (u == "m")
        return AddMonths(t, n);
    else if (u == "q")
        return AddMonths(t, std::int64_t{n} * 3);
    else if (u == "yyyy")
        return AddMonths(t, std::int64_t{n} * 12);
    else
        ThrowHResult(E_INVALIDARG);
    return CDateTime::FromTicks(Checked(Add(t.ticks(), Mul(n, unitTicks))));
}

}  // namespace

CDateTime CDateTime::Now() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return FromTicks((std::int64_t{ts.tv_sec} + kEpochSeconds) * kTicksPerSecond + ts.tv_nsec / 100);
}

CDateTime CDateTime::FromFields(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    return FromTicks(Calendar::CivilToFileTime({year, month, day, hour, minute, second, millisecond}));
}

int CDateTime::year() const noexcept { return Calendar::FileTimeToCivil(m_ticks).year; }
int CDateTime::month() const noexcept { return Calendar::FileTimeToCivil(m_ticks).month; }
int CDateTime::day() const noexcept { return Calendar::FileTimeToCivil(m_ticks).day; }
int CDateTime::hour() const noexcept { return Calendar::FileTimeToCivil(m_ticks).hour; }
int CDateTime::minute() const noexcept { return Calendar::FileTimeToCivil(m_ticks).minute; }
int CDateTime::second() const noexcept { return Calendar::FileTimeToCivil(m_ticks).second; }
int CDateTime::millisecond() const noexcept { return Calendar::FileTimeToCivil(m_ticks).millisecond; }

CDateTime& CDateTime::operator+=(const CDateTimeSpan& span)
{
    m_ticks = Checked(Add(m_ticks, span.ticks()));
    return *this;
}

CDateTime& CDateTime::operator-=(const CDateTimeSpan& span)
{
    // INT64_MIN has no positive counterpart, so the negation below would overflow.
    if (span.ticks() == INT64_MIN)
        ThrowHResult(E_INVALIDARG);
    m_ticks = Checked(Add(m_ticks, -span.ticks()));
    return *this;
}

CDateTime DateAddW(const wchar_t* units, LONG n, const CDateTime& t) { return DateAddImpl(units, n, t); }
CDateTime DateAddW(const char16_t* units, LONG n, const CDateTime& t) { return DateAddImpl(units, n, t); }

}  // namespace Velkaro
