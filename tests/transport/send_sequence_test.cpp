// CRequest::Send end to end against the real openssl responder on loopback:
// the certificate's responders in turn, the furthest failure, the held
// address, the handlers' verdicts and the checks of an online answer.
#include "transport/transport_support.h"

#include "support/pki.h"

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>

#include "request/request_support.h"
#include "request/OCSPRequest_Impl.h"

#include <thread>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;
using qvtest::HttpRequestSeen;
using qvtest::LoopbackHttpServer;

constexpr HRESULT kHttpStatusNotOk = MakeHResult(0xC2110100);
constexpr HRESULT kNonceMismatch = MakeHResult(0xC2110120);
constexpr HRESULT kNoResponder = MakeHResult(0xC2110121);
constexpr HRESULT kResponseExpired = MakeHResult(0xC2110122);
constexpr HRESULT kRevoked = MakeHResult(0xC2110126);
constexpr HRESULT kCannotConnect = MakeHResult(0x80072EFD);
constexpr HRESULT kUntrustedRoot = MakeHResult(0x800B0109);

std::vector<std::uint8_t> Bytes(const std::string& s)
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

std::string UrlOf(const LoopbackHttpServer& s)
{
    return s.url("/ocsp");
}

std::string Closed()
{
    return "http://127.0.0.1:" + std::to_string(qvtest::FreeLoopbackPort()) + "/ocsp";
}

LoopbackHttpServer::Handler Status(int status)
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

TEST_F(SendSequence, FirstResponderUnreachableTheSecondAnswers)
{
    LoopbackHttpServer responder{qvtest::OpenSslOcspHandler(Index())};
    MakeLeaves({"good:5101:good:OCSP;URI:" + Closed() + ",OCSP;DNS:ocsp.test,caIssuers;URI:" + UrlOf(responder) +
                    ",OCSP;URI:" + UrlOf(responder)});
    auto request = RequestFor("good");
    CResponse& response = request->Send(false);
    EXPECT_EQ(response.get_Status(), ResponseStatus::successful);
    EXPECT_EQ(response.get_SRStatus(0), CCertStatus::Type::good);
    EXPECT_EQ(request->get_HTTPStatus(), 200u);
    EXPECT_STREQ(request->get_OCSPAddress(), qvtest::Wide(UrlOf(responder)).c_str());
    EXPECT_EQ(responder.requests(), 1);  // the caIssuers location is not posted to

    // The DNS location is not counted among the addresses either.
    CRequest other;
    Crypt::UniqueCertContext cert(CertCreateCertificateContextFromFile((leaves / "good.pem").c_str()));
    EXPECT_TRUE(other.put_OCSPAddressFromCertAIA(cert.get(), 1));
    EXPECT_STREQ(other.get_OCSPAddress(), qvtest::Wide(UrlOf(responder)).c_str());
    EXPECT_FALSE(other.put_OCSPAddressFromCertAIA(cert.get(), 2));
}

TEST_F(SendSequence, VerifiedSendAcceptsGoodAndEndsAtOnceOnRevoked)
{
    LoopbackHttpServer responder{qvtest::OpenSslOcspHandler(Index())};
    LoopbackHttpServer second{qvtest::OpenSslOcspHandler(Index())};
    MakeLeaves({"good:5111:good:OCSP;URI:" + Closed() + ",OCSP;URI:" + UrlOf(responder),
                "revoked:5112:revoked:OCSP;URI:" + UrlOf(responder) + ",OCSP;URI:" + UrlOf(second)});
    auto good = RequestFor("good");
    const HRESULT hr = qvtest::ThrownHResult([&] { good->Send(true); });
    if (hr == CRYPT_E_NO_REVOCATION_CHECK)
        GTEST_SKIP() << "the revocation of the responder's chain cannot be checked with the test PKI "
                        "(its intermediate CA names no CRL)";
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(good->Send(true).get_SRStatus(0), CCertStatus::Type::good);

    auto revoked = RequestFor("revoked");
    const int before = responder.requests();
    EXPECT_HRESULT(kRevoked, revoked->Send(true));
    EXPECT_EQ(responder.requests(), before + 1);
    EXPECT_EQ(second.requests(), 0);
}

TEST_F(SendSequence, TheFurthestFailureWins)
{
    LoopbackHttpServer broken{Status(500)};
    LoopbackHttpServer missing{Status(404)};
    LoopbackHttpServer redirect([](int fd, const HttpRequestSeen&) {
        qvtest::WriteResponse(fd, 302, "text/plain", {}, "Location: file:///etc/passwd\r\n");
        return true;
    });
    LoopbackHttpServer garbage([](int fd, const HttpRequestSeen&) {
        qvtest::WriteResponse(fd, 200, "application/ocsp-response", Bytes("not OCSP"));
        return true;
    });
    MakeLeaves({"netthen500:5201:good:OCSP;URI:" + Closed() + ",OCSP;URI:" + UrlOf(broken),
                "500thennet:5202:good:OCSP;URI:" + UrlOf(broken) + ",OCSP;URI:" + Closed(),
                "garbagethen404:5203:good:OCSP;URI:" + UrlOf(garbage) + ",OCSP;URI:" + UrlOf(missing),
                "netonly:5204:good:OCSP;URI:" + Closed(), "dnsonly:5205:good:OCSP;DNS:ocsp.test",
                "noaia:5206:good:none", "file:5207:good:OCSP;URI:file:///etc/passwd",
                "redirect:5208:good:OCSP;URI:" + UrlOf(redirect)});
    const struct {
        const char* leaf;
        HRESULT hr;
        DWORD status;  // get_HTTPStatus afterwards: the last responder's
    } cases[] = {
        {"netthen500", kHttpStatusNotOk, 500},
        {"500thennet", kHttpStatusNotOk, 0},
        {"netonly", kCannotConnect, 0},
        {"dnsonly", kNoResponder, 0},
        {"noaia", kNoResponder, 0},
        // An address from a certificate is posted to over HTTP or HTTPS
        // only, and a redirection is an answer, not an order.
        {"file", MakeHResult(0x80072EE6), 0},
        {"redirect", kHttpStatusNotOk, 302},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leaf);
        auto request = RequestFor(c.leaf);
        EXPECT_HRESULT(c.hr, request->Send(false));
        EXPECT_EQ(request->get_HTTPStatus(), c.status);
    }
    // A body that is no OCSP response gets further (decoding) than a 404.
    auto request = RequestFor("garbagethen404");
    const HRESULT decodeError = qvtest::ThrownHResult([&] { request->Send(false); });
    EXPECT_LT(decodeError, 0);
    EXPECT_NE(decodeError, kHttpStatusNotOk);
    EXPECT_EQ(request->get_HTTPStatus(), 404u);
}

TEST_F(SendSequence, DefaultResponderOfThePolicyComesAfterTheCertificates)
{
    LoopbackHttpServer responder{qvtest::OpenSslOcspHandler(Index())};
    MakeLeaves({"noaia:5301:good:none", "unreachable:5302:good:OCSP;URI:" + Closed()});
    hives.SetMachine({"\"DefaultOCSPURL\"=\"" + UrlOf(responder) + "\""});
    for (const char* leaf : {"noaia", "unreachable"}) {
        SCOPED_TRACE(leaf);
        auto request = RequestFor(leaf);
        EXPECT_EQ(request->Send(false).get_SRStatus(0), CCertStatus::Type::good);
    }
    EXPECT_EQ(responder.requests(), 2);
}

TEST_F(SendSequence, RevokedIsAnAnswerWhenNotVerifying)
{
    LoopbackHttpServer responder{qvtest::OpenSslOcspHandler(Index())};
    MakeLeaves({"revoked:5401:revoked:OCSP;URI:" + UrlOf(responder)});
    auto request = RequestFor("revoked");
    EXPECT_EQ(request->Send(false).get_SRStatus(0), CCertStatus::Type::revoked);
}

TEST_F(SendSequence, CallersHandlerChoosesAmongTheResponses)
{
    LoopbackHttpServer first{qvtest::OpenSslOcspHandler(Index())};
    LoopbackHttpServer second{qvtest::OpenSslOcspHandler(Index())};
    MakeLeaves({"good:5501:good:OCSP;URI:" + UrlOf(first) + ",OCSP;URI:" + UrlOf(second)});
    {
        ScriptedHandler handler({static_cast<int>(E_ACCESSDENIED), 0});
        auto request = RequestFor("good");
        request->put_ResponseHandler(&handler);
        EXPECT_EQ(request->Send(false).get_Status(), ResponseStatus::successful);
        EXPECT_EQ(handler.calls(), 2u);
        EXPECT_STREQ(request->get_OCSPAddress(), qvtest::Wide(UrlOf(second)).c_str());
    }
    {
        // Every response rejected, both equally far: the earlier verdict
        // is thrown.
        ScriptedHandler handler({static_cast<int>(E_ACCESSDENIED), static_cast<int>(kUntrustedRoot)});
        auto request = RequestFor("good");
        request->put_ResponseHandler(&handler);
        EXPECT_HRESULT(E_ACCESSDENIED, request->Send(false));
    }
    {
        // A handler's error is not a rejection: it ends Send at once.
        struct Throwing : IResponseHandler {
            int OnResponse(const CResponse&) override { ThrowHResult(kRevoked); }
        } handler;
        auto request = RequestFor("good");
        request->put_ResponseHandler(&handler);
        const int before = second.requests();
        EXPECT_HRESULT(kRevoked, request->Send(false));
        EXPECT_EQ(second.requests(), before);
    }
}

TEST_F(SendSequence, HeldAddressIsTheOnlyResponderTried)
{
    LoopbackHttpServer aiaResponder{qvtest::OpenSslOcspHandler(Index())};
    LoopbackHttpServer held{qvtest::OpenSslOcspHandler(Index())};
    LoopbackHttpServer broken{Status(500)};
    LoopbackHttpServer tryLater([](int fd, const HttpRequestSeen&) {
        qvtest::WriteResponse(fd, 200, "application/ocsp-response", {0x30, 0x03, 0x0A, 0x01, 0x03});
        return true;
    });
    MakeLeaves({"good:5601:good:OCSP;URI:" + UrlOf(aiaResponder)});

    auto request = RequestFor("good");
    request->put_OCSPAddress(qvtest::Wide(UrlOf(held)).c_str());
    EXPECT_EQ(request->Send(false).get_SRStatus(0), CCertStatus::Type::good);
    EXPECT_EQ(held.requests(), 1);
    EXPECT_EQ(aiaResponder.requests(), 0);

    request->put_OCSPAddress(qvtest::Wide(UrlOf(broken)).c_str());
    EXPECT_HRESULT(kHttpStatusNotOk, request->Send(false));
    EXPECT_EQ(request->get_HTTPStatus(), 500u);

    // An unsuccessful response is returned when not verifying, and refused
    // by the verifying handler.
    request->put_OCSPAddress(qvtest::Wide(UrlOf(tryLater)).c_str());
    EXPECT_EQ(request->Send(false).get_Status(), ResponseStatus::tryLater);
    EXPECT_HRESULT(MakeHResult(0xC2110128), request->Send(true));

    // Two single requests never take the certificate path.
    auto two = RequestFor("good");
    two->AddSingleRequest();
    two->put_SRCertID(two->get_SRCertID(0), 1);
    Detail::CRequestAccess::impl(*two).http.responderAddress.clear();
    EXPECT_HRESULT(kNoResponder, two->Send(false));
    EXPECT_EQ(aiaResponder.requests(), 0);
}

TEST_F(SendSequence, NonceAndProducedAtChecks)
{
    MakeLeaves({"good:5701:good:none"});
    // A response made for a request with a nonce, kept to be served later.
    qvtest::TempDir work;
    const auto& pki = qvtest::TestPki();
    ASSERT_EQ(qvtest::Run({"openssl", "ocsp", "-issuer", pki.path("intermediate-ca.pem").string(), "-cert",
                           (leaves / "good.pem").string(), "-reqout", (work / "req.der").string()},
                          30)
                  .exitCode,
              0);
    for (const char* nonce : {"-nonce", "-no_nonce"}) {
        const std::string out = (work / (std::string(nonce) + ".der")).string();
        ASSERT_EQ(qvtest::Run({"openssl", "ocsp", "-issuer", pki.path("intermediate-ca.pem").string(), "-cert",
                               (leaves / "good.pem").string(), nonce, "-reqout", (work / "r.der").string()},
                              30)
                      .exitCode,
                  0);
        ASSERT_EQ(qvtest::Run({"openssl", "ocsp", "-index", Index().string(), "-CA",
                               pki.path("intermediate-ca.pem").string(), "-rsigner",
                               pki.path("ocsp-responder.pem").string(), "-rkey", pki.path("ocsp-responder.key").string(),
                               "-reqin", (work / "r.der").string(), "-respout", out},
                              30)
                      .exitCode,
                  0);
    }
    const auto withNonce = qvtest::ReadFile(work / "-nonce.der");
    const auto withoutNonce = qvtest::ReadFile(work / "-no_nonce.der");
    auto serve = [](const std::vector<unsigned char>& bytes) {
        return [bytes](int fd, const HttpRequestSeen&) {
            qvtest::WriteResponse(fd, 200, "application/ocsp-response", {bytes.begin(), bytes.end()});
            return true;
        };
    };
    LoopbackHttpServer nonceServer{serve(withNonce)};
    LoopbackHttpServer plainServer{serve(withoutNonce)};

    // Our nonce off, the response carrying one; our nonce on, none echoed.
    for (bool useNonce : {false, true}) {
        SCOPED_TRACE(useNonce);
        auto request = RequestFor("good");
        request->put_UseNonce(useNonce);
        request->put_OCSPAddress(qvtest::Wide(UrlOf(useNonce ? plainServer : nonceServer)).c_str());
        EXPECT_HRESULT(kNonceMismatch, request->Send(false));
    }

    // Without nonces the producedAt must lie within "ResponseAccuracy"
    // seconds of now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    hives.SetMachine({"\"ResponseAccuracy\"=dword:00000001"});
    auto strict = RequestFor("good");
    strict->put_UseNonce(false);
    strict->put_OCSPAddress(qvtest::Wide(UrlOf(plainServer)).c_str());
    EXPECT_HRESULT(kResponseExpired, strict->Send(false));
    hives.SetMachine({"\"ResponseAccuracy\"=dword:00000e10"});
    auto relaxed = RequestFor("good");
    relaxed->put_UseNonce(false);
    relaxed->put_OCSPAddress(qvtest::Wide(UrlOf(plainServer)).c_str());
    EXPECT_EQ(relaxed->Send(false).get_SRStatus(0), CCertStatus::Type::good);
}

TEST_F(SendSequence, CredentialsInTheAddressStayOutOfTheTrace)
{
    LoopbackHttpServer responder{qvtest::OpenSslOcspHandler(Index())};
    const std::string withSecret =
        "http://alice:Zx9secret@127.0.0.1:" + std::to_string(responder.port()) + "/ocsp";
    MakeLeaves({"good:5801:good:OCSP;URI:" + withSecret});
    qvtest::request::TraceCapture trace;
    auto request = RequestFor("good");
    request->Send(false);
    const std::string lines = trace.text();
    EXPECT_NE(lines.find("Sending request to \"http://127.0.0.1:"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Zx9secret"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("alice"), std::string::npos) << lines;
}

}  // namespace
