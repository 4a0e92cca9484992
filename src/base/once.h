// A once-flag for values an object computes on first use.
//
// std::call_once on glibc ends every first run with a futex wake-up call,
// waiters or not: for an object that computes several values lazily (a
// certificate's hashes and names) that system call costs more than most of
// the computations. Here the first run happens under a mutex, which goes to
// the kernel only when threads meet; later calls cost one acquire load.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace Velkaro {

class COnceFlag {
public:
    COnceFlag() noexcept = default;
    COnceFlag(const COnceFlag&) = delete;
    COnceFlag& operator=(const COnceFlag&) = delete;

    // Runs `f` unless a run finished before; a run that throws counts as
    // none, so the next call tries again (as std::call_once).
    template <class F>
    void Run(F&& f)
    {
        if (m_done.load(std::memory_order_acquire))
            return;
        std::lock_guard lock(m_mutex);
        if (m_done.load(std::memory_order_relaxed))
            return;
        std::forward<F>(f)();
        m_done.store(true, std::memory_order_release);
    }

private:
    std::atomic<bool> m_done{false};
    std::mutex m_mutex;
};

}  // namespace Velkaro
