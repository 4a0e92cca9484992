// The requestor PKI of the signed-request tests (tests/pki/make-requestor-pki.sh),
// made once per test process, and a default chain engine that trusts its
// root for as long as it lives.
#pragma once

#include "request_support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qvtest::request {

class RequestorPki {
public:
    RequestorPki();
    std::filesystem::path path(const std::string& file) const { return m_dir.path() / file; }
    std::vector<unsigned char> bytes(const std::string& file) const;
    CCertContextPtr cert(const std::string& name) const;

private:
    TempDir m_dir;
};

const RequestorPki& ReqPki();

// Trusts the requestor PKI's root, as PkiChainEngine does the shared one's.
class RequestorTrust {
public:
    RequestorTrust();
    ~RequestorTrust();
    RequestorTrust(const RequestorTrust&) = delete;
    RequestorTrust& operator=(const RequestorTrust&) = delete;

private:
    void* m_engine = nullptr;
};

// A memory store holding certificates of the PKI by name (by default the
// intermediate CA, which requests signed with -signer alone do not carry)
// and, with `crls`, the two CRLs (root's and inter's).
Velkaro::UniqueCertStore CrlStore(const std::vector<std::string>& certs = {"inter"}, bool crls = true);

}  // namespace qvtest::request
