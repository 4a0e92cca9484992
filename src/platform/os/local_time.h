// Time conversions for display: FILETIME (UTC) to civil time, and to the
// machine's local time.
#pragma once

#include <quorvex/base/wintypes.h>

namespace Velkaro {

// FILETIME (UTC) to its civil date and time. Fails (false, last error
// ERROR_INVALID_PARAMETER) for times at or past 2^63 ticks, as the platform
// does.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) noexcept;
// The reverse; fails for fields out of range (month 13, 31 April, ...) and
// years outside 1601..30827. wDayOfWeek is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) noexcept;
// Shifts a UTC FILETIME by the local time zone's offset. Unlike the
// platform, which applies the offset in force now, this applies the offset
// in force at that instant, so a summer date shows summer time in winter.
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) noexcept;

}  // namespace Velkaro
