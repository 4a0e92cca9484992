// What the tests of CRequest::Send share: leaves whose Authority Information
// Access names the loopback responders of the test, a request for them,
// responses made for a request as it comes in, and small misbehaving
// servers.
#pragma once

#include "transport/transport_support.h"
#include <quorvex/ResultCodes.h>

#include "support/pki.h"
#include "support/response_builder.h"

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>

#include "request/request_support.h"
#include "request/OCSPRequest_Impl.h"

#include <functional>

namespace qvtest::send {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;
using qvtest::HttpRequestSeen;
using qvtest::LoopbackHttpServer;

constexpr HRESULT kCannotConnect = MakeHResult(0x80072EFD);
constexpr HRESULT kUntrustedRoot = MakeHResult(0x800B0109);

inline std::vector<std::uint8_t> Bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

class SendSequence : public ::testing::Test {
protected:
    qvtest::request::PolicyHives hives;
    qvtest::TestRootStore trust;
    qvtest::TempDir leaves;

    // Leaves named by spec "NAME:SERIAL:STATUS:AIA" (see make-aia-leaves.sh).
    void MakeLeaves(const std::vector<std::string>& specs)
    {
        std::vector<std::string> argv{"bash", (qvtest::SourceDir() / "tests/pki/make-aia-leaves.sh").string(),
                                      qvtest::TestPki().dir().string(), leaves.path().string()};
        argv.insert(argv.end(), specs.begin(), specs.end());
        qvtest::RunResult r = qvtest::Run(argv, 60);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The CAs' CRLs where the revocation checks of the responder's chain
        // look for them.
        const auto ca = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "quorvex/stores/CA";
        std::filesystem::copy_file(leaves / "root-ca.crl.pem", ca / "root-ca.crl.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(qvtest::TestPki().path("intermediate-ca.crl.pem"), ca / "intermediate-ca.crl.pem",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::path Index() const { return leaves / "index.txt"; }

    // A good response for `leaf` from the test PKI's delegated responder.
    qvtest::ResponseSpec SpecFor(const std::string& leaf) const
    {
        qvtest::ResponseSpec spec;
        spec.signerCert = qvtest::TestPki().path("ocsp-responder.pem");
        spec.signerKey = qvtest::TestPki().path("ocsp-responder.key");
        spec.singles.push_back(
            qvtest::Single(leaves / (leaf + ".pem"), qvtest::TestPki().path("intermediate-ca.pem")));
        return spec;
    }

    std::unique_ptr<CRequest> RequestFor(const std::string& leaf)
    {
        Crypt::UniqueCertContext cert(CertCreateCertificateContextFromFile((leaves / (leaf + ".pem")).c_str()));
        Crypt::UniqueCertContext issuer(
            CertCreateCertificateContextFromFile(qvtest::TestPki().path("intermediate-ca.pem").c_str()));
        auto request = std::make_unique<CRequest>(cert.get(), issuer.get());
        auto& http = Detail::CRequestAccess::impl(*request).http;
        http.proxyAddressSet = true;
        http.limits.connectTimeoutMs = 5000;
        http.limits.receiveTimeoutMs = 5000;
        return request;
    }
};

// A response made for each request as it comes: `make` gets the value of
// the request's nonce extension (empty when it has none).
LoopbackHttpServer::Handler Answering(std::function<qvtest::Bytes(const qvtest::Bytes& nonce)> make);

inline std::string UrlOf(const LoopbackHttpServer& s)
{
    return s.url("/ocsp");
}

inline std::string Closed()
{
    return "http://127.0.0.1:" + std::to_string(qvtest::FreeLoopbackPort()) + "/ocsp";
}

inline LoopbackHttpServer::Handler Status(int status)
{
    return [status](int fd, const HttpRequestSeen&) {
        qvtest::WriteResponse(fd, status, "text/plain", Bytes("no"));
        return true;
    };
}

// Accepts or rejects by the order of the responses it sees.
class ScriptedHandler : public IResponseHandler {
public:
    explicit ScriptedHandler(std::vector<int> verdicts) : m_verdicts(std::move(verdicts)) {}
    int OnResponse(const CResponse&) override { return m_verdicts.at(m_calls++); }
    std::size_t calls() const { return m_calls; }

private:
    std::vector<int> m_verdicts;
    std::size_t m_calls = 0;
};

}  // namespace qvtest::send
