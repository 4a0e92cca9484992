/*
 * Tests CDateTime, CDateTimeSpan and DateAddW, mostly with fixed dates. Values are built from
 * calendar fields, moved by spans or by a unit and a count, and compared with a second value built
 * from fields. Dates outside the range and unknown units have to throw E_INVALIDARG.
 */
#include "support/test_support.h"

#include <quorvex/msg/datetime.h>

#include <ctime>

using namespace Velkaro;

namespace {

CDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return CDateTime::FromFields(y, mo, d, h, mi, s);
}

TEST(DateTime, FieldsAndFileTime)
{
    const CDateTime t = CDateTime::FromFields(2024, 2, 29, 23, 59, 58, 765);
    EXPECT_EQ(t.year(), 2024);
    EXPECT_EQ(t.month(), 2);
    EXPECT_EQ(t.day(), 29);
    EXPECT_EQ(t.hour(), 23);
    EXPECT_EQ(t.minute(), 59);
    EXPECT_EQ(t.second(), 58);
    EXPECT_EQ(t.millisecond(), 765);
    EXPECT_EQ(CDateTime(t.getFileTime()), t);
    // 1970-01-01 is 11644473600 seconds after 1601-01-01.
    const FILETIME unix = At(1970, 1, 1).getFileTime();
    // FILETIME counts ticks of 100 ns, so 11644473600 seconds times 10,000,000 give this number.
    EXPECT_EQ((std::uint64_t{unix.dwHighDateTime} << 32) | unix.dwLowDateTime, 116444736000000000ull);

    const std::int64_t now = CDateTime::Now().ticks() / 10'000'000 - 11'644'473'600;
    // Two seconds of slack cover the gap between the two clock readings.
    EXPECT_LE(std::llabs(now - static_cast<std::int64_t>(std::time(nullptr))), 2);

    EXPECT_LT(At(2024, 1, 1), At(2024, 1, 2));
    EXPECT_LE(At(2024, 1, 1), At(2024, 1, 1));
    EXPECT_GT(At(2024, 1, 1, 0, 0, 1), At(2024, 1, 1));
    EXPECT_HRESULT(E_INVALIDARG, CDateTime::FromFields(2023, 2, 29));
}

TEST(DateTime, SpansInMilliseconds)
{
    CDateTime t = At(2024, 12, 31, 23, 59, 30);
    // 23:59:30 plus 45 seconds carries through minute, hour, day, month and year at once.
    t += CDateTimeSpan(0, 45'000);
    EXPECT_EQ(t, At(2025, 1, 1, 0, 0, 15));
    t -= CDateTimeSpan(1, 0);
    EXPECT_EQ(t, At(2024, 12, 31, 0, 0, 15));
    // The largest span a 32-bit millisecond count holds (49.7 days).
    EXPECT_EQ(At(2024, 1, 1) + CDateTimeSpan(0, 0xFFFFFFFFu), At(2024, 2, 19, 17, 2, 47) + CDateTimeSpan(0, 295));
    EXPECT_EQ(At(2024, 1, 2) - At(2024, 1, 1), CDateTimeSpan(1, 0));
    CDateTime early = At(1601, 1, 1);
    // 1601-01-01 is tick zero, so a single millisecond less is already out of range.
    EXPECT_HRESULT(E_INVALIDARG, early -= CDateTimeSpan(0, 1));
}

TEST(DateTime, DateAdd)
{
    // The 31st makes month steps clamp to the last day: 13 months on, it becomes 28 February 2025.
    // Units d, y and w step by days, while ww steps by weeks.
    const CDateTime base = At(2024, 1, 31, 10, 20, 30);
    struct Case {
        const wchar_t* units;
        LONG n;
        CDateTime expected;
    };
    const Case cases[] = {
        {L"yyyy", 1, At(2025, 1, 31, 10, 20, 30)},
        {L"yyyy", -4, At(2020, 1, 31, 10, 20, 30)},
        {L"q", 1, At(2024, 4, 30, 10, 20, 30)},     // April has 30 days
        {L"m", 1, At(2024, 2, 29, 10, 20, 30)},     // leap year February
        {L"m", 13, At(2025, 2, 28, 10, 20, 30)},
        {L"m", -2, At(2023, 11, 30, 10, 20, 30)},
        {L"d", 1, At(2024, 2, 1, 10, 20, 30)},
        {L"y", -31, At(2023, 12, 31, 10, 20, 30)},
        {L"w", 7, At(2024, 2, 7, 10, 20, 30)},
        {L"ww", 2, At(2024, 2, 14, 10, 20, 30)},
        {L"h", -11, At(2024, 1, 30, 23, 20, 30)},
        {L"n", 40, At(2024, 1, 31, 11, 0, 30)},
        {L"s", -31, At(2024, 1, 31, 10, 19, 59)},
        {L"S", 1, At(2024, 1, 31, 10, 20, 31)},     // case does not matter
        {L"YYYY", 0, base},
        {L"", -7, At(2024, 1, 24, 10, 20, 30)},    // no unit: days, so the default limit lies in the past
        {nullptr, 1, At(2024, 2, 1, 10, 20, 30)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateAddW(c.units, c.n, base), c.expected) << (c.units ? c.units : L"(null)") << " " << c.n;
    }
    EXPECT_EQ(DateAddW(u"m", 1, base), At(2024, 2, 29, 10, 20, 30));
    EXPECT_LT(DateAddW(L"", -7, CDateTime::Now()), CDateTime::Now());

    // Near misses: a unit has to match in full, apart from its case, so a doubled letter or a
    // leading space is refused.
    for (const wchar_t* bad : {L"x", L"dd", L"years", L"mm", L" d", L"д"})
        EXPECT_HRESULT(E_INVALIDARG, DateAddW(bad, 1, base)) << bad;
    EXPECT_HRESULT(E_INVALIDARG, DateAddW(L"yyyy", -500, base)) << "before 1601";
    EXPECT_HRESULT(E_INVALIDARG, DateAddW(L"yyyy", 0x7FFFFFFF, base));
    // The smallest 32-bit LONG, which has no positive counterpart to negate to; it is written as a
    // subtraction because the literal 0x80000000 would be unsigned.
    EXPECT_HRESULT(E_INVALIDARG, DateAddW(L"s", -0x7FFFFFFF - 1, At(1601, 1, 1)));
}

}  // namespace
