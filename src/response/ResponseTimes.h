// Time allowances shared by every judgement of a response's times.
#pragma once

#include <quorvex/base/error.h>
#include <quorvex/msg/datetime.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace Velkaro::PKI::OCSP::Client {

// How far a responder's clock may run ahead of ours before a thisUpdate (or
// a producedAt) is taken to lie in the future. Five minutes is the skew
// that Kerberos and most TLS stacks tolerate between hosts that keep time
// by NTP; a response dated later than that has not been made yet by any
// honest responder (RFC 6960 4.2.2.1), so it is refused as unreliable.
inline constexpr std::int64_t kClockSkewAllowanceSeconds = 300;

inline CDateTimeSpan ClockSkewAllowance() noexcept
{
    return CDateTimeSpan::FromTicks(kClockSkewAllowanceSeconds * 10'000'000);
}

// The oldest thisUpdate an age limit of `count` `units` (the policy's
// "ThisUpdateAccuracyUnits" and "ThisUpdateAccuracy") allows, counted back
// from `from`. The count is the policy's unsigned value as it stands; a
// limit that would lie before the calendar's start (1601) is no limit at
// all (nullopt), since no response can be older than that. A unit name that
// is none still throws E_INVALIDARG.
inline std::optional<CDateTime> OldestThisUpdate(const wchar_t* units, DWORD count, const CDateTime& from)
{
    // The unit name is judged on its own, so that a failure below can only
    // mean the count reaches past the calendar.
    CDateTime limit = DateAddW(units, 0, from);
    // DateAddW moves by a signed count; larger counts go in steps.
    constexpr DWORD kStep = static_cast<DWORD>(std::numeric_limits<LONG>::max());
    for (DWORD left = count; left > 0;) {
        const DWORD step = std::min(left, kStep);
        try {
            limit = DateAddW(units, -static_cast<LONG>(step), limit);
        } catch (const CAtlException& e) {
            if (e.m_hr != E_INVALIDARG)
                throw;
            return std::nullopt;
        }
        left -= step;
    }
    return limit;
}

}  // namespace Velkaro::PKI::OCSP::Client
