// Telling cheaply that nothing has changed in a few places of the file
// system.
//
// Finding out by stat() costs a system call per place on every check. An
// inotify instance on the places concerned tells the same with one call
// that asks whether any event is queued: the kernel queues it before the
// call that changed the place returns, so a change made before a check is
// never missed. The asking goes through an epoll instance that holds the
// inotify one: the kernel marks it ready in the same step that queues the
// event, and a wait of no time on it is the cheapest call that tells
// (cheaper than asking the inotify instance for the size of its queue,
// which passes through the security hooks of ioctl). Only what inotify
// reports reliably is watched: places on a local file system, reached
// without symbolic links. Anything else leaves the watch disarmed, and
// every check goes to the files.
//
// A file is watched itself (written in place, its attributes changed, moved
// or removed) and its folder only for entries of its name appearing, being
// renamed over or going away: the other files of a busy folder (a log, a
// trace file) make no event. A folder is watched with its entries (added,
// removed, renamed or written). A place that does not exist yet is watched
// through its nearest existing ancestor, for the name on the way. A file
// reached through a link in a watched folder can change without an event;
// callers say where that matters.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Velkaro::Os {

class CPathWatch {
public:
    struct Target {
        std::string path;  // absolute; empty: nothing there that could change
        bool folder = false;
        bool operator==(const Target&) const = default;
    };

    CPathWatch() noexcept = default;
    ~CPathWatch();
    CPathWatch(const CPathWatch&) = delete;
    CPathWatch& operator=(const CPathWatch&) = delete;

    // Whether the watch is armed in this process and nothing has happened
    // in the watched folders since Arm(). One system call. Safe beside other
    // Quiet() calls, not beside Arm() or Drain(). The caller checks that the
    // places it cares about are still targets().
    bool Quiet() const noexcept;
    const std::vector<Target>& targets() const noexcept { return m_targets; }

    // Drops what was queued and watches the targets anew (for a place that
    // does not exist yet, its nearest existing ancestor, so that its
    // creation is an event). The caller looks at the places after this, so
    // that a change between the last event and the new watches is seen by
    // that look. The watch is made from the kArmAfter-th call for the same
    // targets that comes armDelayMs or more after the first one (a
    // short-lived process does not pay for it). Targets found unwatchable
    // are tried again after kRetrySeconds, or at once for other targets.
    void Arm(const std::vector<Target>& targets, long armDelayMs = kArmDelayMs) noexcept;

    bool armed() const noexcept { return m_armed; }

    // Takes the queued events, kDrainReads reads of them at most: what is
    // left stays queued, so that Quiet() stays false and the next Drain()
    // goes on. True when the watch still covers the targets as armed (the
    // caller looks at them again); false when it must be armed anew (a
    // watched file or folder went away or was replaced, a missing place on
    // the way may have appeared, the queue overflowed). Safe beside Quiet()
    // calls, not beside Arm() or another Drain().
    bool Drain() noexcept;

    // Process lifetime before which a watch is not worth its instance: its
    // release costs a wait for the kernel that a command-line run, over in
    // a fraction of this, would feel.
    static constexpr long kArmDelayMs = 1000;

private:
    friend class CPathWatchSet;
    // One inotify watch and what its events mean.
    struct Mark {
        int wd;
        std::string name;  // entries of this name only matter; empty: every entry (a folder target)
        bool file;         // the file target itself
    };
    void Disarm() noexcept;
    bool Watch(const Target& target) noexcept;
    bool Add(const std::string& path, std::uint32_t events, std::string name, bool file);

    static constexpr long kRetrySeconds = 1;
    static constexpr unsigned kArmAfter = 3;
    // Reads of 4 KiB (about a hundred events) one Drain() takes at most.
    static constexpr int kDrainReads = 4;

    int m_fd = -1;        // the inotify instance
    int m_ready = -1;     // the epoll instance that holds m_fd
    unsigned m_requests = 0;  // Arm requests for these targets while unarmed
    long m_firstRequestMs = 0;  // coarse monotonic milliseconds of the first of them
    long m_failedAt = 0;      // coarse monotonic seconds of the last failed Arm; 0: none
    std::vector<Mark> m_marks;
    unsigned m_forkGeneration = 0;
    bool m_armed = false;
    unsigned m_armings = 0;  // counts the instances made, so that a set can tell its members' are still the ones it holds
    std::vector<Target> m_targets;
};

// Several watches asked together: one system call tells that none of them
// saw anything (an epoll instance holding each one's inotify instance).
// Quiet() is false while a member is not armed, or was armed anew since
// Hold(); asking each member then tells which one saw the change.
class CPathWatchSet {
public:
    CPathWatchSet() noexcept = default;
    ~CPathWatchSet();
    CPathWatchSet(const CPathWatchSet&) = delete;
    CPathWatchSet& operator=(const CPathWatchSet&) = delete;

    // Takes the members as they are armed now; the members outlive the set
    // or the next Hold(). Not beside Quiet().
    void Hold(std::initializer_list<const CPathWatch*> members) noexcept;
    // Safe beside other Quiet() calls and the members' Quiet().
    bool Quiet() const noexcept;

private:
    struct Member {
        const CPathWatch* watch;
        unsigned armings;
    };
    void Close() noexcept;

    int m_ready = -1;
    unsigned m_forkGeneration = 0;
    std::vector<Member> m_members;
};

}  // namespace Velkaro::Os
