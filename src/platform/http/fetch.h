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
#include <optional>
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
    Offline,     // refused before any connection: the thread's route is offline
};

struct FetchResult {
    FetchStatus status = FetchStatus::Unreachable;
    long httpStatus = 0;
    std::vector<BYTE> body;
    std::string error;  // curl's text for the failure, empty on success
};

// What the check running on this thread has decided for every fetch it
// makes on the way (the CRLs its chain builds look for): the proxy its own
// exchange uses and the deadline of the whole check. The revocation
// interface carries neither, so the check states them for its thread, for
// as long as a `FetchRouteScope` lives; a fetch outside any scope goes as
// the user's proxy environment says, with its own limits only.
struct FetchRoute {
    enum class Proxy {
        Environment,  // http_proxy / https_proxy / no_proxy, as curl reads them
        Direct,       // no proxy at all
        Given,        // proxyUrl
    };
    Proxy proxy = Proxy::Environment;
    std::string proxyUrl;  // scheme://host:port, never with a login in it
    std::string proxyBypass;  // with Given: the hosts reached directly (no_proxy's form)
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // No fetch at all: a viewer judging a message someone sent must not let
    // that message make it talk to hosts its author chose. Every fetch of
    // the thread fails at once with Offline, and is counted in
    // `refusedFetches` (when set; it belongs to the scope's owner, on the
    // same thread) so that the owner can tell an answer the network might
    // change from one it would not.
    bool offline = false;
    unsigned* refusedFetches = nullptr;
};

// Sets the route of this thread's fetches until destruction, then restores
// the one before (scopes nest).
class FetchRouteScope {
public:
    explicit FetchRouteScope(FetchRoute route) noexcept;
    ~FetchRouteScope();
    FetchRouteScope(const FetchRouteScope&) = delete;
    FetchRouteScope& operator=(const FetchRouteScope&) = delete;

private:
    FetchRoute m_route;
    const FetchRoute* m_previous;
};

// The route set for this thread, or null.
const FetchRoute* CurrentFetchRoute() noexcept;

// Fetches `url` with GET, by the current thread's route: its proxy, and
// never past its deadline (a passed deadline is Unreachable at once), and
// not at all on an offline route (Offline at once). Does not throw for
// network faults (they are in the result); throws std::bad_alloc.
FetchResult Fetch(const std::string& url, const FetchLimits& limits = {});

}  // namespace Velkaro::Http
