// CVerifyingResponseHandler: the verdict on a response for a request.
#include "response_support.h"
#include <quorvex/ResultCodes.h>

#include <quorvex/CVerifyingResponseHandler.h>
#include <quorvex/base/error.h>

namespace qvtest::response {
namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

const Corpus& C() { return Corpus::Get(); }

int Judge(CRequest& request, const Bytes& der, HCERTSTORE* stores = nullptr, DWORD count = 0)
{
    CResponse r;
    ImportInto(r, der);
    CVerifyingResponseHandler handler(request, stores, count);
    return handler.OnResponse(r);
}

class Handler : public ::testing::Test {
protected:
    TrustCorpusRoot trust;
    UniqueCertStore cas = C().CaStore();
    HCERTSTORE stores[1] = {cas.get()};
};

TEST_F(Handler, VerdictsForTheCertificatesAsked)
{
    const auto two = RootRequestFor({"inter-ca", "other-ca"});
    // Answered in another order: found by CertID.
    EXPECT_EQ(Judge(*two, BuildResponse(RootSigned({"other-ca", "inter-ca"})), stores, 1), 0);
    // Only one of the two answered.
    EXPECT_EQ(Judge(*two, BuildResponse(RootSigned({"inter-ca"})), stores, 1), PKI::OCSP::kNoRequestedStatus);

    ResponseSpec unknown = RootSigned({"inter-ca"});
    unknown.singles[0].status = 2;
    const auto one = RootRequestFor({"inter-ca"});
    EXPECT_EQ(Judge(*one, BuildResponse(unknown), stores, 1), PKI::OCSP::kCertificateUnknown);

    ResponseSpec revoked = RootSigned({"inter-ca"});
    revoked.singles[0].status = 1;
    revoked.singles[0].reason = 1;
    EXPECT_HRESULT(PKI::OCSP::kCertificateRevoked, Judge(*one, BuildResponse(revoked), stores, 1));

    // A request without single requests takes any verified response.
    CRequest none;
    Detail::CRequestAccess::impl(none).certIDs.clear();
    EXPECT_EQ(Judge(none, BuildResponse(RootSigned({"inter-ca"})), stores, 1), 0);
}

TEST_F(Handler, RejectionsBeforeTheStatus)
{
    const auto one = RootRequestFor({"inter-ca"});
    // Unsuccessful: no signature is looked at.
    EXPECT_EQ(Judge(*one, BuildUnsuccessful(3)), PKI::OCSP::kResponseUnsuccessful);
    // A critical response extension nobody accepted.
    ResponseSpec critical = RootSigned({"inter-ca"});
    critical.extensions = {{"1.2.3.4", true, {0x05, 0x00}}};
    EXPECT_EQ(Judge(*one, BuildResponse(critical), stores, 1), CERT_E_CRITICAL);
    // A critical single extension.
    ResponseSpec criticalSingle = RootSigned({"inter-ca"});
    criticalSingle.singles[0].extensions = {{"1.2.3.4", true, {0x05, 0x00}}};
    EXPECT_EQ(Judge(*one, BuildResponse(criticalSingle), stores, 1), CERT_E_CRITICAL);
    // A delegated responder without id-kp-OCSPSigning, an expired one.
    const auto leaf = RequestFor({"leaf-good"});
    EXPECT_EQ(Judge(*leaf, C().Response("noeku"), stores, 1), CERT_E_WRONG_USAGE);
    EXPECT_EQ(Judge(*leaf, C().Response("expired"), stores, 1), CERT_E_EXPIRED);
    // A bad signature: no responder certificate can be found.
    ResponseSpec bad = RootSigned({"inter-ca"});
    bad.badSignature = true;
    EXPECT_HRESULT(CRYPT_E_NOT_FOUND, Judge(*one, BuildResponse(bad), stores, 1));
    // A weak signature: MD5, or a 512-bit RSA responder key.
    for (const char* signer : {"inter-ca", "resp-rsa512"}) {
        SCOPED_TRACE(signer);
        ResponseSpec weak;
        weak.signerCert = C().path(std::string(signer) + ".pem");
        weak.signerKey = C().path(std::string(signer) + ".key");
        weak.signatureHash = std::string(signer) == "inter-ca" ? "md5" : "sha256";
        weak.singles.push_back(Single(C().path("leaf-good.pem"), C().path("inter-ca.pem")));
        EXPECT_HRESULT(NTE_BAD_ALGID, Judge(*leaf, BuildResponse(weak), stores, 1));
    }
    // An empty response object.
    CResponse empty;
    CVerifyingResponseHandler handler(*one, nullptr, 0);
    EXPECT_HRESULT(OLE_E_BLANK, handler.OnResponse(empty));
}

TEST_F(Handler, AVerificationTimeJudgesTheTimesOfTheAnswers)
{
    const auto one = RootRequestFor({"inter-ca"});
    const auto two = RootRequestFor({"inter-ca", "other-ca"});
    const auto at = [&](CRequest& request, const ResponseSpec& spec, const CDateTime* time) {
        CResponse r;
        ImportInto(r, BuildResponse(spec));
        CVerifyingResponseHandler handler(request, stores, 1);
        handler.put_VerificationTime(time);
        return handler.OnResponse(r);
    };
    ResponseSpec stale = RootSigned({"inter-ca"});
    stale.singles[0].thisUpdate = -3665;
    stale.singles[0].nextUpdate = 3600;
    ResponseSpec future = RootSigned({"inter-ca"});
    future.singles[0].thisUpdate = 30 * 86400;
    ResponseSpec secondStale = RootSigned({"inter-ca", "other-ca"});
    secondStale.singles[1].thisUpdate = -3665;
    secondStale.singles[1].nextUpdate = 3600;
    const CDateTime now = CDateTime::Now();
    const CDateTime eightDays = now + CDateTimeSpan(8, 0);

    // Without a time an imported answer is judged as it stands, so that an
    // archived one can still be verified.
    EXPECT_EQ(at(*one, stale, nullptr), 0);
    EXPECT_EQ(at(*one, future, nullptr), 0);
    EXPECT_EQ(at(*one, stale, &now), PKI::OCSP::kResponseExpired);
    EXPECT_EQ(at(*one, future, &now), PKI::OCSP::kThisUpdateExpired);
    EXPECT_EQ(at(*two, secondStale, &now), PKI::OCSP::kResponseExpired);
    // Past the policy's age limit (seven days by default).
    EXPECT_EQ(at(*one, RootSigned({"inter-ca"}), &now), 0);
    EXPECT_EQ(at(*one, RootSigned({"inter-ca"}), &eightDays), PKI::OCSP::kThisUpdateExpired);

    // The responder is relied on at that time, and its chain is built then:
    // thirty years on the root has expired, for the root's own answer and
    // for a delegated responder's, which says so before its CRL (that
    // cannot be fetched) is missed.
    const CDateTime later = now + CDateTimeSpan(30 * 365, 0);
    EXPECT_EQ(at(*one, RootSigned({"inter-ca"}), &later), CERT_E_EXPIRED);
    const auto leaf = RequestFor({"leaf-good"});
    for (const CDateTime* time : {static_cast<const CDateTime*>(nullptr), &now, &later}) {
        CResponse r;
        ImportInto(r, C().Response("offline"));
        CVerifyingResponseHandler handler(*leaf, stores, 1);
        handler.put_VerificationTime(time);
        EXPECT_EQ(handler.OnResponse(r), time == &later ? CERT_E_EXPIRED : CRYPT_E_NO_REVOCATION_CHECK);
    }

    CVerifyingResponseHandler handler(*one, nullptr, 0);
    EXPECT_EQ(handler.get_VerificationTime(), nullptr);
    CDateTime given = now;
    handler.put_VerificationTime(&given);
    given = later;
    ASSERT_NE(handler.get_VerificationTime(), nullptr);
    EXPECT_EQ(*handler.get_VerificationTime(), now);
    handler.put_VerificationTime(nullptr);
    EXPECT_EQ(handler.get_VerificationTime(), nullptr);
}

TEST_F(Handler, RealResponderAnswers)
{
    const auto good = RequestFor({"leaf-good"});
    EXPECT_EQ(Judge(*good, C().Response("good"), stores, 1), 0);
    EXPECT_EQ(Judge(*good, C().Response("bykey"), stores, 1), 0);
    EXPECT_EQ(Judge(*good, C().Response("nocheck"), stores, 1), 0);
    EXPECT_EQ(Judge(*good, C().Response("ca"), stores, 1), 0);
    EXPECT_EQ(Judge(*good, C().Response("underrevoked"), stores, 1), CRYPT_E_REVOKED);
    EXPECT_EQ(Judge(*good, C().Response("offline"), stores, 1), CRYPT_E_NO_REVOCATION_CHECK);

    const auto both = RequestFor({"leaf-good", "leaf-fallback"});
    EXPECT_EQ(Judge(*both, C().Response("multi"), stores, 1), 0);
    const auto revoked = RequestFor({"leaf-revoked"});
    EXPECT_HRESULT(PKI::OCSP::kCertificateRevoked, Judge(*revoked, C().Response("revoked"), stores, 1));
    const auto unknown = RequestFor({"leaf-nocdp"});
    EXPECT_EQ(Judge(*unknown, C().Response("unknown"), stores, 1), PKI::OCSP::kCertificateUnknown);
    // An ordinary responder (no nocheck, no CRL distribution point) is
    // refused before any status counts.
    EXPECT_EQ(Judge(*good, C().Response("ordinary"), stores, 1), CRYPT_E_NO_REVOCATION_CHECK);
    EXPECT_EQ(Judge(*revoked, C().Response("ordinary-revoked"), stores, 1), CRYPT_E_NO_REVOCATION_CHECK);
    EXPECT_EQ(Judge(*unknown, C().Response("ordinary-unknown"), stores, 1), CRYPT_E_NO_REVOCATION_CHECK);

    // Not embedded: accepted with a store that holds the responder.
    auto withResponder = C().Store({"inter-ca", "resp-delegated"});
    HCERTSTORE two[] = {withResponder.get()};
    EXPECT_EQ(Judge(*good, C().Response("nocerts"), two, 1), 0);

    // Another CA's responder, exempt from its own revocation check by
    // policy so that the authorization decides.
    PolicyHives hives;
    hives.SetMachine({"\"NocheckOCSPs\"=dword:00000001", "[NocheckOCSPs]",
                      "\"1\"=\"" + Thumbprint(C().Cert("resp-other").get()) + "\""});
    EXPECT_EQ(Judge(*good, C().Response("other"), stores, 1), CERT_E_WRONG_USAGE);

    // The request's own handler, with the nonce echoed by openssl.
    const auto withNonce = RequestFor({"leaf-good"}, true);
    const Bytes echoed = OpenSslAnswer(*withNonce, "resp-delegated", {"-ndays", "1"});
    CResponse r;
    ImportInto(r, echoed, withNonce.get());
    EXPECT_EQ(Detail::CRequestAccess::impl(*withNonce).verifyingHandler.OnResponse(r), 0);
}

}  // namespace
}  // namespace qvtest::response
