/*
 * Fills a temporary folder by running a shell script, then serves its files as raw bytes through
 * one instance shared by callers.
 */
#include "bench_pki.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qvbench {

TempFolder::TempFolder(const std::string& prefix)
{
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so m_path is set only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    m_path = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ignored);
}

BenchPki::BenchPki() : m_root("quorvex-bench-pki"), m_dir(m_root.path() / "pki")
{
    const std::string command = "bash '" + std::string(QUORVEX_SOURCE_DIR) + "/tests/pki/make-pki.sh' '" +
                                m_dir.string() + "' >/dev/null 2>&1";
    // A throw here still removes the folder, since m_root is already built.
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("tests/pki/make-pki.sh failed");
}

BenchPki::~BenchPki() = default;

std::vector<unsigned char> BenchPki::bytes(const std::string& name) const
{
    std::ifstream in(m_dir / name, std::ios::binary);
    if (!in)
        throw std::runtime_error("the test PKI has no " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const BenchPki& Pki()
{
    // If construction throws, the next call tries again.
    static const BenchPki pki;
    return pki;
}

}  // namespace qvbench
