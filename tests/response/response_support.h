// Fixtures of the response tests: the revocation PKI with its CRLs served
// by a loopback HTTP server, the corpus of a real `openssl ocsp`
// responder, policy hives, and a chain engine that trusts the PKI's root.
#pragma once

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>

#include "platform/crypt/owners.h"
#include "request/OCSPRequest_Impl.h"
#include "response/OCSPResponse_Impl.h"
#include "support/http_servers.h"
#include "support/response_builder.h"
#include "support/revocation_pki.h"
#include "support/test_support.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qvtest::response {

using Velkaro::PKI::OCSP::Client::CRequest;
using Velkaro::PKI::OCSP::Client::CResponse;
using Velkaro::Crypt::UniqueCertContext;
using Velkaro::Crypt::UniqueCertStore;

// The PKI of tests/pki/make-revocation-pki.sh with the corpus of
// tests/pki/make-ocsp-corpus.sh, made once per process (thread-safe); its
// CRLs are served on loopback for as long as the process runs.
class Corpus {
public:
    static const Corpus& Get();

    const std::filesystem::path& dir() const { return m_dir; }
    std::filesystem::path path(const std::string& name) const { return m_dir / name; }
    // ocsp/resp-NAME.der, ocsp/req-NAME.der
    Bytes Response(const std::string& name) const;
    Bytes Request(const std::string& name) const;
    UniqueCertContext Cert(const std::string& name) const;  // NAME.der
    // A memory store holding the named certificates.
    UniqueCertStore Store(std::initializer_list<std::string> names) const;
    // The CA certificates below the root.
    UniqueCertStore CaStore() const { return Store({"inter-ca", "other-ca", "revoked-ca"}); }

    Corpus();
    ~Corpus();

private:
    std::filesystem::path m_dir;
    std::unique_ptr<qvtest::LoopbackHttpServer> m_server;  // serves crl/
    qvtest::DeadPort m_dead;  // the offline distribution points' port
};

// A response object holding `der` (imported without a request).
void ImportInto(CResponse& response, const Bytes& der, const CRequest* request = nullptr);

// A request for the named certificates of inter-ca, in that order (SHA-1
// CertIDs, as openssl makes them), without nonce unless `nonce`.
std::unique_ptr<CRequest> RequestFor(std::initializer_list<std::string> certs, bool nonce = false);

// openssl's responder answering `request` (its exported DER) for the
// certificates of inter-ca, signed by `signer` (NAME, key ee.key).
Bytes OpenSslAnswer(CRequest& request, const std::string& signer, const std::vector<std::string>& options = {});

// The response's implementation object.
Velkaro::PKI::OCSP::Client::CResponse::Impl& ImplOf(CResponse& response);

// Installs, while it lives, a default chain engine that trusts the
// corpus's root and finds its CAs; also empties the user's system stores.
class TrustCorpusRoot {
public:
    TrustCorpusRoot();
    ~TrustCorpusRoot();
    TrustCorpusRoot(const TrustCorpusRoot&) = delete;
    TrustCorpusRoot& operator=(const TrustCorpusRoot&) = delete;

private:
    void* m_engine = nullptr;
};

// Points the policy hives at files of a temporary folder while it lives.
class PolicyHives {
public:
    PolicyHives();
    ~PolicyHives();
    // .reg value lines of the machine's policy key; "[sub]" starts a subkey.
    void SetMachine(const std::vector<std::string>& lines);

private:
    TempDir m_dir;
    std::filesystem::path m_machine, m_user;
};

// The SHA-1 thumbprint of a certificate as upper-case hexadecimal.
std::string Thumbprint(const Velkaro::CERT_CONTEXT* cert);

}  // namespace qvtest::response

namespace qvtest::response {

// A response signed by the corpus root for certificates it issued (NAMEs,
// issuer root-ca): the responder is the CA itself, its chain one element
// long, so no revocation check is involved.
ResponseSpec RootSigned(std::initializer_list<std::string> certs);
// A response of the delegated responder for certificates of inter-ca.
ResponseSpec DelegatedSigned(std::initializer_list<std::string> certs);
// A request for certificates issued by root-ca.
std::unique_ptr<CRequest> RootRequestFor(std::initializer_list<std::string> certs);

}  // namespace qvtest::response
