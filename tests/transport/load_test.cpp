// Many threads, each with its own requests, sending to one local responder
// for a bounded time: every send succeeds, and afterwards no socket or other
// descriptor is left open.
#include "transport/transport_support.h"

#include "support/load.h"
#include "support/pki.h"

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>

#include "request/OCSPRequest_Impl.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

using qvtest::OpenDescriptors;

TEST(Load, ThreadsWithTheirOwnRequestsLeaveNothingOpen)
{
    const auto& pki = qvtest::TestPki();
    qvtest::TempDir work;
    // One real answer for leaf-rsa, served from memory so that the load is
    // on the client.
    ASSERT_EQ(qvtest::Run({"openssl", "ocsp", "-issuer", pki.path("intermediate-ca.pem").string(), "-cert",
                           pki.path("leaf-rsa.pem").string(), "-no_nonce", "-reqout", (work / "req.der").string()},
                          30)
                  .exitCode,
              0);
    ASSERT_EQ(qvtest::Run({"openssl", "ocsp", "-index", pki.path("index.txt").string(), "-CA",
                           pki.path("intermediate-ca.pem").string(), "-rsigner", pki.path("ocsp-responder.pem").string(),
                           "-rkey", pki.path("ocsp-responder.key").string(), "-reqin", (work / "req.der").string(),
                           "-respout", (work / "resp.der").string()},
                          30)
                  .exitCode,
              0);
    const auto answer = qvtest::ReadFile(work / "resp.der");

    // The process keeps one watch on the policy hives from the third load
    // on: its descriptors are the process's, not a leak of the exchanges.
    for (int i = 0; i < 4; ++i)
        CRequest warmUp;
    // And one exchange (refused: nothing listens there), so that what the
    // process sets up once for the transport, libcurl and the libraries it
    // loads, is in the count before.
    {
        Crypt::UniqueCertContext cert(CertCreateCertificateContextFromFile(pki.path("leaf-rsa.pem").c_str()));
        Crypt::UniqueCertContext issuer(CertCreateCertificateContextFromFile(pki.path("intermediate-ca.pem").c_str()));
        CRequest warm(cert.get(), issuer.get());
        warm.put_UseNonce(false);
        const std::string closed = "http://127.0.0.1:" + std::to_string(qvtest::FreeLoopbackPort()) + "/ocsp";
        warm.put_OCSPAddress(qvtest::Wide(closed).c_str());
        warm.put_ProxyAddress(static_cast<const wchar_t*>(nullptr));
        try {
            warm.Send(false);
        } catch (...) {
        }
    }
    // Idle connections of earlier tests in this process are not counted.
    Velkaro::Http::CloseIdleSessions();
    const std::size_t before = OpenDescriptors();
    std::atomic<int> sends{0}, failures{0};
    {
        qvtest::LoopbackHttpServer server([&answer](int fd, const qvtest::HttpRequestSeen&) {
            qvtest::WriteResponse(fd, 200, "application/ocsp-response", {answer.begin(), answer.end()});
            return true;
        });
        const std::wstring url = qvtest::Wide(server.url("/ocsp"));
        qvtest::RunThreadsFor(8, std::chrono::seconds(2), [&](int, std::chrono::steady_clock::time_point until) {
            Crypt::UniqueCertContext cert(CertCreateCertificateContextFromFile(pki.path("leaf-rsa.pem").c_str()));
            Crypt::UniqueCertContext issuer(
                CertCreateCertificateContextFromFile(pki.path("intermediate-ca.pem").c_str()));
            // A few requests per thread, each keeping its own session.
            std::vector<std::unique_ptr<CRequest>> requests;
            for (int r = 0; r < 3; ++r) {
                requests.push_back(std::make_unique<CRequest>(cert.get(), issuer.get()));
                requests.back()->put_UseNonce(false);
                requests.back()->put_OCSPAddress(url.c_str());
                requests.back()->put_ProxyAddress(static_cast<const wchar_t*>(nullptr));
            }
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                try {
                    CResponse& response = requests[i % requests.size()]->Send(false);
                    if (response.get_SRStatus(0) != CCertStatus::Type::good)
                        ++failures;
                } catch (...) {
                    ++failures;
                }
                ++sends;
            }
        });
    }
    EXPECT_GT(sends.load(), 8);
    EXPECT_EQ(failures.load(), 0);
    // The connections the requests left idle for later ones are the
    // process's (as many as the pool keeps at most), not a leak: they close
    // with the pool.
    EXPECT_LE(Velkaro::Http::CloseIdleSessions(), Velkaro::Http::kMaxIdleSessions);
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
