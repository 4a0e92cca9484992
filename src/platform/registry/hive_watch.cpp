#include "platform/registry/hive_watch.h"

#include "platform/registry/hive.h"

namespace Velkaro::Registry {

void CHiveWatch::Arm(const std::string& machinePath, const std::string& userPath) noexcept
{
    try {
        m_machinePath = machinePath;
        m_userPath = userPath;
        m_watch.Arm({{machinePath, false}, {userPath, false}}, HiveWatchArmDelayMs());
    } catch (...) {
        // Without memory for the paths: cleared, they match no hive, so the
        // caller goes to the files.
        m_machinePath.clear();
        m_userPath.clear();
    }
}

}  // namespace Velkaro::Registry
