// The test PKI of the repository (tests/pki/make-pki.sh, run with the real
// openssl program) made once per benchmark run in a temporary folder that
// is removed at exit. Files are named as the script's header lists them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qvbench {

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
    std::filesystem::path m_root;
    std::filesystem::path m_dir;
};

const BenchPki& Pki();

}  // namespace qvbench
