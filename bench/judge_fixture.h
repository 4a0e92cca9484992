// The judgement the response benchmarks time, in one place for the
// benchmark binary and for the helper that judges once in a process of its
// own: the test PKI's leaf asked about, its intermediate CA in the caller's
// store with the root's empty CRL (so the intermediate's revocation is
// checked without a network), and the root as the chain engine's
// additional root.
#pragma once

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/CVerifyingResponseHandler.h>
#include <quorvex/platform/crypt.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Velkaro::PKI::OCSP::Client {
class CResponsePolicy;
}

namespace qvbench {

using Velkaro::BYTE;
using Velkaro::HCERTCHAINENGINE;
using Velkaro::HCERTSTORE;
using Velkaro::PCCERT_CONTEXT;

std::vector<BYTE> ReadBytes(const std::filesystem::path& file);
PCCERT_CONTEXT Context(const std::vector<BYTE>& der);
// The uppercase hexadecimal SHA-1 of a certificate, as policy lists name it.
std::u16string Thumbprint(PCCERT_CONTEXT cert);

// An empty CRL of the root, made once with `openssl ca -gencrl` in the test
// PKI's folder and read from there afterwards, so that a process given the
// folder runs no openssl of its own.
std::vector<BYTE> EmptyRootCrl(const std::filesystem::path& pki);

// One responder and its answer.
struct Answer {
    std::vector<BYTE> responder, response;
    PCCERT_CONTEXT responderContext;

    Answer(const std::filesystem::path& pki, const char* responderName, const char* responseName);
};

struct Fixtures {
    std::vector<BYTE> root, ca, leaf, rootCrl;
    PCCERT_CONTEXT rootContext, caContext, leafContext;
    // The RSA-2048 responder (argument 0 of the benchmarks) and the EC one.
    Answer answers[2];
    HCERTCHAINENGINE engine = nullptr;
    // The intermediate CA and the root's CRL, for the handler.
    HCERTSTORE extra;

    // Installs a chain engine that trusts the root as the default engine.
    explicit Fixtures(const std::filesystem::path& pki);
};

// Writes what the signature checks of the RSA answer's judgement take, and
// the root's CRL (see bench/first/first_judgement.cpp), read by us, so that
// a process reading the file has made no OpenSSL call for it.
void WriteChecksFile(const Fixtures& d, const std::filesystem::path& file);

// The verifying handler of a request for the test PKI's leaf, as an
// application holds it, judging each answer in a new response object.
class Judge {
public:
    explicit Judge(const Fixtures& d);

    // Imports and judges one answer: the handler's verdict. `nocheck`: a
    // responder thumbprint the response's policy exempts from its own
    // revocation check.
    int operator()(const std::vector<BYTE>& der, const std::u16string* nocheck = nullptr);
    // The same in its two steps, for a benchmark that times them apart.
    void Import(Velkaro::PKI::OCSP::Client::CResponse& response, const std::vector<BYTE>& der,
                const std::u16string* nocheck = nullptr);
    int Verdict(const Velkaro::PKI::OCSP::Client::CResponse& response);

private:
    Velkaro::PKI::OCSP::Client::CRequest m_request;
    HCERTSTORE m_stores[1];
    Velkaro::PKI::OCSP::Client::CVerifyingResponseHandler m_handler;
    std::shared_ptr<const Velkaro::PKI::OCSP::Client::CResponsePolicy> m_nocheckPolicy;
    std::u16string m_nocheckFor;
};

}  // namespace qvbench
