#include "platform/os/debug_output.h"

#include "base/utf.h"

#include <quorvex/base/error.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>

namespace Velkaro {

namespace {

// A file sink keeps its descriptor for the life of the process once it is
// replaced: a writer on another thread may still hold the old number, and
// writing to a descriptor that was closed and reused would put trace text
// into an unrelated file. Replacing the sink happens when settings are read,
// which is rare.
std::atomic<int> g_fd{STDERR_FILENO};
std::atomic<DebugOutputKind> g_kind{DebugOutputKind::StandardError};
std::atomic<bool> g_syslogOpened{false};

void WriteAll(int fd, const char* data, std::size_t size) noexcept
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void OutputDebugLine(std::string_view utf8) noexcept
{
    const int savedErrno = errno;
    if (g_kind.load(std::memory_order_acquire) == DebugOutputKind::Syslog) {
        if (!utf8.empty() && utf8.back() == '\n')
            utf8.remove_suffix(1);
        ::syslog(LOG_DEBUG, "%.*s", static_cast<int>(utf8.size()), utf8.data());
        errno = savedErrno;
        return;
    }
    const int fd = g_fd.load(std::memory_order_acquire);
    // One write(2) per line keeps lines of concurrent writers whole (the
    // file sink is opened with O_APPEND); the line feed is added in a stack
    // copy rather than by a second call.
    if (!utf8.empty() && utf8.back() == '\n') {
        WriteAll(fd, utf8.data(), utf8.size());
    } else {
        char line[4352];
        std::size_t n = utf8.size() < sizeof line - 1 ? utf8.size() : sizeof line - 1;
        std::memcpy(line, utf8.data(), n);
        line[n++] = '\n';
        WriteAll(fd, line, n);
        if (utf8.size() > sizeof line - 1)
            OutputDebugLine(utf8.substr(sizeof line - 1));
    }
    errno = savedErrno;
}

void OutputDebugStringA(const char* text) noexcept
{
    if (text != nullptr)
        OutputDebugLine(text);
}

void OutputDebugStringW(const wchar_t* text) noexcept
{
    if (text == nullptr)
        return;
    constexpr std::size_t kPiece = 1023;
    std::wstring_view rest(text, std::wcslen(text));
    char utf8[kPiece * 4];
    do {
        const auto piece = rest.substr(0, kPiece);
        OutputDebugLine({utf8, EncodeUtf8(piece, utf8, sizeof utf8)});
        rest.remove_prefix(piece.size());
    } while (!rest.empty());
}

bool SetDebugOutput(DebugOutputKind kind, const char* path) noexcept
{
    switch (kind) {
    case DebugOutputKind::StandardError:
        g_fd.store(STDERR_FILENO, std::memory_order_release);
        break;
    case DebugOutputKind::File: {
        if (path == nullptr || *path == '\0') {
            SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            return false;
        }
        // Trace lines may hold what a request carried, and the process may
        // have more rights than the one who named the file: a link planted
        // in a shared folder, or a file another user made there, must not
        // receive them. A FIFO must not block the process either.
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) {
            SetLastError(static_cast<DWORD>(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED));
            return false;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0) {
            ::close(fd);
            SetLastError(static_cast<DWORD>(ERROR_ACCESS_DENIED));
            return false;
        }
        ::fcntl(fd, F_SETFL, O_APPEND);
        g_fd.store(fd, std::memory_order_release);
        break;
    }
    case DebugOutputKind::Syslog:
        if (!g_syslogOpened.exchange(true))
            ::openlog("quorvex", LOG_PID | LOG_NDELAY, LOG_USER);
        break;
    }
    g_kind.store(kind, std::memory_order_release);
    return true;
}

DebugOutputKind GetDebugOutputKind() noexcept { return g_kind.load(std::memory_order_acquire); }

}  // namespace Velkaro
