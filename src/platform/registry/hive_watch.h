// Telling cheaply that neither hive file can have changed: a watch on the
// two files and on their folders for the files' names (Os::CPathWatch), so
// that a policy load costs one system call while nothing changed. A hive
// that is a link itself, or lives where inotify cannot see every change,
// leaves the watch disarmed and every check goes to the files.
#pragma once

#include "platform/os/path_watch.h"

#include <string>

namespace Velkaro::Registry {

class CHiveWatch {
public:
    // See Os::CPathWatch; the caller checks that the hives still live at
    // machinePath() and userPath().
    bool Quiet() const noexcept { return m_watch.Quiet(); }
    const std::string& machinePath() const noexcept { return m_machinePath; }
    const std::string& userPath() const noexcept { return m_userPath; }
    void Arm(const std::string& machinePath, const std::string& userPath) noexcept;
    bool armed() const noexcept { return m_watch.armed(); }
    bool Drain() noexcept { return m_watch.Drain(); }

private:
    Os::CPathWatch m_watch;
    std::string m_machinePath, m_userPath;
};

}  // namespace Velkaro::Registry
