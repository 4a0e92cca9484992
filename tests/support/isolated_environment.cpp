/*
 * Redirects the XDG folders, the registry hive files and, for Anchors::Empty, the certificate
 * folder OpenSSL looks in, into one temporary folder held from SetUp to TearDown.
 */
#include "support/isolated_environment.h"

#include "platform/registry/registry.h"

#include <cstdlib>

namespace qvtest {

void IsolatedEnvironment::SetUp()
{
    m_dir = std::make_unique<TempDir>();
    setenv("XDG_DATA_HOME", (m_dir->path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_dir->path() / "config").c_str(), 1);
    if (m_anchors == Anchors::Empty) {
        std::filesystem::create_directories(m_dir->path() / "anchors");
        setenv("SSL_CERT_DIR", (m_dir->path() / "anchors").c_str(), 1);
    }
    // Neither .reg file is created here, so both paths name missing files.
    Velkaro::RegSetHiveFilesForTesting((m_dir->path() / "absent-machine.reg").string(),
                                       (m_dir->path() / "absent-user.reg").string());
}

void IsolatedEnvironment::TearDown()
{
    Velkaro::RegSetHiveFilesForTesting("", "");
    m_dir.reset();
}

}  // namespace qvtest
