// The PKI of the responder-policy and revocation tests
// (tests/pki/make-revocation-pki.sh), made once per test process with its
// CRL distribution points on a loopback server that serves its CRLs.
#pragma once

#include "crypt_helpers.h"
#include "loopback_http.h"

#include <filesystem>
#include <string>
#include <vector>

namespace crypttest {

class RevocationPki {
public:
    RevocationPki();

    // A context of NAME.der.
    UniqueCertContext Cert(const std::string& name) const;
    std::vector<unsigned char> Bytes(const std::string& file) const;
    std::filesystem::path Path(const std::string& file) const { return m_dir.path() / file; }
    bool hasMd5() const { return std::filesystem::exists(Path("md5.available")); }

    // The server behind BASEURL: /root.crl, /inter.crl, /revoked.crl,
    // /stale.crl, /future.crl, /forged.crl and /reasons.crl serve the files
    // of crl/; /garbage.crl
    // serves bytes that are no CRL; other paths answer 404 until a test
    // sets them.
    LoopbackHttp& http() const { return m_http; }

private:
    mutable LoopbackHttp m_http;
    DeadPort m_dead;
    qvtest::TempDir m_dir;
};

// The process's instance (made on first use).
RevocationPki& RevPki();

}  // namespace crypttest
