/*
 * Counts the entries of /proc/self/fd, and runs a body on several threads that share one deadline,
 * fixed before the first of them starts.
 */
#include "support/load.h"

#include <filesystem>
#include <thread>
#include <vector>

namespace qvtest {

std::size_t OpenDescriptors()
{
    // The descriptor the iterator itself holds is counted too, so compare two calls instead of
    // reading one.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

void RunThreadsFor(int threads, std::chrono::milliseconds duration,
                   const std::function<void(int index, std::chrono::steady_clock::time_point until)>& body)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&body, t, until] { body(t, until); });
    for (auto& th : running)
        th.join();
}

}  // namespace qvtest
