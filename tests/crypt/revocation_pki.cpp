/*
 * Generates the test PKI in a temporary folder, publishes its CRLs on the loopback server and
 * hands out its files as bytes or certificate contexts.
 */
#include "revocation_pki.h"

#include <cstdlib>
#include <stdexcept>

namespace crypttest {

RevocationPki::RevocationPki()
{
    // The CRLs are fetched from loopback, never through a proxy the
    // environment may name.
    ::setenv("no_proxy", "127.0.0.1", 1);
    // Needs both servers' base URLs, and must run before the loop below reads the CRL files.
    qvtest::MakeRevocationPki(m_dir.path(), m_http.base(), m_dead.base());
    for (const char* name : {"root", "inter", "revoked", "stale", "future", "forged", "reasons"})
        m_http.Serve(std::string("/") + name + ".crl", {200, Bytes(std::string("crl/") + name + ".crl")});
    m_http.Serve("/garbage.crl", {200, {0x30, 0x03, 0x02, 0x01, 0x00}});
}

UniqueCertContext RevocationPki::Cert(const std::string& name) const
{
    auto c = FromDer(Bytes(name + ".der"));
    if (!c)
        throw std::runtime_error("cannot make a context of " + name);
    return c;
}

std::vector<unsigned char> RevocationPki::Bytes(const std::string& file) const { return qvtest::ReadFile(Path(file)); }

// The static is built once even when threads race here; if its constructor throws, the next call
// tries again.
RevocationPki& RevPki()
{
    static RevocationPki pki;
    return pki;
}

}  // namespace crypttest
