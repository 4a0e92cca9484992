// Where the hives of the library live: the machine hive at its build-time
// path, the user hive under the user's configuration folder. Nothing here
// can be moved at run time, so an unprivileged caller cannot point a
// program at another machine policy.
#include "platform/registry/hive.h"

#include "platform/os/path_watch.h"

namespace Velkaro::Registry {

std::string HiveLocation(HiveKind kind) { return kind == HiveKind::Machine ? MachineHivePath() : UserHivePath(); }

bool HiveLocationIs(HiveKind kind, std::string_view path) noexcept
{
    return kind == HiveKind::Machine ? IsMachineHivePath(path) : IsUserHivePath(path);
}

long HiveWatchArmDelayMs() noexcept { return Os::CPathWatch::kArmDelayMs; }

}  // namespace Velkaro::Registry
