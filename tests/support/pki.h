// The shared test PKI: made once per test process by tests/pki/make-pki.sh
// (the real openssl program) in a temporary folder that is removed at exit.
// The script's header lists every file; names are given without folder:
//
//     const auto& pki = qvtest::TestPki();
//     auto der = qvtest::ReadFile(pki.path("leaf-rsa.der"));
//     if (!pki.hasGost()) GTEST_SKIP() << "no GOST engine";
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qvtest {

class Pki {
public:
    explicit Pki(std::filesystem::path dir);
    ~Pki();
    Pki(const Pki&) = delete;
    Pki& operator=(const Pki&) = delete;

    // The folder holding every file.
    const std::filesystem::path& dir() const { return m_dir; }
    // The full path of one file; throws std::runtime_error naming the file
    // when the script did not make it (so a typo fails loudly).
    std::filesystem::path path(const std::string& name) const;
    // Whether the script made this file.
    bool has(const std::string& name) const;
    // The bytes of one file (same rule as path()).
    std::vector<unsigned char> bytes(const std::string& name) const;

    // Whether the GOST R 34.10-2001 CA and leaf are there (the gost engine is installed).
    bool hasGost() const { return m_gost; }
    // Whether the md5WithRSAEncryption leaf is there.
    bool hasMd5() const { return m_md5; }

private:
    std::filesystem::path m_dir;
    bool m_gost = false;
    bool m_md5 = false;
};

// The PKI of this process, made on first use (thread-safe). Throws
// std::runtime_error with the script's output when it cannot be made.
const Pki& TestPki();

}  // namespace qvtest
