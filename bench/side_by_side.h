// Two parts of every iteration of a benchmark timed apart.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>

namespace qvbench {

// Two parts of every iteration timed apart, for a ratio that a shared
// machine's changes of speed from second to second cannot skew: each part
// is measured in the same moments as the other, in the thread's CPU time
// (time on another process's behalf, when the thread waits, counts for
// neither).
class SideBySide {
public:
    void Start() { m_at = Now(); }
    // Ends the first part and starts the second.
    void Switch()
    {
        const std::int64_t now = Now();
        m_first += now - m_at;
        m_at = now;
    }
    void Stop() { m_second += Now() - m_at; }
    // Marks where the first part's lead-in ends, for a ratio without it.
    void Mark() { m_lead += Now() - m_at; }

    void Report(benchmark::State& state, const char* first, const char* second) const
    {
        const double n = static_cast<double>(state.iterations());
        state.counters[first] = static_cast<double>(m_first) / n;
        state.counters[second] = static_cast<double>(m_second) / n;
        state.counters["ratio"] = Ratio(m_first, m_second);
    }
    void Report(benchmark::State& state, const char* first, const char* lead, const char* second) const
    {
        Report(state, first, second);
        state.counters[lead] = static_cast<double>(m_lead) / static_cast<double>(state.iterations());
        state.counters["ratio_without_lead"] = Ratio(m_first - m_lead, m_second);
    }

private:
    static double Ratio(std::int64_t a, std::int64_t b)
    {
        return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0;
    }
    static std::int64_t Now()
    {
        struct timespec t {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    std::int64_t m_at = 0, m_first = 0, m_second = 0, m_lead = 0;  // nanoseconds
};

}  // namespace qvbench
