// Certificate stores a run of the tool reads from the command line: the
// --store files and folders, and the --trust anchors that every chain the
// library builds during the run sees.
#pragma once

#include <quorvex/platform/crypt.h>
#include <quorvex/platform/owners.h>

#include <string>
#include <vector>

namespace quorvex::cli {

// A read-only store of the certificates (and CRLs) of a file or folder.
Velkaro::UniqueCertStore OpenFileStore(const std::string& path);

// The --trust anchors of this run, seen by every chain the library builds.
class TrustForRun {
public:
    explicit TrustForRun(const std::vector<std::string>& paths);
    ~TrustForRun();
    TrustForRun(const TrustForRun&) = delete;
    TrustForRun& operator=(const TrustForRun&) = delete;

private:
    std::vector<Velkaro::UniqueCertStore> m_stores;
    Velkaro::UniqueChainEngine m_engine;
};

}  // namespace quorvex::cli
