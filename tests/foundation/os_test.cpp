/*
 * Checks the Windows-style time, process and debug output calls that the rest of the program
 * relies on, here running on POSIX. Time tests build FILETIME values from tick counts and compare
 * the results with known dates or offsets. The debug output tests switch the process-wide sink to
 * a file, write lines, switch back to standard error and only then read the file. The sink, the
 * last error and the TZ variable are shared state, so the order of calls inside a test matters.
 */
#include "platform/os/debug_output.h"
#include "platform/os/local_time.h"
#include "platform/os/process.h"

#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using namespace Velkaro;

namespace {

// The first cast keeps the low 32 bits, the second the high ones: 0x8000000000000000 becomes low
// 0, high 0x80000000.
FILETIME Ft(std::uint64_t ticks) { return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }
// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t Ticks(const FILETIME& ft) { return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; }

// 134774 days of 86400 seconds lie between 1601 and 1970, each second holding 10,000,000 ticks.
constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 in FILETIME ticks
constexpr std::uint64_t kSecond = 10'000'000;

TEST(LocalTime, FileTimeToSystemTimeKnownDates)
{
    struct Case {
        std::uint64_t ticks;
        SYSTEMTIME st;
    };
    // SYSTEMTIME puts the day of week (Sunday is 0) between month and day, so {2000, 2, 2, 29,
    // ...} reads February, Tuesday, the 29th. In the fourth row 1234567 ticks of 100 ns are
    // 123.4567 ms, and the fraction is dropped to give 123.
    const Case cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},                                     // a Monday
        {kUnixEpoch, {1970, 1, 4, 1, 0, 0, 0, 0}},                            // a Thursday
        {kUnixEpoch + 951782400ull * kSecond, {2000, 2, 2, 29, 0, 0, 0, 0}},  // leap day, a Tuesday
        {kUnixEpoch + 1204726029ull * kSecond + 1234567, {2008, 3, 3, 5, 14, 7, 9, 123}},
        {0x7FFFFFFFFFFFFFFFull, {30828, 9, 4, 14, 2, 48, 5, 477}},
    };
    for (const auto& c : cases) {
        SYSTEMTIME st{};
        const FILETIME ft = Ft(c.ticks);
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.ticks;
        EXPECT_EQ(c.st.wYear, st.wYear) << c.ticks;
        EXPECT_EQ(c.st.wMonth, st.wMonth) << c.ticks;
        EXPECT_EQ(c.st.wDayOfWeek, st.wDayOfWeek) << c.ticks;
        EXPECT_EQ(c.st.wDay, st.wDay) << c.ticks;
        EXPECT_EQ(c.st.wHour, st.wHour) << c.ticks;
        EXPECT_EQ(c.st.wMinute, st.wMinute) << c.ticks;
        EXPECT_EQ(c.st.wSecond, st.wSecond) << c.ticks;
        EXPECT_EQ(c.st.wMilliseconds, st.wMilliseconds) << c.ticks;
        // The last row lies in year 30828, past the range of the way back, so it is checked in one
        // direction.
        if (c.st.wYear <= 30827) {
            FILETIME back{};
            ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
            EXPECT_EQ(c.ticks / 10'000, Ticks(back) / 10'000);  // milliseconds survive, ticks below do not
        }
    }
    SYSTEMTIME st{};
    // One tick past the last row above: the top bit is set, which the conversion must refuse.
    const FILETIME tooLate = Ft(0x8000000000000000ull);
    EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &st));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    FILETIME ft{};
    // Each entry breaks one field: 29 February outside a leap year, 31 April, month 13, a year
    // before 1601, hour 24.
    for (SYSTEMTIME bad : {SYSTEMTIME{2023, 2, 0, 29, 0, 0, 0, 0}, SYSTEMTIME{2024, 4, 0, 31, 0, 0, 0, 0},
                           SYSTEMTIME{2024, 13, 0, 1, 0, 0, 0, 0}, SYSTEMTIME{1600, 12, 0, 31, 0, 0, 0, 0},
                           SYSTEMTIME{2024, 1, 0, 1, 24, 0, 0, 0}})
        EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft)) << bad.wYear << "-" << bad.wMonth << "-" << bad.wDay;
}

// Holds TZ at a given value for a scope. The variable belongs to the whole process, so no other
// thread may use local time meanwhile. Objects may nest: they are destroyed in reverse order, and
// each puts back what it found.
class TimeZone {
public:
    explicit TimeZone(const char* tz)
    {
        // Copied at once, because the setenv below may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", tz, 1);
        // The C library need not look at TZ again by itself, so it is told after each change.
        tzset();
    }
    ~TimeZone()
    {
        if (m_old.empty())
            unsetenv("TZ");
        else
            setenv("TZ", m_old.c_str(), 1);
        tzset();
    }

private:
    // Stays empty when TZ was not set, and the destructor then removes the variable.
    std::string m_old;
};

TEST(LocalTime, AppliesTheOffsetInForceAtThatInstant)
{
    // Fixed rules in the TZ string itself, so no time-zone database is needed:
    // UTC+1 in winter, UTC+2 from the last Sunday of March to the last of October.
    TimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::uint64_t winter = kUnixEpoch + 1704110400ull * kSecond;  // 2024-01-01 12:00 UTC
    const std::uint64_t summer = kUnixEpoch + 1719835200ull * kSecond;  // 2024-07-01 12:00 UTC
    FILETIME local{};
    FILETIME ft = Ft(winter);
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &local));
    EXPECT_EQ(winter + 3600 * kSecond, Ticks(local));
    // Same zone, other half of the year: the offset must come from the instant converted, not from
    // today's date.
    ft = Ft(summer);
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &local));
    EXPECT_EQ(summer + 7200 * kSecond, Ticks(local));

    // In a POSIX zone string a positive number lies west of UTC, so this is UTC-5 all year. It
    // replaces the zone above until the end of the test.
    TimeZone west("EST5");
    ft = Ft(winter);
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &local));
    EXPECT_EQ(winter - 5 * 3600 * kSecond, Ticks(local));
    // Before the earliest representable local time there is nothing to show.
    ft = Ft(0);
    // Tick 0 less five hours would be negative, which the unsigned tick count cannot hold.
    EXPECT_FALSE(FileTimeToLocalFileTime(&ft, &local));
}

TEST(Process, ModuleFileNameIsTheBaseNameOfTheObjectHoldingTheLibrary)
{
    // Linked statically, the library lives in the test program itself.
    EXPECT_STREQ("test_foundation", ModuleFileName());
}

TEST(Process, ThreadIdsAreTheKernelsAndDifferPerThread)
{
    const DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(static_cast<DWORD>(::gettid()), mine);
    DWORD other = 0;
    // The join makes the write to the captured variable visible before it is read below.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(0u, other);
    EXPECT_NE(mine, other);
}

TEST(DebugOutput, FileSinkGetsOneLinePerCall)
{
    qvtest::TempDir dir;
    const auto path = dir / "trace.log";
    // From here on the sink is the file; the strings cover a text with its line feed, one without,
    // and wide text turned into UTF-8.
    ASSERT_TRUE(SetDebugOutput(DebugOutputKind::File, path.c_str()));
    OutputDebugStringA("first\n");
    OutputDebugStringA("no line feed");
    OutputDebugStringW(L"\u0416\u20AC wide\n");
    // A wide text longer than a trace line comes out in line-sized pieces.
    OutputDebugStringW(std::wstring(1500, L'x').c_str());
    // Leaves the file before it is read and before the directory goes away.
    ASSERT_TRUE(SetDebugOutput(DebugOutputKind::StandardError));
    const auto bytes = qvtest::ReadFile(path);
    // A missing line feed is added and a present one is not doubled. The 1500 characters split
    // into 1023 and 477, each piece ending in its own line feed.
    EXPECT_EQ("first\nno line feed\n\xD0\x96\xE2\x82\xAC wide\n" + std::string(1023, 'x') + "\n" +
                  std::string(477, 'x') + "\n",
              std::string(bytes.begin(), bytes.end()));

    // Cleared so that the code read below can only come from the failing call.
    SetLastError(0);
    EXPECT_FALSE(SetDebugOutput(DebugOutputKind::File, (dir / "missing" / "x.log").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
    // A refused sink leaves the previous one in force.
    EXPECT_EQ(DebugOutputKind::StandardError, GetDebugOutputKind());
}

// The trace file may be named in a shared folder: a link planted there, a
// file another user made, one anybody may write, or a FIFO, never receives
// the lines (nor blocks the process); the file the process made does.
TEST(DebugOutput, FileSinkRefusesFilesItDoesNotOwnAlone)
{
    qvtest::TempDir dir;
    // The target itself is private to the process, so the link is the one reason left to refuse
    // it.
    const auto target = dir / "root-only.txt";
    qvtest::WriteFile(target, std::string("keep\n"));
    ::chmod(target.c_str(), 0600);
    const auto link = dir / "trace.log";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // Opening through this link with creation allowed would make the file "none"; its absence is
    // checked after the loop.
    const auto dangling = dir / "dangling.log";
    ASSERT_EQ(::symlink((dir / "none").c_str(), dangling.c_str()), 0);
    const auto shared = dir / "shared.log";
    qvtest::WriteFile(shared, std::string());
    ::chmod(shared.c_str(), 0666);
    const auto fifo = dir / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::filesystem::path> refused{link, dangling, shared, fifo};
    // Giving a file to another user needs root, so other runs test four paths instead of five.
    if (::geteuid() == 0) {
        const auto others = dir / "others.log";
        qvtest::WriteFile(others, std::string());
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        refused.push_back(others);
    }
    for (const auto& path : refused) {
        SCOPED_TRACE(path.filename().string());
        // The child returns 1 if the file was accepted and 2 if it was refused with another error,
        // so a failure shows which.
        const int rc = qvtest::RunInChild([&] {
            SetLastError(0);
            if (SetDebugOutput(DebugOutputKind::File, path.c_str()))
                return 1;
            return GetLastError() == static_cast<DWORD>(ERROR_ACCESS_DENIED) ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(qvtest::ReadFile(target), (std::vector<unsigned char>{'k', 'e', 'e', 'p', '\n'}));
    EXPECT_FALSE(std::filesystem::exists(dir / "none"));

    const auto own = dir / "own.log";
    ASSERT_TRUE(SetDebugOutput(DebugOutputKind::File, own.c_str()));
    OutputDebugStringA("line\n");
    // The second opening must accept the existing file and append, or "line" would be missing
    // below.
    ASSERT_TRUE(SetDebugOutput(DebugOutputKind::File, own.c_str()));  // again, now that it exists
    OutputDebugStringA("more\n");
    ASSERT_TRUE(SetDebugOutput(DebugOutputKind::StandardError));
    const auto bytes = qvtest::ReadFile(own);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "line\nmore\n");
    // The mask leaves the nine permission bits, which must be exactly 0600.
    EXPECT_EQ(std::filesystem::status(own).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
