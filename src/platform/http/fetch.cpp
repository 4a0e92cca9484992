// Bounded HTTP GET over libcurl.
#include "platform/http/fetch.h"

#include "platform/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace Velkaro::Http {
namespace {

struct EasyDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using UniqueEasy = std::unique_ptr<CURL, EasyDeleter>;

// Shared between Fetch and its Write callback through CURLOPT_WRITEDATA; `tooLarge` lets Fetch
// tell a body cut off at the limit from other write errors.
struct Sink {
    std::vector<BYTE>* body;
    std::size_t limit;
    bool tooLarge = false;
};

size_t Write(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // Compared with the room left, not as a sum that could overflow. The body never grows past the
    // limit, so the subtraction cannot wrap: with a limit of 10 and 8 bytes held, 2 more are taken
    // and 3 are refused.
    if (n > sink->limit - sink->body->size()) {
        sink->tooLarge = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    sink->body->insert(sink->body->end(), data, data + n);
    return n;
}

// Points into the innermost live FetchRouteScope of this thread and owns nothing.
thread_local const FetchRoute* t_route = nullptr;

}  // namespace

// The previous route is saved before the body replaces it. The pointer set is to this object's own
// member, so the scope has to stay where it was built.
FetchRouteScope::FetchRouteScope(FetchRoute route) noexcept : m_route(std::move(route)), m_previous(t_route)
{
    t_route = &m_route;
}

// Scopes must end in reverse order on the thread that made them, or this would restore a route
// already destroyed.
FetchRouteScope::~FetchRouteScope() { t_route = m_previous; }

const FetchRoute* CurrentFetchRoute() noexcept { return t_route; }

FetchResult Fetch(const std::string& url, const FetchLimits& limits)
{
    FetchResult result;
    FetchLimits bounded = limits;
    const FetchRoute* route = t_route;
    if (route && route->offline) {
        if (route->refusedFetches)
            ++*route->refusedFetches;
        result.status = FetchStatus::Offline;
        result.error = "offline: no fetch on this thread";
        return result;
    }
    if (route && route->deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*route->deadline -
                                                                                std::chrono::steady_clock::now());
        // The cast drops fractions, so 0.9 ms left counts as passed. A zero must not go on to
        // curl, which takes a zero time-out as its default rather than as no time. The status
        // stays at its initial Unreachable.
        if (left.count() <= 0) {
            result.error = "the check's deadline has passed";
            return result;
        }
        // With the default limits and 8000 ms left, the total becomes 8000 and the connect
        // time-out stays 5000.
        bounded.totalTimeout = std::min(bounded.totalTimeout, left);
        bounded.connectTimeout = std::min(bounded.connectTimeout, left);
    }
    GlobalInit();
    UniqueEasy easy(curl_easy_init());
    if (!easy) {
        result.error = "curl_easy_init failed";
        return result;
    }
    CURL* c = easy.get();
    Sink sink{&result.body, limits.maxBytes};
    char errbuf[CURL_ERROR_SIZE] = {};

    // Setting the URL does not parse it: a malformed one is reported by curl_easy_perform and
    // mapped to BadUrl at the end.
    bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    if (!ok) {
        result.status = FetchStatus::BadUrl;
        result.error = "unsupported URL";
        return result;
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // With no redirects allowed, a 3xx answer is final and ends as HttpError.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, limits.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits.maxRedirects);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(bounded.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(bounded.totalTimeout.count()));
    if (route && route->proxy == FetchRoute::Proxy::Direct)
        curl_easy_setopt(c, CURLOPT_PROXY, "");  // an empty proxy also overrides the environment's
    else if (route && route->proxy == FetchRoute::Proxy::Given) {
        curl_easy_setopt(c, CURLOPT_PROXY, route->proxyUrl.c_str());
        // The route's own list, also when it is empty: the environment's
        // no_proxy belongs to another decision.
        curl_easy_setopt(c, CURLOPT_NOPROXY, route->proxyBypass.c_str());
    }
    // Stops a body whose announced length is too large before it is transferred; Write enforces
    // the limit when no length is given.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "quorvex");

    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.httpStatus);
    // CURLE_OK only says the transfer completed: a 404 arrives here too, with its error page in
    // the body.
    if (rc == CURLE_OK) {
        if (result.httpStatus >= 200 && result.httpStatus < 300) {
            result.status = FetchStatus::Ok;
        } else {
            result.status = FetchStatus::HttpError;
            result.error = "HTTP status " + std::to_string(result.httpStatus);
            result.body.clear();
        }
        return result;
    }
    result.body.clear();
    result.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // Checked first because a refusal by Write surfaces as CURLE_WRITE_ERROR, which would
    // otherwise fall through to Unreachable.
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        result.status = FetchStatus::TooLarge;
    else if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT)
        result.status = FetchStatus::BadUrl;
    else
        result.status = FetchStatus::Unreachable;
    return result;
}

}  // namespace Velkaro::Http
