// The test PKI of the repository (tests/pki/make-pki.sh, run with the real
// openssl program) made once per benchmark run in a temporary folder that
// is removed at exit. Files are named as the script's header lists them.
// The temporary folders of the benchmarks come from here too.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qvbench {

// A new folder under /tmp named PREFIX-XXXXXX, removed with all it holds
// when the object goes.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class BenchPki {
public:
    BenchPki();
    ~BenchPki();
    BenchPki(const BenchPki&) = delete;
    BenchPki& operator=(const BenchPki&) = delete;

    // The bytes of one file ("leaf-rsa.der"); throws when it is missing.
    std::vector<unsigned char> bytes(const std::string& name) const;
    const std::filesystem::path& dir() const { return m_dir; }

private:
    TempFolder m_root;
    std::filesystem::path m_dir;
};

const BenchPki& Pki();

}  // namespace qvbench
