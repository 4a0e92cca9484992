// Where the hives live in the test programs: the normal locations unless a
// test has moved them. Compiled only into the archive the tests link, never
// into the library or the tool.
#include "platform/registry/hive.h"
#include "platform/registry/registry.h"

#include <atomic>
#include <mutex>
#include <string>

namespace Velkaro {

namespace {

std::mutex g_overrideMutex;
std::string g_machineOverride;
std::string g_userOverride;
std::atomic<bool> g_overridden{false};  // either hive moved

}  // namespace

void RegSetHiveFilesForTesting(const std::string& machinePath, const std::string& userPath)
{
    std::lock_guard lock(g_overrideMutex);
    g_machineOverride = machinePath;
    g_userOverride = userPath;
    g_overridden.store(!machinePath.empty() || !userPath.empty(), std::memory_order_release);
}

namespace Registry {

std::string HiveLocation(HiveKind kind)
{
    {
        std::lock_guard lock(g_overrideMutex);
        const std::string& over = kind == HiveKind::Machine ? g_machineOverride : g_userOverride;
        if (!over.empty())
            return over;
    }
    return kind == HiveKind::Machine ? MachineHivePath() : UserHivePath();
}

bool HiveLocationIs(HiveKind kind, std::string_view path) noexcept
{
    if (g_overridden.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_overrideMutex);
        const std::string& over = kind == HiveKind::Machine ? g_machineOverride : g_userOverride;
        if (!over.empty())
            return over == path;
    }
    return kind == HiveKind::Machine ? IsMachineHivePath(path) : IsUserHivePath(path);
}

long HiveWatchArmDelayMs() noexcept { return 0; }

}  // namespace Registry

}  // namespace Velkaro
