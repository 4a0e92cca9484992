// A small bounded HTTP GET over libcurl, for fetching what certificates
// point at (CRLs from distribution points).
//
// Every fetch is bounded in time (connect and total time-outs) and in size
// (a body larger than the limit is abandoned as soon as that is known: from
// Content-Length, or while it streams), so a slow or hostile server can
// neither hang the caller nor exhaust its memory. Only http and https are
// spoken, redirects included; TLS peers are always verified.
#pragma once

#include <quorvex/base/wintypes.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace Velkaro::Http {

struct FetchLimits {
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds totalTimeout{15000};
    std::size_t maxBytes = 10u << 20;
    long maxRedirects = 3;
};

enum class FetchStatus {
    Ok,          // a 2xx answer; body holds it
    BadUrl,      // not an http or https URL curl accepts
    Unreachable, // no answer: name, connection, TLS or time-out failure
    HttpError,   // the server answered with a status other than 2xx
    TooLarge,    // the body would exceed maxBytes
};

struct FetchResult {
    FetchStatus status = FetchStatus::Unreachable;
    long httpStatus = 0;
    std::vector<BYTE> body;
    std::string error;  // curl's text for the failure, empty on success
};

// Fetches `url` with GET. Does not throw for network faults (they are in
// the result); throws std::bad_alloc.
FetchResult Fetch(const std::string& url, const FetchLimits& limits = {});

}  // namespace Velkaro::Http
