// Time allowances shared by every judgement of a response's times.
#pragma once

#include <quorvex/msg/datetime.h>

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

}  // namespace Velkaro::PKI::OCSP::Client
