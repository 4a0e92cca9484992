// What the load tests share: the count of the process's open descriptors
// (a load that leaks a socket shows as one more afterwards) and the threads
// that put the load on for a bounded time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace qvtest {

// How many descriptors the process has open now.
std::size_t OpenDescriptors();

// Runs `body(index, until)` on `threads` threads at once and joins them;
// `until` is `duration` from the call, the time each thread stops at.
void RunThreadsFor(int threads, std::chrono::milliseconds duration,
                   const std::function<void(int index, std::chrono::steady_clock::time_point until)>& body);

}  // namespace qvtest
