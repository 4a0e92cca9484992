#include "platform/os/path_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace Velkaro::Os {

namespace {

// A forked child shares its parent's inotify instance: whichever process
// drains an event first takes it from the other. The child therefore makes
// its own at its first check.
std::atomic<unsigned> g_forkGeneration{0};

void AfterForkInChild() noexcept
{
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

unsigned ForkGeneration() noexcept
{
    static const bool registered = ::pthread_atfork(nullptr, nullptr, AfterForkInChild) == 0;
    (void)registered;
    return g_forkGeneration.load(std::memory_order_relaxed);
}

// File systems whose changes all pass through this kernel, so that inotify
// sees every one. Network file systems (a home folder on NFS) and overlays
// whose lower layers can change underneath are left to stat().
bool LocalFileSystem(const char* dir) noexcept
{
    struct statfs fs {};
    if (::statfs(dir, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // f2fs
        return true;
    default: return false;
    }
}

std::string Parent(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Whether `dir` names itself: absolute, no "." or ".." parts, no doubled
// slashes and no symbolic link on the way. A link could be pointed elsewhere
// without any event in the folder watched.
bool Canonical(const std::string& dir)
{
    struct Free {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    const std::unique_ptr<char, Free> real(::realpath(dir.c_str(), nullptr));
    return real && dir == real.get();
}

constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                  IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

CPathWatch::~CPathWatch()
{
    Disarm();
}

void CPathWatch::Disarm() noexcept
{
    // A descriptor inherited over fork is this process's own copy: closing
    // it leaves the parent's instance alone.
    if (m_ready >= 0)
        ::close(m_ready);
    if (m_fd >= 0)
        ::close(m_fd);
    m_ready = -1;
    m_fd = -1;
    m_armed = false;
}

bool CPathWatch::Quiet() const noexcept
{
    if (!m_armed || m_forkGeneration != ForkGeneration())
        return false;
    // Level-triggered: the instance stays ready while any event is queued,
    // whichever thread asked before. An error counts as a change.
    struct epoll_event event {};
    return ::epoll_wait(m_ready, &event, 1, 0) == 0;
}

bool CPathWatch::Drain() noexcept
{
    if (!m_armed || m_forkGeneration != ForkGeneration())
        return false;
    alignas(struct inotify_event) char buffer[4096];
    bool keep = true;
    while (true) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0)
            return keep && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (n == 0)
            return false;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            constexpr std::uint32_t kGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW | IN_UNMOUNT;
            if (event->mask & kGone)
                keep = false;
            // Under a folder watched for a missing one, a new folder may be
            // the one missing.
            if (m_ancestor && (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)))
                keep = false;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
}

bool CPathWatch::Watch(const Target& target) noexcept
{
    try {
        const std::string& path = target.path;
        if (path.empty())
            return true;  // nothing there that could change
        struct stat st {};
        bool exists = false;
        if (::lstat(path.c_str(), &st) == 0) {
            // A link could be pointed elsewhere without any event in the
            // folder watched.
            if (S_ISLNK(st.st_mode) || (target.folder && !S_ISDIR(st.st_mode)))
                return false;
            exists = true;
        } else if (errno != ENOENT) {
            return false;
        }
        // The folder that holds what changes: the folder itself, or a
        // file's folder; while it is missing, the nearest existing one on
        // the way.
        const std::string home = target.folder ? path : Parent(path);
        std::string dir = target.folder && exists ? path : Parent(path);
        while (true) {
            if (dir.empty() || dir.front() != '/')
                return false;
            if (::stat(dir.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode))
                    return false;
                break;
            }
            if (errno != ENOENT || dir == "/")
                return false;
            dir = Parent(dir);
        }
        if (!Canonical(dir) || !LocalFileSystem(dir.c_str()))
            return false;
        if (dir != home)
            m_ancestor = true;
        return ::inotify_add_watch(m_fd, dir.c_str(), kEvents) >= 0;
    } catch (...) {
        return false;
    }
}

void CPathWatch::Arm(const std::vector<Target>& targets) noexcept
{
    // Targets that could not be watched are tried again now and then only:
    // until then every check goes to the files, which is right, just slower.
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (!m_armed && m_fd < 0) {
        if (m_forkGeneration != ForkGeneration() || targets != m_targets) {
            try {
                m_targets = targets;
            } catch (...) {
                m_targets.clear();
                return;
            }
            m_forkGeneration = ForkGeneration();
            m_requests = 0;
            m_failedAt = 0;
        }
        // A process that looks only a few times (a command-line run) is
        // better served by the files: closing an inotify instance, at exit
        // too, makes the process wait milliseconds for the kernel to let go
        // of its marks. So the instance is made from the kArmAfter-th
        // request for the same places on.
        if (m_requests < kArmAfter) {
            ++m_requests;
            return;
        }
        if (m_failedAt != 0 && now.tv_sec - m_failedAt < kRetrySeconds)
            return;
    }
    // A fresh instance drops every queued event and every old watch at once.
    Disarm();
    m_ancestor = false;
    m_forkGeneration = ForkGeneration();
    try {
        m_targets = targets;
    } catch (...) {
        m_targets.clear();
        return;
    }
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_ready = m_fd < 0 ? -1 : ::epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ready {};
    ready.events = EPOLLIN;
    if (m_ready < 0 || ::epoll_ctl(m_ready, EPOLL_CTL_ADD, m_fd, &ready) != 0) {
        Disarm();
        m_failedAt = now.tv_sec == 0 ? 1 : now.tv_sec;
        return;
    }
    for (const Target& t : m_targets)
        if (!Watch(t)) {
            Disarm();
            m_failedAt = now.tv_sec == 0 ? 1 : now.tv_sec;
            return;
        }
    ++m_armings;
    m_armed = true;
}

CPathWatchSet::~CPathWatchSet()
{
    Close();
}

void CPathWatchSet::Close() noexcept
{
    if (m_ready >= 0)
        ::close(m_ready);
    m_ready = -1;
    m_members.clear();
}

void CPathWatchSet::Hold(std::initializer_list<const CPathWatch*> members) noexcept
{
    Close();
    for (const CPathWatch* w : members)
        if (!w->m_armed || w->m_forkGeneration != ForkGeneration())
            return;
    m_ready = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_ready < 0)
        return;
    try {
        for (const CPathWatch* w : members) {
            struct epoll_event ready {};
            ready.events = EPOLLIN;
            if (::epoll_ctl(m_ready, EPOLL_CTL_ADD, w->m_fd, &ready) != 0) {
                Close();
                return;
            }
            m_members.push_back({w, w->m_armings});
        }
    } catch (...) {
        Close();
        return;
    }
    m_forkGeneration = ForkGeneration();
}

bool CPathWatchSet::Quiet() const noexcept
{
    if (m_ready < 0 || m_forkGeneration != ForkGeneration())
        return false;
    // A member armed anew has another inotify instance than the one held
    // here (the old one, closed, left the set by itself).
    for (const Member& m : m_members)
        if (!m.watch->m_armed || m.watch->m_armings != m.armings)
            return false;
    struct epoll_event event {};
    return ::epoll_wait(m_ready, &event, 1, 0) == 0;
}

}  // namespace Velkaro::Os
