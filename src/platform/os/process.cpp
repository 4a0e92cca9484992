#include "platform/os/process.h"

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

namespace Velkaro {

namespace {

constexpr std::size_t kMaxModuleName = 260;

struct ModuleName {
    char text[kMaxModuleName] = {};

    ModuleName() noexcept
    {
        // Any function of the library will do: dladdr names the object that
        // holds it.
        Dl_info info{};
        const char* path = nullptr;
        if (::dladdr(reinterpret_cast<const void*>(&ModuleFileName), &info) != 0)
            path = info.dli_fname;
        char self[4096];
        if (path == nullptr || *path == '\0') {
            // The main program has no name in the loader's list on some
            // systems; the kernel knows it.
            const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
            if (n <= 0)
                return;
            self[n] = '\0';
            path = self;
        }
        const char* slash = std::strrchr(path, '/');
        const char* base = slash ? slash + 1 : path;
        const std::size_t n = ::strnlen(base, sizeof text - 1);
        std::memcpy(text, base, n);
        text[n] = '\0';
    }
};

}  // namespace

const char* ModuleFileName() noexcept
{
    static const ModuleName name;
    return name.text;
}

DWORD GetCurrentThreadId() noexcept
{
    // gettid is a system call; a thread keeps its identifier for its life.
    thread_local const DWORD id = static_cast<DWORD>(::gettid());
    return id;
}

}  // namespace Velkaro
