/*
 * Makes the test PKI by running a shell script, at most once successfully per process, and serves
 * its files by name. TestPki() keeps the temporary folder and the Pki in one static, so paths stay
 * valid until exit.
 */
#include "support/pki.h"

#include "support/test_support.h"

#include <memory>
#include <stdexcept>

namespace qvtest {

Pki::Pki(std::filesystem::path dir) : m_dir(std::move(dir))
{
    m_gost = has("gost.available");
    m_md5 = has("leaf-md5.der");
}

Pki::~Pki() = default;

bool Pki::has(const std::string& name) const
{
    // The error_code overload makes a failed lookup count as absent instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(m_dir / name, ec);
}

std::filesystem::path Pki::path(const std::string& name) const
{
    if (!has(name))
        throw std::runtime_error("the test PKI has no file " + name);
    return m_dir / name;
}

std::vector<unsigned char> Pki::bytes(const std::string& name) const { return ReadFile(path(name)); }

namespace {

// Owns the temporary folder for the life of the process; the folder goes
// when the static is destroyed at exit.
struct MadePki {
    TempDir dir;
    std::unique_ptr<Pki> pki;

    MadePki()
    {
        auto script = SourceDir() / "tests" / "pki" / "make-pki.sh";
        auto result = Run({"bash", script.string(), dir.path().string()}, 120);
        if (result.exitCode != 0)
            throw std::runtime_error("tests/pki/make-pki.sh failed (exit " + std::to_string(result.exitCode) +
                                     "): " + result.err + result.out);
        pki = std::make_unique<Pki>(dir.path());
    }
};

}  // namespace

const Pki& TestPki()
{
    // If the constructor throws, the static stays uninitialised and the next call runs the script
    // again.
    static MadePki made;
    return *made.pki;
}

}  // namespace qvtest
