// The revocation PKI of tests/pki/make-revocation-pki.sh, which the crypt
// and the response tests both use: made here once, whatever serves its CRLs.
#pragma once

#include <filesystem>
#include <string>

namespace qvtest {

// A loopback port that refuses connections for as long as the object
// lives: it is bound (so nobody else takes it) but never listens. The
// PKI's offline distribution points name it.
class DeadPort {
public:
    DeadPort();
    ~DeadPort();
    DeadPort(const DeadPort&) = delete;
    DeadPort& operator=(const DeadPort&) = delete;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Makes the PKI into `dir` (its CRLs into `dir`/crl/), with the distribution
// points at `baseUrl` and the offline ones at `deadUrl`; the URLs are in the
// certificates, so the PKI is made per run. Throws when the script fails.
void MakeRevocationPki(const std::filesystem::path& dir, const std::string& baseUrl, const std::string& deadUrl);

}  // namespace qvtest
