// For the fuzz targets that build chains and look in stores: a home of
// their own with empty user stores and no trust anchors, so that no input's
// outcome depends on the machine's certificates and no chain gets as far as
// a revocation fetch. Called from LLVMFuzzerInitialize.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace qvfuzz {

inline void UseIsolatedHome(const char* name)
{
    std::string pattern = std::string("/tmp/quorvex-fuzz-") + name + "-XXXXXX";
    const char* dir = ::mkdtemp(pattern.data());
    if (!dir)
        std::abort();
    const std::string base = dir;
    ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (base + "/anchors").c_str(), 1);
    ::setenv("SSL_CERT_FILE", (base + "/anchors/none.pem").c_str(), 1);
}

}  // namespace qvfuzz
