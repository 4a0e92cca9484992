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

// What a file target is watched for: writes in place (an editor that
// truncates and writes, or maps the file), its attributes and links, its
// going away.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_DONT_FOLLOW | IN_MASK_ADD;
// What the folder of a file target, and the ancestor of a missing place, is
// watched for: entries that appear (an editor's new file renamed over the
// old one) or go away, and the folder itself going. Writes to the other
// files of the folder make no event.
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                                       IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
// A folder target's entries matter whatever is done to them.
constexpr std::uint32_t kFolderEvents = kEntryEvents | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;

long NowMs(const struct timespec& now) noexcept { return now.tv_sec * 1000L + now.tv_nsec / 1000000L; }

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
    m_marks.clear();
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
    // A few reads, not until the queue is empty: events that keep coming
    // would hold the caller for as long as they come. What is left stays
    // queued, and the caller looks at the places meanwhile.
    for (int reads = 0; reads < kDrainReads; ++reads) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0)
            return false;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW)
                return false;
            constexpr std::uint32_t kGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
            for (const Mark& mark : m_marks) {
                if (mark.wd != event->wd)
                    continue;
                if (event->mask & kGone)
                    return false;
                // An entry of the name watched for appeared, was replaced or
                // went away: the file watched (or the place missing) is
                // another one now.
                if (!mark.file && !mark.name.empty() && event->len > 0 && mark.name == event->name)
                    return false;
            }
            // Anything else is a write to a file target or an entry of a
            // folder target (looked at again by the caller), or the event
            // of a watch no longer held.
        }
    }
    return true;
}

bool CPathWatch::Add(const std::string& path, std::uint32_t events, std::string name, bool file)
{
    const int wd = ::inotify_add_watch(m_fd, path.c_str(), events);
    if (wd < 0)
        return false;
    m_marks.push_back({wd, std::move(name), file});
    return true;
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
        // file's folder; while the place is missing, the nearest existing
        // one on the way, watched for the name that leads there.
        std::string dir = target.folder && exists ? path : Parent(path);
        std::string next = path.substr(path.find_last_of('/') + 1);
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
            next = dir.substr(dir.find_last_of('/') + 1);
            dir = Parent(dir);
        }
        if (!Canonical(dir) || !LocalFileSystem(dir.c_str()))
            return false;
        if (!exists)
            return Add(dir, kEntryEvents, next, false);
        if (target.folder)
            return Add(dir, kFolderEvents, {}, false);
        // The folder first: a file put in place between the two is an
        // event of the folder.
        return Add(dir, kEntryEvents, next, false) && Add(path, kFileEvents, {}, true);
    } catch (...) {
        return false;
    }
}

void CPathWatch::Arm(const std::vector<Target>& targets, long armDelayMs) noexcept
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
        // A process that looks only a few times, or only for a moment (a
        // command-line run), is better served by the files: closing an
        // inotify instance, at exit too, makes the process wait
        // milliseconds for the kernel to let go of its marks. So the
        // instance is made from the kArmAfter-th request for the same
        // places on, and not before armDelayMs have passed since the first.
        if (m_requests == 0)
            m_firstRequestMs = NowMs(now);
        if (m_requests < kArmAfter || NowMs(now) - m_firstRequestMs < armDelayMs) {
            if (m_requests < kArmAfter)
                ++m_requests;
            return;
        }
        if (m_failedAt != 0 && now.tv_sec - m_failedAt < kRetrySeconds)
            return;
    }
    try {
        m_targets = targets;
    } catch (...) {
        Disarm();
        m_targets.clear();
        return;
    }
    if (m_fd >= 0 && m_forkGeneration == ForkGeneration()) {
        // Armed anew in the same instance: closing it would wait for the
        // kernel. The old watches go, and what they queued with them, as
        // far as a few reads take it; what is left belongs to no watch held
        // and counts for nothing.
        for (const Mark& mark : m_marks)
            ::inotify_rm_watch(m_fd, mark.wd);
        m_marks.clear();
        alignas(struct inotify_event) char buffer[4096];
        for (int reads = 0; reads < kDrainReads && ::read(m_fd, buffer, sizeof buffer) > 0; ++reads) {
        }
        m_armed = false;
    } else {
        Disarm();
        m_forkGeneration = ForkGeneration();
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        m_ready = m_fd < 0 ? -1 : ::epoll_create1(EPOLL_CLOEXEC);
        struct epoll_event ready {};
        ready.events = EPOLLIN;
        if (m_ready < 0 || ::epoll_ctl(m_ready, EPOLL_CTL_ADD, m_fd, &ready) != 0) {
            Disarm();
            m_failedAt = now.tv_sec == 0 ? 1 : now.tv_sec;
            return;
        }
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
