// Telling cheaply that neither hive file can have changed.
//
// Finding out by stat() costs a system call per hive on every policy load.
// An inotify instance on the folders of the two files tells the same with
// one call that asks whether any event is queued: the kernel queues it
// before the call that changed the folder returns, so a change made before
// a check is never missed. The asking goes through an epoll instance that
// holds the inotify one: the kernel marks it ready in the same step that
// queues the event, and a wait of no time on it is the cheapest call that
// tells (cheaper than asking the inotify instance for its queue's size,
// which passes through the security hooks of ioctl). Only what inotify
// reports reliably is watched:
// folders on a local file system, reached without symbolic links, holding a
// file that is not a link itself. Anything else leaves the watch disarmed
// and every check goes to the files.
#pragma once

#include <string>

namespace Velkaro::Registry {

class CHiveWatch {
public:
    CHiveWatch() noexcept = default;
    ~CHiveWatch();
    CHiveWatch(const CHiveWatch&) = delete;
    CHiveWatch& operator=(const CHiveWatch&) = delete;

    // Whether the watch is armed in this process and nothing has happened
    // in the watched folders since Arm(). One system call. Safe beside other
    // Quiet() calls, not beside Arm(). The caller checks that the hives
    // still live at machinePath() and userPath().
    bool Quiet() const noexcept;
    const std::string& machinePath() const noexcept { return m_machinePath; }
    const std::string& userPath() const noexcept { return m_userPath; }

    // Drops what was queued and watches the folders of the two paths anew
    // (for a folder that does not exist yet, its nearest existing ancestor,
    // so that its creation is an event). The caller looks at the files
    // after this, so that a change between the last event and the new
    // watches is seen by that look. Paths found unwatchable are tried again
    // after kRetrySeconds, or at once for other paths.
    void Arm(const std::string& machinePath, const std::string& userPath) noexcept;

    bool armed() const noexcept { return m_armed; }

    // Takes the queued events. True when the watch still covers the paths
    // as armed (only files changed: the caller looks at them again); false
    // when it must be armed anew (a watched folder went away, a missing
    // folder on the way may have appeared, the queue overflowed).
    bool Drain() noexcept;

private:
    void Disarm() noexcept;
    bool Watch(const std::string& path) noexcept;

    static constexpr long kRetrySeconds = 1;

    int m_fd = -1;     // the inotify instance
    int m_ready = -1;  // the epoll instance that holds m_fd
    long m_failedAt = 0;  // coarse monotonic seconds of the last failed Arm; 0: none
    bool m_ancestor = false;  // a folder on the way is watched for a missing one
    unsigned m_forkGeneration = 0;
    bool m_armed = false;
    std::string m_machinePath, m_userPath;
};

}  // namespace Velkaro::Registry
