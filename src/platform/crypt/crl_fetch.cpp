// One fetch per CRL URL at a time, and the failures remembered.
#include "platform/crypt/crl_fetch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace Velkaro::Crypt {
namespace {

using Clock = std::chrono::steady_clock;

// Both tables are bounded: a fetch that finds the in-flight table full goes
// alone, unshared, and the oldest failure makes room for a new one. A URL
// longer than any real one is neither shared nor remembered, so that the
// tables stay small in bytes too.
constexpr std::size_t kFlightsShared = 64;
constexpr std::size_t kFailuresKept = 256;
constexpr std::size_t kLongestKeyKept = 2048;
// A fetch given less time than this proves little when it times out (the
// check had little time left, not the server), so it is not remembered.
constexpr std::chrono::milliseconds kShortestTellingFetch{500};

std::atomic<std::int64_t> g_memoryMs{kCrlFailureMemory.count()};

struct Flight {
    std::condition_variable done;
    bool finished = false;
    FetchedCrls result;
};

class CrlFetches {
public:
    FetchedCrls Get(const std::string& key, const std::string& url, Clock::time_point until)
    {
        // A fetch refused on an offline route says nothing about the
        // server: it neither joins nor starts a flight, and is not
        // remembered, so that the next check that may go online asks.
        if (const Http::FetchRoute* route = Http::CurrentFetchRoute(); route && route->offline) {
            FetchedCrls refused;
            refused.status = Http::Fetch(url).status;
            return refused;
        }
        std::unique_lock lock(m_mutex);
        const Clock::time_point now = Clock::now();
        if (auto it = m_failures.find(key); it != m_failures.end()) {
            if (now < it->second + Memory())
                return {};
            m_failures.erase(it);
        }
        if (auto it = m_flights.find(key); it != m_flights.end()) {
            std::shared_ptr<Flight> flight = it->second;
            if (!flight->done.wait_until(lock, until, [&] { return flight->finished; }))
                return {};  // not back within this check's time
            return flight->result;
        }
        const bool keep = key.size() <= kLongestKeyKept;
        std::shared_ptr<Flight> flight;
        if (keep && m_flights.size() < kFlightsShared) {
            flight = std::make_shared<Flight>();
            m_flights.emplace(key, flight);
        }
        lock.unlock();

        const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        FetchedCrls fetched;
        try {
            Http::FetchLimits limits;
            limits.totalTimeout = budget;
            limits.connectTimeout = std::min(limits.connectTimeout, budget);
            Http::FetchResult got = Http::Fetch(url, limits);
            fetched.status = got.status;
            if (got.status == Http::FetchStatus::Ok)
                fetched.crls = ReadCrls(got.body);
        } catch (...) {
            Finish(key, flight, {}, false);
            throw;
        }
        const bool failed = fetched.status != Http::FetchStatus::Ok && fetched.status != Http::FetchStatus::BadUrl &&
                            fetched.status != Http::FetchStatus::Offline;
        Finish(key, flight, fetched, keep && failed && budget >= kShortestTellingFetch);
        return fetched;
    }

    void Forget()
    {
        std::lock_guard lock(m_mutex);
        m_failures.clear();
    }

private:
    static Clock::duration Memory() { return std::chrono::milliseconds(g_memoryMs.load(std::memory_order_relaxed)); }

    // Never throws: a flight left unfinished would hold every later check
    // of its URL until its deadline.
    void Finish(const std::string& key, const std::shared_ptr<Flight>& flight, const FetchedCrls& fetched,
                bool remember) noexcept
    {
        std::lock_guard lock(m_mutex);
        if (flight) {
            try {
                flight->result = fetched;
            } catch (const std::bad_alloc&) {
                flight->result = {};  // they fail as unreached; this check has the CRLs
            }
            flight->finished = true;
            flight->done.notify_all();
            m_flights.erase(key);
        }
        if (fetched.status == Http::FetchStatus::Ok)
            m_failures.erase(key);
        if (!remember)
            return;
        if (m_failures.size() >= kFailuresKept && !m_failures.count(key)) {
            auto oldest = std::min_element(m_failures.begin(), m_failures.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
            m_failures.erase(oldest);
        }
        try {
            m_failures[key] = Clock::now();
        } catch (const std::bad_alloc&) {
            // not remembered, then: the next check asks again
        }
    }

    std::mutex m_mutex;
    // By route and URL.
    std::map<std::string, std::shared_ptr<Flight>> m_flights;
    std::map<std::string, Clock::time_point> m_failures;  // when the last fetch failed
};

CrlFetches& Fetches()
{
    static CrlFetches fetches;
    return fetches;
}

// Fetches share a flight and a failure only when they go the same way: a
// URL that failed through one proxy may answer through another or direct.
std::string RouteKey(const std::string& url)
{
    const Http::FetchRoute* route = Http::CurrentFetchRoute();
    if (!route || route->proxy == Http::FetchRoute::Proxy::Environment)
        return "env " + url;
    if (route->proxy == Http::FetchRoute::Proxy::Direct)
        return "direct " + url;
    return "via " + route->proxyUrl + " " + url;
}

}  // namespace

FetchedCrls FetchCrls(const std::string& url, std::chrono::steady_clock::time_point until)
{
    return Fetches().Get(RouteKey(url), url, until);
}

void ForgetCrlFetchFailures() { Fetches().Forget(); }

void SetCrlFailureMemoryForTesting(std::chrono::milliseconds window)
{
    g_memoryMs.store(window.count(), std::memory_order_relaxed);
}

}  // namespace Velkaro::Crypt
