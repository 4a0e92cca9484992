// Reading a hive file and keeping the version last parsed.
#include "platform/registry/hive.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef QUORVEX_MACHINE_HIVE
#define QUORVEX_MACHINE_HIVE "/etc/quorvex/machine.reg"
#endif

namespace Velkaro::Registry {

namespace {

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

FILETIME ToFileTime(const struct timespec& ts)
{
    // 100-ns ticks between 1601-01-01 and 1970-01-01.
    constexpr long long kEpochDelta = 116444736000000000LL;
    const long long ticks = kEpochDelta + static_cast<long long>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
    const auto u = static_cast<unsigned long long>(ticks < 0 ? 0 : ticks);
    return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

std::shared_ptr<const Hive> EmptyHive()
{
    return std::make_shared<const Hive>();
}

std::shared_ptr<const Hive> UnreadableHive(LONG status, std::string error)
{
    auto hive = std::make_shared<Hive>();
    hive->present = true;
    hive->status = status;
    hive->error = std::move(error);
    return hive;
}

LONG StatusOfErrno(int err)
{
    return (err == EACCES || err == EPERM) ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
}

// The numbers of the versions parsed, shared by every hive file.
std::atomic<std::uint64_t> g_lastVersion{0};

}  // namespace

std::shared_ptr<const Hive> CHiveFile::Snapshot(const std::string& path, std::uint64_t* version)
{
    Identity now;
    if (!path.empty()) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            now.exists = true;
            now.device = st.st_dev;
            now.inode = st.st_ino;
            now.size = static_cast<unsigned long long>(st.st_size);
            now.mtimeSec = st.st_mtim.tv_sec;
            now.mtimeNsec = st.st_mtim.tv_nsec;
            now.ctimeSec = st.st_ctim.tv_sec;
            now.ctimeNsec = st.st_ctim.tv_nsec;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            // Present but not reachable: never mistaken for an absent file.
            now.exists = true;
            now.size = ~0ull;
        }
    }
    std::lock_guard lock(m_mutex);
    if (m_hive && m_path == path && m_identity == now && now.size != ~0ull) {
        if (version)
            *version = m_version;
        return m_hive;
    }
    Identity loaded = now;
    auto hive = Load(path, loaded);
    m_path = path;
    // Keep the identity of the file actually read, so that a change between
    // the stat above and the read is noticed at the next open.
    m_identity = loaded;
    m_hive = hive;
    m_version = g_lastVersion.fetch_add(1, std::memory_order_relaxed) + 1;
    if (version)
        *version = m_version;
    return hive;
}

std::shared_ptr<const Hive> CHiveFile::Load(const std::string& path, Identity& identity) const
{
    if (!identity.exists)
        return EmptyHive();
    // Without blocking: a FIFO or a device at the path is refused below,
    // it must not hold the process in open().
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            identity = Identity{};
            return EmptyHive();
        }
        return UnreadableHive(StatusOfErrno(err), path + ": " + std::strerror(err));
    }
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return UnreadableHive(ERROR_CANTREAD, path + ": " + std::strerror(errno));
    identity.exists = true;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = static_cast<unsigned long long>(st.st_size);
    identity.mtimeSec = st.st_mtim.tv_sec;
    identity.mtimeNsec = st.st_mtim.tv_nsec;
    identity.ctimeSec = st.st_ctim.tv_sec;
    identity.ctimeNsec = st.st_ctim.tv_nsec;
    if (!S_ISREG(st.st_mode))
        return UnreadableHive(ERROR_CANTREAD, path + ": not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > kRegMaxHiveFileBytes)
        return UnreadableHive(ERROR_REGISTRY_CORRUPT,
                              path + ": file larger than " + std::to_string(kRegMaxHiveFileBytes) + " bytes");

    // Read up to one byte past the bound, so that a file growing while it is
    // read is refused rather than cut short.
    std::vector<BYTE> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    while (true) {
        if (used == bytes.size()) {
            if (bytes.size() > kRegMaxHiveFileBytes)
                return UnreadableHive(ERROR_REGISTRY_CORRUPT,
                                      path + ": file larger than " + std::to_string(kRegMaxHiveFileBytes) + " bytes");
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, kRegMaxHiveFileBytes + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return UnreadableHive(ERROR_CANTREAD, path + ": " + std::strerror(errno));
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    auto hive = std::make_shared<Hive>();
    ParseHiveInto(bytes, m_kind, *hive);
    hive->lastWrite = ToFileTime(st.st_mtim);
    if (hive->status != ERROR_SUCCESS)
        hive->error = path + ": " + hive->error;
    return hive;
}

std::string MachineHivePath() { return QUORVEX_MACHINE_HIVE; }

bool IsMachineHivePath(std::string_view path) noexcept { return path == QUORVEX_MACHINE_HIVE; }

namespace {

// The two variables that place the user hive, as secure_getenv gives them:
// none in a set-user-id or file-capability program, where they are the
// caller's choice rather than the program's. One pass over the environment
// finds both (every policy load asks), taking the first of each name as
// getenv does.
struct UserHiveBase {
    const char* config = nullptr;  // XDG_CONFIG_HOME
    const char* home = nullptr;    // HOME
};

UserHiveBase FindUserHiveBase() noexcept
{
    static const bool secure = ::getauxval(AT_SECURE) != 0;
    UserHiveBase found;
    if (secure || environ == nullptr)
        return found;
    constexpr std::string_view kConfig = "XDG_CONFIG_HOME=", kHome = "HOME=";
    static_assert(('H' | 0x10) == 'X');
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* e = *entry;
        // One test passes over the entries that begin with neither letter.
        if ((e[0] | 0x10) != 'X')
            continue;
        if (e[0] == 'X') {
            if (!found.config && std::strncmp(e, kConfig.data(), kConfig.size()) == 0) {
                found.config = e + kConfig.size();
                // The configuration folder, when usable, decides alone.
                if (found.config[0] == '/')
                    break;
            }
        } else if (!found.home && std::strncmp(e, kHome.data(), kHome.size()) == 0) {
            found.home = e + kHome.size();
        }
    }
    return found;
}

}  // namespace

std::string UserHivePath()
{
    // XDG says relative values are to be ignored.
    const UserHiveBase base = FindUserHiveBase();
    if (base.config && base.config[0] == '/')
        return std::string(base.config) + "/quorvex/user.reg";
    if (base.home && base.home[0] == '/')
        return std::string(base.home) + "/.config/quorvex/user.reg";
    return {};
}

bool IsUserHivePath(std::string_view path) noexcept
{
    // The same choice as UserHivePath, compared in place.
    const auto is = [path](const char* base, std::string_view rest) {
        const std::string_view head(base);
        return path.size() == head.size() + rest.size() && path.starts_with(head) && path.ends_with(rest);
    };
    const UserHiveBase base = FindUserHiveBase();
    if (base.config && base.config[0] == '/')
        return is(base.config, "/quorvex/user.reg");
    if (base.home && base.home[0] == '/')
        return is(base.home, "/.config/quorvex/user.reg");
    return path.empty();
}

}  // namespace Velkaro::Registry
