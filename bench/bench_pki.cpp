#include "bench_pki.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qvbench {

BenchPki::BenchPki()
{
    char pattern[] = "/tmp/quorvex-bench-pki-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    m_root = pattern;
    m_dir = m_root / "pki";
    const std::string command = "bash '" + std::string(QUORVEX_SOURCE_DIR) + "/tests/pki/make-pki.sh' '" +
                                m_dir.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::filesystem::remove_all(m_root);
        throw std::runtime_error("tests/pki/make-pki.sh failed");
    }
}

BenchPki::~BenchPki() { std::filesystem::remove_all(m_root); }

std::vector<unsigned char> BenchPki::bytes(const std::string& name) const
{
    std::ifstream in(m_dir / name, std::ios::binary);
    if (!in)
        throw std::runtime_error("the test PKI has no " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const BenchPki& Pki()
{
    static const BenchPki pki;
    return pki;
}

}  // namespace qvbench
