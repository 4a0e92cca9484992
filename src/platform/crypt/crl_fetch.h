// The fetches of CRL distribution points, for every thread of the process.
//
// A CRL server that is down or silent must cost a service one wait, not
// one per check: checks that want the same URL at the same time wait for
// one fetch and share what it brought, and a fetch that failed is
// remembered for a while, during which the URL fails at once.
#pragma once

#include "platform/crypt/crl.h"
#include "platform/http/fetch.h"

#include <chrono>
#include <string>
#include <vector>

namespace Velkaro::Crypt {

// How long a failed fetch of a URL is remembered: long enough that a
// service checking many certificates of the same issuer asks a silent
// server about twice a minute at most, short enough that a server back up
// is used again within half a minute.
inline constexpr std::chrono::milliseconds kCrlFailureMemory{30000};

struct FetchedCrls {
    Http::FetchStatus status = Http::FetchStatus::Unreachable;
    std::vector<CrlRef> crls;  // what an Ok body held, perhaps nothing
};

// The CRLs at `url`, fetched or waited for no later than `until`; a URL
// whose fetch failed lately fails again at once. Throws std::bad_alloc.
FetchedCrls FetchCrls(const std::string& url, std::chrono::steady_clock::time_point until);

// Forgets every failure remembered (fetches under way go on).
void ForgetCrlFetchFailures();

#if defined(QUORVEX_TEST_HOOKS)
// Sets how long failures are remembered, for those already remembered too.
void SetCrlFailureMemoryForTesting(std::chrono::milliseconds window);
#endif

}  // namespace Velkaro::Crypt
