// CRequest::Send end to end against the real openssl responder on loopback:
// the certificate's responders in turn, the furthest failure, the held
// address, the handlers' verdicts and the checks of an online answer.
#include "transport/send_support.h"
#include <quorvex/ResultCodes.h>

#include <thread>

using namespace Velkaro::PKI::OCSP;

namespace {

using namespace qvtest::send;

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
    EXPECT_EQ(qvtest::ThrownHResult([&] { good->Send(true); }), S_OK);
    EXPECT_EQ(good->Send(true).get_SRStatus(0), CCertStatus::Type::good);

    auto revoked = RequestFor("revoked");
    const int before = responder.requests();
    EXPECT_HRESULT(kCertificateRevoked, revoked->Send(true));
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
                "redirect:5208:good:OCSP;URI:" + UrlOf(redirect),
                "filethennet:5209:good:OCSP;URI:file:///etc/passwd,OCSP;URI:" + Closed(),
                "netthenfile:520a:good:OCSP;URI:" + Closed() + ",OCSP;URI:file:///etc/passwd"});
    const struct {
        const char* leaf;
        HRESULT hr;
        DWORD status;  // get_HTTPStatus afterwards: the last responder's
    } cases[] = {
        {"netthen500", kHttpErrorOccurred, 500},
        {"500thennet", kHttpErrorOccurred, 0},
        {"netonly", kCannotConnect, 0},
        {"dnsonly", kNoResponderUrl, 0},
        {"noaia", kNoResponderUrl, 0},
        // An address from a certificate is posted to over HTTP or HTTPS
        // only, and a redirection is an answer, not an order.
        {"file", MakeHResult(0x80072EE6), 0},
        {"redirect", kHttpErrorOccurred, 302},
        // Two failures of the exchange itself got equally far: the earlier
        // is thrown.
        {"filethennet", MakeHResult(0x80072EE6), 0},
        {"netthenfile", kCannotConnect, 0},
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
    EXPECT_NE(decodeError, kHttpErrorOccurred);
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

    // A certificate's own responder that answers is the only one asked.
    LoopbackHttpServer own{qvtest::OpenSslOcspHandler(Index())};
    MakeLeaves({"answers:5303:good:OCSP;URI:" + UrlOf(own)});
    auto request = RequestFor("answers");
    EXPECT_EQ(request->Send(false).get_SRStatus(0), CCertStatus::Type::good);
    EXPECT_EQ(own.requests(), 1);
    EXPECT_EQ(responder.requests(), 2);
}

TEST_F(SendSequence, AVerdictCountsAsFarAsItsExchangeGot)
{
    // A full response from a signer nobody trusts gets further than a
    // tryLater, in either order.
    const auto untrustedFor = [this](const std::string& leaf) {
        return Answering([this, leaf](const qvtest::Bytes& nonce) {
            qvtest::ResponseSpec spec = SpecFor(leaf);
            if (!nonce.empty())
                spec.extensions.push_back({"1.3.6.1.5.5.7.48.1.2", false, nonce});
            spec.signerCert = qvtest::TestPki().path("leaf-selfsigned.pem");
            spec.signerKey = qvtest::TestPki().path("ec-leaf.key");
            return qvtest::BuildResponse(spec);
        });
    };
    LoopbackHttpServer alone{untrustedFor("untrusted")};
    LoopbackHttpServer first{untrustedFor("untrustedfirst")};
    LoopbackHttpServer second{untrustedFor("trylaterfirst")};
    LoopbackHttpServer tryLater{Answering([](const qvtest::Bytes&) { return qvtest::BuildUnsuccessful(3); })};
    MakeLeaves({"untrusted:5901:good:OCSP;URI:" + UrlOf(alone),
                "untrustedfirst:5902:good:OCSP;URI:" + UrlOf(first) + ",OCSP;URI:" + UrlOf(tryLater),
                "trylaterfirst:5903:good:OCSP;URI:" + UrlOf(tryLater) + ",OCSP;URI:" + UrlOf(second)});
    const HRESULT verdict = qvtest::ThrownHResult([&] { RequestFor("untrusted")->Send(true); });
    EXPECT_EQ(verdict, kUntrustedRoot);
    for (const char* leaf : {"untrustedfirst", "trylaterfirst"}) {
        SCOPED_TRACE(leaf);
        auto request = RequestFor(leaf);
        EXPECT_HRESULT(verdict, request->Send(true));
    }
    EXPECT_EQ(tryLater.requests(), 2);
}

TEST_F(SendSequence, StatusOfAFailedResendStays)
{
    // 401 to the first send; the resend with credentials finds the
    // connection dropped.
    LoopbackHttpServer dropping([](int fd, const HttpRequestSeen& seen) {
        if (seen.head.find("Authorization:") != std::string::npos)
            return false;
        qvtest::WriteResponse(fd, 401, "text/plain", Bytes("no"), "WWW-Authenticate: Basic realm=\"ocsp\"\r\n");
        return true;
    });
    MakeLeaves({"good:5a01:good:none"});
    auto request = RequestFor("good");
    request->put_OCSPAddress(qvtest::Wide(UrlOf(dropping)).c_str());
    request->put_OCSPAuthType(AuthBasic);
    request->put_OCSPUserName(L"alice");
    request->put_OCSPPassword(L"s3cret");
    const HRESULT hr = qvtest::ThrownHResult([&] { request->Send(false); });
    EXPECT_LT(hr, 0);
    EXPECT_NE(hr, kHttpErrorOccurred);
    EXPECT_EQ(request->get_HTTPStatus(), 401u);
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
            int OnResponse(const CResponse&) override { ThrowHResult(kCertificateRevoked); }
        } handler;
        auto request = RequestFor("good");
        request->put_ResponseHandler(&handler);
        const int before = second.requests();
        EXPECT_HRESULT(kCertificateRevoked, request->Send(false));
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
    EXPECT_HRESULT(kHttpErrorOccurred, request->Send(false));
    EXPECT_EQ(request->get_HTTPStatus(), 500u);

    // An unsuccessful response is returned when not verifying, and refused
    // by the verifying handler.
    request->put_OCSPAddress(qvtest::Wide(UrlOf(tryLater)).c_str());
    EXPECT_EQ(request->Send(false).get_Status(), ResponseStatus::tryLater);
    EXPECT_HRESULT(PKI::OCSP::kResponseUnsuccessful, request->Send(true));

    // Two single requests never take the certificate path.
    auto two = RequestFor("good");
    two->AddSingleRequest();
    two->put_SRCertID(two->get_SRCertID(0), 1);
    Detail::CRequestAccess::impl(*two).http.responderAddress.clear();
    EXPECT_HRESULT(kNoResponderUrl, two->Send(false));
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
    // A window of 4,294,968 seconds is more milliseconds than 32 bits hold.
    hives.SetMachine({"\"ResponseAccuracy\"=dword:00418938"});
    auto wide = RequestFor("good");
    wide->put_UseNonce(false);
    wide->put_OCSPAddress(qvtest::Wide(UrlOf(plainServer)).c_str());
    EXPECT_EQ(wide->Send(false).get_SRStatus(0), CCertStatus::Type::good);
}

TEST_F(SendSequence, TimesAndNonceOfAnOnlineAnswer)
{
    MakeLeaves({"good:5b01:good:none"});
    enum class Nonce { None, Echoed, Prefix, Empty };
    const struct {
        const char* name;
        std::vector<std::string> policy;
        long thisUpdate;  // seconds from now
        long producedAt;  // seconds from now
        Nonce nonce;
        HRESULT hr;
    } cases[] = {
        {"a day old", {}, -86400, 0, Nonce::Echoed, S_OK},
        {"eight days old", {}, -8 * 86400, 0, Nonce::Echoed, kThisUpdateExpired},
        // Age limits beyond a signed 32-bit count, or before the calendar's
        // start, are no limit.
        {"0x80000000 days", {"\"ThisUpdateAccuracyUnits\"=dword:80000000"}, -400 * 86400, 0, Nonce::Echoed, S_OK},
        {"0xFFFFFFFF days", {"\"ThisUpdateAccuracyUnits\"=dword:ffffffff"}, -400 * 86400, 0, Nonce::Echoed, S_OK},
        {"0x30000 days", {"\"ThisUpdateAccuracyUnits\"=dword:00030000"}, -400 * 86400, 0, Nonce::Echoed, S_OK},
        {"999999 days", {"\"ThisUpdateAccuracyUnits\"=dword:000f423f"}, -400 * 86400, 0, Nonce::Echoed, S_OK},
        {"0xFFFFFFFF seconds",
         {"\"ThisUpdateAccuracy\"=\"s\"", "\"ThisUpdateAccuracyUnits\"=dword:ffffffff"},
         -3600, 0, Nonce::Echoed, S_OK},
        {"60 seconds, two minutes old",
         {"\"ThisUpdateAccuracy\"=\"s\"", "\"ThisUpdateAccuracyUnits\"=dword:0000003c"},
         -120, 0, Nonce::Echoed, kThisUpdateExpired},
        // A thisUpdate ahead of our clock by more than the skew allowance
        // (five minutes) has not been known yet by an honest responder.
        {"thisUpdate four minutes ahead", {}, 240, 0, Nonce::Echoed, S_OK},
        {"thisUpdate ten minutes ahead", {}, 600, 0, Nonce::Echoed, kThisUpdateExpired},
        {"thisUpdate 30 days ahead", {}, 30 * 86400, 0, Nonce::Echoed, kThisUpdateExpired},
        // Without nonces producedAt must lie within "ResponseAccuracy" on
        // either side of now.
        {"producedAt two hours ahead", {"\"ResponseAccuracy\"=dword:00000e10"}, 0, 7200, Nonce::None,
         kResponseExpired},
        {"producedAt two hours ago", {"\"ResponseAccuracy\"=dword:00000e10"}, 0, -7200, Nonce::None,
         kResponseExpired},
        {"producedAt half an hour ahead", {"\"ResponseAccuracy\"=dword:00000e10"}, 0, 1800, Nonce::None, S_OK},
        // The nonce must come back whole.
        {"nonce prefix", {}, 0, 0, Nonce::Prefix, kNonceMismatch},
        {"empty nonce", {}, 0, 0, Nonce::Empty, kNonceMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hives.SetMachine(c.policy);
        LoopbackHttpServer responder{Answering([&](const qvtest::Bytes& nonce) {
            qvtest::ResponseSpec spec = SpecFor("good");
            spec.singles[0].thisUpdate = c.thisUpdate;
            if (c.producedAt != 0)
                spec.producedAt = std::time(nullptr) + c.producedAt;
            qvtest::Bytes value = nonce;
            // The extension's value is an OCTET STRING of the nonce (short
            // form: the default nonces are shorter than 128 bytes).
            if (c.nonce == Nonce::Prefix && value.size() > 2)
                value = qvtest::DerOctetString({value.begin() + 2, value.end() - 1});
            else if (c.nonce == Nonce::Empty)
                value = qvtest::DerOctetString({});
            if (!nonce.empty())
                spec.extensions.push_back({"1.3.6.1.5.5.7.48.1.2", false, value});
            return qvtest::BuildResponse(spec);
        })};
        qvtest::request::TraceCapture trace;
        auto request = RequestFor("good");
        request->put_UseNonce(c.nonce != Nonce::None);
        request->put_OCSPAddress(qvtest::Wide(UrlOf(responder)).c_str());
        EXPECT_HRESULT(c.hr, request->Send(false));
        if (c.thisUpdate > 300) {
            const std::string lines = trace.text();
            EXPECT_NE(lines.find("lies in the future"), std::string::npos) << lines;
        }
    }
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
