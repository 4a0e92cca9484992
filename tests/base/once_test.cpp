/*
 * Checks that COnceFlag runs its callable once across threads that arrive together, and runs again
 * after a run that threw.
 */
#include "base/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Threads that meet at the first run: one runs, the others wait for it and
// see its result.
TEST(OnceFlag, ManyThreadsOneRun)
{
    Velkaro::COnceFlag once;
    std::atomic<int> runs{0};
    int value = 0;
    std::vector<std::thread> threads;
    std::vector<int> seen(8, -1);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            once.Run([&] {
                ++runs;
                value = 42;
            });
            // value is a plain int, so this read relies on Run returning only after the one write
            // is done and visible.
            seen[t] = value;
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(seen, std::vector<int>(8, 42));
}

TEST(OnceFlag, ARunThatThrowsCountsAsNone)
{
    Velkaro::COnceFlag once;
    int runs = 0;
    EXPECT_THROW(once.Run([&] {
        ++runs;
        throw std::runtime_error("no");
    }),
                 std::runtime_error);
    // The throw left the flag unset, so this run counts and the next is skipped: 1 + 1 = 2.
    once.Run([&] { ++runs; });
    once.Run([&] { ++runs; });
    EXPECT_EQ(runs, 2);
}

}  // namespace
