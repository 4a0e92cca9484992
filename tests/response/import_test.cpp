// Import, export, copy, the accessors and the single-response lookups, over
// answers of a real openssl responder and built responses.
#include "response_support.h"
#include <quorvex/ResultCodes.h>

#include "support/trace_capture.h"

#include <quorvex/base/error.h>

namespace qvtest::response {
namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

const Corpus& C() { return Corpus::Get(); }

// Each name becomes one single response, in the order given, so the first name is index 0. Every
// one is paired with inter-ca as issuer, so only certificates issued by inter-ca give a CertID
// that a request for them would match.
ResponseSpec Delegated(std::initializer_list<std::string> certs)
{
    ResponseSpec spec;
    spec.signerCert = C().path("resp-delegated.pem");
    // The key file does not follow the certificate's name because several responder certificates
    // share this key. Changing either path alone would leave a signature that the signer's
    // certificate does not verify.
    spec.signerKey = C().path("ee.key");
    for (const auto& name : certs)
        spec.singles.push_back(Single(C().path(name + ".pem"), C().path("inter-ca.pem")));
    return spec;
}

// Optional fields come back as pointers, null when the response lacks them, so each is asserted
// non-null before it is read; a plain EXPECT would go on and dereference null.
TEST(ResponseImport, RealResponderFields)
{
    CResponse r;
    ImportInto(r, C().Response("revoked"));
    EXPECT_EQ(r.get_Status(), ResponseStatus::successful);
    EXPECT_EQ(r.get_responderIDType(), CResponderID::byName);
    EXPECT_EQ(r.get_SRNumber(), 1u);
    EXPECT_EQ(r.get_SRStatus(0), CCertStatus::revoked);
    ASSERT_NE(r.get_SRRevTime(0), nullptr);
    EXPECT_EQ(*r.get_SRRevTime(0), CDateTime::FromFields(2024, 1, 2, 3, 4, 5));
    ASSERT_NE(r.get_SRRevReason(0), nullptr);
    EXPECT_EQ(*r.get_SRRevReason(0), ASN1::CrlReason::keyCompromise);
    EXPECT_EQ(r.get_SRNextUpdate(0), nullptr);  // no -ndays
    // The OID is ecdsa-with-SHA256. The second accessor gives only the hash part of it as an
    // ALG_ID, so the two values describe the same algorithm at different detail.
    EXPECT_STREQ(r.get_SignatureAlgorithmOID(), "1.2.840.10045.4.3.2");
    EXPECT_EQ(r.get_SignatureAlgorithm(), CALG_SHA_256);
    ASSERT_EQ(r.get_Certificates()->size(), 1u);
    EXPECT_FALSE(r.get_HasNonce());
    EXPECT_TRUE(r.get_AdditionalExtensions().empty());

    CResponse good;
    ImportInto(good, C().Response("good"));
    EXPECT_EQ(good.get_SRStatus(0), CCertStatus::good);
    EXPECT_EQ(good.get_SRRevTime(0), nullptr);
    ASSERT_NE(good.get_SRNextUpdate(0), nullptr);
    // Strictly later, not equal: the import refuses a nextUpdate that does not come after
    // thisUpdate.
    EXPECT_GT(*good.get_SRNextUpdate(0), good.get_SRThisUpdate(0));
    EXPECT_TRUE(good.get_HasNonce());

    CResponse unknown;
    ImportInto(unknown, C().Response("unknown"));
    EXPECT_EQ(unknown.get_SRStatus(0), CCertStatus::unknown);

    CResponse byKey;
    ImportInto(byKey, C().Response("bykey"));
    EXPECT_EQ(byKey.get_responderIDType(), CResponderID::byKey);
    // A byKey responder ID is the SHA-1 hash of the responder's public key. The 20 bytes are the
    // bare hash; with its OCTET STRING header it would be 22.
    EXPECT_EQ(byKey.get_responderID().cbData(), 20u);
}

TEST(ResponseImport, LookupByCertIDAndCertificateFollowsContentNotOrder)
{
    CResponse r;
    ImportInto(r, C().Response("multi"));  // answers fallback, then good
    ASSERT_EQ(r.get_SRNumber(), 2u);
    const auto good = C().Cert("leaf-good"), fallback = C().Cert("leaf-fallback"), issuer = C().Cert("inter-ca");
    // The index is the position in the response, not in any request: fallback was answered first
    // and is 0, good is 1.
    EXPECT_EQ(r.get_SRIndexByCert(good.get(), issuer.get()), 1u);
    EXPECT_EQ(r.get_SRIndexByCert(fallback.get(), issuer.get()), 0u);
    const auto nocdp = C().Cert("leaf-nocdp");
    // A certificate that was not answered for is reported by a return value, not by an exception,
    // so callers must compare with kNoSingleResponse before using the result as an index.
    EXPECT_EQ(r.get_SRIndexByCert(nocdp.get(), issuer.get()), kNoSingleResponse);

    const auto request = RequestFor({"leaf-good", "leaf-fallback"});
    // Request position 0 maps to response position 1 and the other way round. Code that used the
    // request's index directly on the response would read the status of the wrong certificate.
    EXPECT_EQ(r.get_SRIndexByCertID(request->get_SRCertID(0)), 1u);
    EXPECT_EQ(r.get_SRIndexByCertID(request->get_SRCertID(1)), 0u);

    // Another hash gives other hashes: not found.
    CRequest sha256;
    // A CertID carries its hash algorithm next to the hashes of the issuer's name and key. This
    // one is made with SHA-256 for a certificate the response does answer for, and still must not
    // match.
    sha256.put_SRCertIDFromCert(good.get(), issuer.get(), 0, "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(r.get_SRIndexByCertID(sha256.get_SRCertID(0)), kNoSingleResponse);

    // Without an issuer the chain engine finds it.
    TrustCorpusRoot trust;
    // A CertID needs the hash of the issuer's public key, which the certificate itself does not
    // hold, so with a null issuer the lookup has to find the issuer's certificate before it can
    // compare anything.
    EXPECT_EQ(r.get_SRIndexByCert(good.get(), nullptr), 1u);
}

TEST(ResponseImport, IssuerByChainOrSelfSigned)
{
    // The root answers for itself: a self-signed certificate is its own issuer.
    ResponseSpec spec;
    spec.signerCert = C().path("root-ca.pem");
    spec.signerKey = C().path("root-ca.key");
    // Certificate and issuer are the same file here, so the CertID holds hashes of the root's own
    // name and key. The lookup below matches only if it takes the root as its own issuer.
    spec.singles.push_back(Single(C().path("root-ca.pem"), C().path("root-ca.pem")));
    CResponse r;
    ImportInto(r, BuildResponse(spec));
    const auto root = C().Cert("root-ca");
    EXPECT_EQ(r.get_SRIndexByCert(root.get(), nullptr), 0u);

    // A certificate whose issuer is nowhere to be found.
    const auto orphan = C().Cert("resp-under-revoked");
    // Thrown, unlike the kNoSingleResponse of a lookup that ran and found nothing: without an
    // issuer there is no CertID to compare, so the question stays unanswered.
    EXPECT_HRESULT(CRYPT_E_SIGNER_NOT_FOUND, r.get_SRIndexByCert(orphan.get(), nullptr));
}

TEST(ResponseImport, BareBasicResponseAndUnsuccessfulStatuses)
{
    ResponseSpec spec = Delegated({"leaf-good"});
    spec.bare = true;
    CResponse bare;
    ImportInto(bare, BuildResponse(spec));
    EXPECT_EQ(bare.get_Status(), ResponseStatus::successful);
    EXPECT_EQ(bare.get_SRNumber(), 1u);

    for (const int status : {1, 2, 3, 5, 6}) {
        SCOPED_TRACE(status);
        const Bytes der = BuildUnsuccessful(status);
        CResponse r;
        ImportInto(r, der);
        EXPECT_EQ(static_cast<int>(r.get_Status()), status);
        EXPECT_HRESULT(XACT_E_WRONGSTATE, r.get_SRNumber());
        EXPECT_HRESULT(XACT_E_WRONGSTATE, r.get_ProducedAt());
        EXPECT_HRESULT(XACT_E_WRONGSTATE, r.Verify(nullptr, nullptr));
        EXPECT_HRESULT(XACT_E_WRONGSTATE, r.get_OCSPCertificate(nullptr, 0));
        DWORD size = 0;
        r.Export(nullptr, &size);
        Bytes out(size);
        r.Export(out.data(), &size);
        EXPECT_EQ(out, der);
    }
}

TEST(ResponseImport, ExportSizes)
{
    const Bytes der = C().Response("good");
    CResponse r;
    DWORD size = 0;
    EXPECT_HRESULT(OLE_E_BLANK, r.Export(nullptr, &size));
    ImportInto(r, der);
    r.Export(nullptr, &size);
    EXPECT_EQ(size, der.size());
    Bytes buf(der.size() - 1);
    size = static_cast<DWORD>(buf.size());
    EXPECT_HRESULT(HResultFromWin32(234), r.Export(buf.data(), &size));
    EXPECT_EQ(size, der.size());
    buf.resize(der.size());
    size = static_cast<DWORD>(buf.size());
    r.Export(buf.data(), &size);
    EXPECT_EQ(buf, der);
}

// Each case is a response the import must refuse, with the code it gives;
// afterwards the object holds nothing, even if it held a response before.
TEST(ResponseImport, RefusedResponsesLeaveTheObjectEmpty)
{
    const Bytes nonceValue = DerOctetString({1, 2, 3, 4});
    struct Case {
        const char* name;
        HRESULT code;
        ResponseSpec spec;
    };
    std::vector<Case> cases;
    {
        ResponseSpec s = Delegated({"leaf-good"});
        s.responseType = "1.3.6.1.5.5.7.48.1.9";
        cases.push_back({"other response type", HResultFromWin32(1630), s});
    }
    {
        ResponseSpec s = Delegated({"leaf-good"});
        s.extensions = {{"1.3.6.1.5.5.7.48.1.2", false, nonceValue}, {"1.3.6.1.5.5.7.48.1.2", false, nonceValue}};
        cases.push_back({"two nonces", HResultFromWin32(5010), s});
    }
    {
        ResponseSpec s = Delegated({"leaf-good"});
        s.singles[0].nextUpdate = 0;
        cases.push_back({"nextUpdate equal to thisUpdate", PKI::OCSP::kNextUpdateBeforeThisUpdate, s});
    }
    {
        ResponseSpec s = Delegated({"leaf-good"});
        s.singles[0].nextUpdate = -60;
        cases.push_back({"nextUpdate before thisUpdate", PKI::OCSP::kNextUpdateBeforeThisUpdate, s});
    }
    {
        ResponseSpec s = Delegated({"leaf-good"});
        const Bytes cutoff = DerGeneralizedTime("20200101000000");
        s.singles[0].extensions = {{"1.3.6.1.5.5.7.48.1.6", false, cutoff}, {"1.3.6.1.5.5.7.48.1.6", false, cutoff}};
        cases.push_back({"two archive cutoffs", HResultFromWin32(5010), s});
    }
    {
        ResponseSpec s = Delegated({"leaf-good"});
        const Bytes crlId = Der(0x30, Der(0xA0, Der(0x16, {'h', 't', 't', 'p', ':', '/', '/', 'x'})));
        s.singles[0].extensions = {{"1.3.6.1.5.5.7.48.1.3", false, crlId}, {"1.3.6.1.5.5.7.48.1.3", false, crlId}};
        cases.push_back({"two CRL references", HResultFromWin32(5010), s});
    }
    {
        ResponseSpec s = Delegated({"leaf-good"});
        const Bytes hist = Der(0x30, {});
        s.singles[0].extensions = {{"1.2.643.2.2.47.5", false, hist}, {"1.2.643.2.2.47.5", false, hist}};
        cases.push_back({"two historical requests", HResultFromWin32(5010), s});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CResponse r;
        ImportInto(r, C().Response("good"));
        const Bytes der = BuildResponse(c.spec);
        EXPECT_HRESULT(c.code, ImportInto(r, der));
        EXPECT_HRESULT(OLE_E_BLANK, r.get_Status());
    }
}

// Every carried certificate costs a parse and, as a candidate responder, a
// signature check: more than the bound are refused before any is kept.
TEST(ResponseImport, CarriedCertificatesAreBounded)
{
    for (const std::size_t carried : {kMaxCarriedCertificates, kMaxCarriedCertificates + 1}) {
        for (const bool bare : {false, true}) {
            SCOPED_TRACE(std::to_string(carried) + (bare ? " carried, bare" : " carried"));
            ResponseSpec s = Delegated({"leaf-good"});
            s.bare = bare;
            s.extraCerts.assign(carried - 1, C().path("inter-ca.pem"));
            const Bytes der = BuildResponse(s);
            CResponse r;
            TraceCapture trace;
            if (carried <= kMaxCarriedCertificates) {
                ImportInto(r, der);
                EXPECT_EQ(r.get_Certificates()->size(), carried);
            } else {
                EXPECT_HRESULT(CRYPT_E_ASN1_LARGE, ImportInto(r, der));
                EXPECT_HRESULT(OLE_E_BLANK, r.get_Status());
                EXPECT_NE(trace.text().find("The response carries more than " +
                                               std::to_string(kMaxCarriedCertificates) + " certificates."), std::string::npos);
            }
        }
    }
}

TEST(ResponseImport, HistoricalRequestAgeFollowsPolicy)
{
    // crlTime 2024-06-10 00:00:00; with 7 days back the limit is 2024-06-03.
    const auto historical = [](long thisUpdateFromNow) {
        ResponseSpec s = Delegated({"leaf-good"});
        s.singles[0].thisUpdate = thisUpdateFromNow;
        return s;
    };
    // thisUpdate is relative to now in the builder, so the crlTime is chosen
    // relative to the same clock: thisUpdate = now - 7 days exactly, crlTime
    // = now rounded to the second.
    C();  // the corpus is made first: its minutes must not pass between the two clocks
    const std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", std::gmtime(&now));
    const Bytes crlTime = Der(0x30, DerGeneralizedTime(text));

    ResponseSpec atLimit = historical(-7 * 86400);
    atLimit.singles[0].extensions = {{"1.2.643.2.2.47.5", true, crlTime}};
    // The builder takes its own "now": a second may have passed between the
    // two clocks, so the limit case is made one second inside.
    atLimit.singles[0].thisUpdate += 1;
    CResponse ok;
    ImportInto(ok, BuildResponse(atLimit));
    ASSERT_NE(ok.get_SRHistoricalRequest(0), nullptr);
    ASSERT_NE(ok.get_SRHistoricalRequest(0)->get_crlTime(), nullptr);
    EXPECT_EQ(ok.get_SRAdditionalExtensions(0), nullptr);

    ResponseSpec tooOld = historical(-7 * 86400 - 60);
    tooOld.singles[0].extensions = {{"1.2.643.2.2.47.5", true, crlTime}};
    CResponse old;
    EXPECT_HRESULT(PKI::OCSP::kThisUpdateExpired, ImportInto(old, BuildResponse(tooOld)));

    // Without crlTime no age is checked.
    ResponseSpec noTime = historical(-400 * 86400);
    noTime.singles[0].extensions = {{"1.2.643.2.2.47.5", true, Der(0x30, {})}};
    CResponse any;
    ImportInto(any, BuildResponse(noTime));
    EXPECT_EQ(any.get_SRHistoricalRequest(0)->get_crlTime(), nullptr);

    // A policy of two hours accepts what seven days would not.
    PolicyHives hives;
    hives.SetMachine({"\"ThisUpdateAccuracy\"=\"h\"", "\"ThisUpdateAccuracyUnits\"=dword:00000002"});
    ResponseSpec hourOld = historical(-3600);
    hourOld.singles[0].extensions = {{"1.2.643.2.2.47.5", true, crlTime}};
    ResponseSpec threeHours = historical(-3 * 3600);
    threeHours.singles[0].extensions = {{"1.2.643.2.2.47.5", true, crlTime}};
    CResponse strict;
    ImportInto(strict, BuildResponse(hourOld));
    EXPECT_HRESULT(PKI::OCSP::kThisUpdateExpired, ImportInto(strict, BuildResponse(threeHours)));

    // Counts whose limit would lie before the calendar's start (and those
    // beyond a signed 32-bit number) are no limit; in seconds the largest
    // count is 136 years, still a limit in the past.
    ResponseSpec ancient = historical(-400 * 86400);
    ancient.singles[0].extensions = {{"1.2.643.2.2.47.5", true, crlTime}};
    const Bytes ancientDer = BuildResponse(ancient);
    const struct {
        const char* units;
        const char* count;
    } limits[] = {{"d", "00030000"}, {"d", "000f423f"}, {"d", "80000000"}, {"d", "ffffffff"},
                  {"n", "80000000"}, {"n", "ffffffff"}, {"s", "80000000"}, {"s", "ffffffff"}};
    for (const auto& l : limits) {
        SCOPED_TRACE(std::string(l.units) + " " + l.count);
        hives.SetMachine({std::string("\"ThisUpdateAccuracy\"=\"") + l.units + "\"",
                          std::string("\"ThisUpdateAccuracyUnits\"=dword:") + l.count});
        CResponse r;
        EXPECT_HRESULT(S_OK, ImportInto(r, ancientDer));
    }
}

TEST(ResponseImport, SingleExtensionsAreSortedIntoTheirPlaces)
{
    ResponseSpec s = Delegated({"leaf-good"});
    const Bytes crlId = Der(0x30, Der(0xA0, Der(0x16, {'h', 't', 't', 'p', ':', '/', '/', 'c'})));
    s.singles[0].extensions = {{"1.3.6.1.5.5.7.48.1.6", false, DerGeneralizedTime("20200101000000")},
                               {"1.2.3.4", true, {0x05, 0x00}},
                               {"1.3.6.1.5.5.7.48.1.3", false, crlId},
                               {"1.2.3.5", false, {0x05, 0x00}}};
    s.extensions = {{"1.2.3.6", false, {0x05, 0x00}}, {"1.3.6.1.5.5.7.48.1.2", false, DerOctetString({9, 9})}};
    CResponse r;
    ImportInto(r, BuildResponse(s));
    ASSERT_NE(r.get_SRArchiveCutoff(0), nullptr);
    EXPECT_EQ(*r.get_SRArchiveCutoff(0), CDateTime::FromFields(2020, 1, 1));
    ASSERT_NE(r.get_SRCRLReference(0), nullptr);
    ASSERT_NE(r.get_SRCRLReference(0)->get_crlUrl(), nullptr);
    EXPECT_EQ(*r.get_SRCRLReference(0)->get_crlUrl(), "http://c");
    EXPECT_EQ(r.get_SRHistoricalRequest(0), nullptr);
    const ASN1::CExtensions* others = r.get_SRAdditionalExtensions(0);
    ASSERT_NE(others, nullptr);
    ASSERT_EQ(others->size(), 2u);
    EXPECT_STREQ(others->front().get_extnID(), "1.2.3.4");
    EXPECT_TRUE(others->front().get_critical());
    EXPECT_STREQ(others->back().get_extnID(), "1.2.3.5");
    ASSERT_EQ(r.get_AdditionalExtensions().size(), 1u);
    EXPECT_STREQ(r.get_AdditionalExtensions().front().get_extnID(), "1.2.3.6");
    EXPECT_TRUE(r.get_HasNonce());
    const Bytes nonce = DerOctetString({9, 9});
    EXPECT_TRUE(r.VerifyNonce(nonce.data(), static_cast<DWORD>(nonce.size())));
}

TEST(ResponseImport, StateRulesAndIndexes)
{
    CResponse r;
    EXPECT_HRESULT(OLE_E_BLANK, r.get_Status());
    EXPECT_HRESULT(OLE_E_BLANK, r.get_SRNumber());
    EXPECT_HRESULT(OLE_E_BLANK, r.Verify(nullptr, nullptr));
    EXPECT_HRESULT(OLE_E_BLANK, r.VerifyCertificate(nullptr, false, nullptr, 0));
    ImportInto(r, C().Response("multi"));
    // The response has two single responses, indexes 0 and 1, so 2 is the first invalid one.
    EXPECT_HRESULT(CRYPT_E_INVALID_INDEX, r.get_SRStatus(2));
    EXPECT_HRESULT(CRYPT_E_INVALID_INDEX, r.get_SRArchiveCutoff(2));
    EXPECT_HRESULT(CRYPT_E_INVALID_INDEX, r.VerifySR(2, nullptr, nullptr));
    // The largest index catches a bounds check that adds one before comparing: the sum would wrap
    // to 0 and pass.
    EXPECT_HRESULT(CRYPT_E_INVALID_INDEX, r.get_SRCertID(0xFFFFFFFF));
}

TEST(ResponseImport, CopyAssignAndReimport)
{
    TrustCorpusRoot trust;
    CResponse first;
    ImportInto(first, C().Response("rother"));
    ASSERT_EQ(first.get_Certificates()->size(), 3u);
    // Looks the responder up before copying, so that the null check on the copy means something. A
    // certificate found embedded is a pointer out of the response's own list, which a copy must
    // not share.
    ASSERT_NE(first.get_OCSPCertificate(nullptr, 0), nullptr);
    ImplOf(first).receivedOnline = true;

    CResponse copy(first);
    EXPECT_EQ(copy.get_Certificates()->size(), 3u);
    EXPECT_TRUE(ImplOf(copy).receivedOnline);
    EXPECT_EQ(ImplOf(copy).ocspCertificate, nullptr);  // verification state is not copied

    CResponse assigned;
    assigned = first;
    EXPECT_EQ(assigned.get_SRNumber(), 1u);
    const CResponse& itself = assigned;
    // Self-assignment must keep the response; an assignment that cleared the target before reading
    // the source would leave nothing to copy.
    assigned = itself;
    EXPECT_EQ(assigned.get_SRNumber(), 1u);

    // A new import discards everything of the old response.
    ImportInto(first, C().Response("nocerts"));
    // After an import the list itself is there even when no certificates were embedded: it is
    // empty, not null.
    EXPECT_TRUE(first.get_Certificates()->empty());
    EXPECT_EQ(ImplOf(first).ocspCertificate, nullptr);
    EXPECT_TRUE(ImplOf(first).srAuthorized.empty());
    // The flag was set by hand on the old response. If it survived, a response imported from
    // memory would pass for one received online.
    EXPECT_FALSE(ImplOf(first).receivedOnline);

    // Copies of an empty object are empty.
    CResponse empty;
    CResponse emptyCopy(empty);
    EXPECT_HRESULT(OLE_E_BLANK, emptyCopy.get_Status());
    first = empty;
    EXPECT_HRESULT(OLE_E_BLANK, first.get_Status());
}

TEST(ResponseImport, NonceAgainstTheRequest)
{
    const auto withNonce = RequestFor({"leaf-good"}, true);
    const Bytes echoed = OpenSslAnswer(*withNonce, "resp-delegated");
    CResponse r;
    ImportInto(r, echoed, withNonce.get());
    EXPECT_TRUE(r.get_HasNonce());
    const CBlob& nonce = Detail::CRequestAccess::impl(*withNonce).nonce;
    EXPECT_TRUE(r.VerifyNonce(nonce.pbData(), nonce.cbData()));
    const Bytes other = DerOctetString({1, 2, 3});
    EXPECT_FALSE(r.VerifyNonce(other.data(), static_cast<DWORD>(other.size())));

    // A response without nonce to a request with one: refused, but readable.
    CResponse plain;
    EXPECT_HRESULT(PKI::OCSP::kNonceMismatch, ImportInto(plain, C().Response("revoked"), withNonce.get()));
    EXPECT_EQ(plain.get_SRNumber(), 1u);

    // Neither has one: fine. The other request's nonce differs: refused.
    const auto without = RequestFor({"leaf-good"}, false);
    ImportInto(plain, C().Response("revoked"), without.get());
    EXPECT_HRESULT(PKI::OCSP::kNonceMismatch, ImportInto(plain, C().Response("good"), withNonce.get()));
    // An unsuccessful response is not checked.
    const Bytes tryLater = BuildUnsuccessful(3);
    ImportInto(plain, tryLater, withNonce.get());
}

}  // namespace
}  // namespace qvtest::response

namespace qvtest::response {
namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;

// Truncations, over-long input, wrong tags, huge lengths and certificates
// that do not parse: every refusal is thrown and leaves the object empty,
// even when it held a response before.
#define EXPECT_HRESULT_FAILS_EMPTY(bytes)                                               \
    do {                                                                                \
        ImportInto(r, der);                                                             \
        EXPECT_NE(ThrownHResult([&] { ImportInto(r, bytes); }), S_OK);                  \
        EXPECT_EQ(ThrownHResult([&] { r.get_Status(); }), OLE_E_BLANK);                 \
    } while (0)

TEST(ResponseImport, MalformedInputIsRefusedWhole)
{
    const Bytes der = Corpus::Get().Response("rother");  // three embedded certificates
    CResponse r;
    // For changes that may or may not break the encoding: true when the import succeeded, or when
    // it threw and left the object empty. Only CAtlException is caught, so any other exception
    // escapes and fails the test.
    const auto refusedAndEmpty = [&](const Bytes& bytes) {
        ImportInto(r, der);
        bool thrown = false;
        try {
            ImportInto(r, bytes);
        } catch (const CAtlException&) {
            thrown = true;
        }
        // A changed byte in the signature, for example, still parses, because the import does not
        // verify signatures.
        if (!thrown)
            return true;  // some changes still make a response
        return ThrownHResult([&] { r.get_Status(); }) == OLE_E_BLANK;
    };
    // Covers each cut from the empty input to one byte short of the whole, so every length field
    // is at some point left with too few bytes behind it.
    for (std::size_t n = 0; n < der.size(); ++n) {
        const Bytes prefix(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_HRESULT_FAILS_EMPTY(prefix);
    }
    Bytes longer = der;
    longer.push_back(0);
    EXPECT_HRESULT_FAILS_EMPTY(longer);
    for (std::size_t i = 0; i < der.size(); ++i) {
        // The three masks change the lowest bit, the highest bit and all bits. On a SEQUENCE tag,
        // 0x30, they give 0x31, 0xB0 and 0xCF; on a length byte, 0x80 switches between the short
        // and the long form.
        for (const unsigned char flip : {0x01, 0x80, 0xFF}) {
            Bytes changed = der;
            changed[i] ^= flip;
            ASSERT_TRUE(refusedAndEmpty(changed)) << "byte " << i;
        }
    }
    // A length field claiming far more than there is.
    Bytes huge = {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x0A, 0x01, 0x00};
    // The four length bytes claim 2147483647 bytes where only three follow. The length has to be
    // compared with what is left before anything is allocated or added to a pointer.
    EXPECT_HRESULT_FAILS_EMPTY(huge);
}

}  // namespace
}  // namespace qvtest::response

namespace qvtest::response {
namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;

// `der` with the first SEQUENCE whose contents begin with `prefix` replaced
// by `to`, and every length around it made right again.
Bytes Replace(const Bytes& der, std::size_t& pos, std::size_t end, const Bytes& prefix, const Bytes& to)
{
    // Walks the elements from pos to end and returns them rebuilt. pos is shared with the caller
    // and stands at end on return. The input must be well-formed DER with one-byte tags, as no
    // length is checked against the buffer.
    Bytes out;
    while (pos < end) {
        const std::size_t start = pos;
        const unsigned char tag = der[pos++];
        std::size_t len = der[pos++];
        // Long form: the low seven bits count the length bytes that follow, most significant
        // first. 82 01 2C gives n = 2 and len = 0x012C = 300.
        if (len & 0x80) {
            const std::size_t n = len & 0x7F;
            len = 0;
            for (std::size_t i = 0; i < n; ++i)
                len = (len << 8) | der[pos++];
        }
        const std::size_t contentEnd = pos + len;
        // The prefix is compared with the contents, after tag and length. A match is replaced
        // whole and not searched further, so nothing inside the replacement is touched.
        if (tag == 0x30 && len >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), der.begin() + static_cast<std::ptrdiff_t>(pos))) {
            out.insert(out.end(), to.begin(), to.end());
        } else if (tag & 0x20) {
            // Constructed elements are rebuilt from their changed contents. Der computes the
            // length anew at each level on the way out, which is what keeps the enclosing lengths
            // right when the replacement has another size.
            const Bytes inner = Replace(der, pos, contentEnd, prefix, to);
            const Bytes element = Der(tag, inner);
            out.insert(out.end(), element.begin(), element.end());
        } else {
            // Primitive elements are copied with their headers unchanged. An OCTET STRING is one
            // of them, so DER nested inside it is not reached.
            out.insert(out.end(), der.begin() + static_cast<std::ptrdiff_t>(start),
                       der.begin() + static_cast<std::ptrdiff_t>(contentEnd));
        }
        // The replacing and copying branches have not moved past the contents yet; after the
        // recursion pos is already here.
        pos = contentEnd;
    }
    return out;
}

// A single response that names its certificate by another ReqCert choice
// than a CertID (here certHash) cannot be matched to anything asked: it is
// refused at import.
TEST(ResponseImport, SingleResponseWithoutCertID)
{
    ResponseSpec spec = RootSigned({"inter-ca"});
    spec.bare = true;  // no OCTET STRING between us and the single response
    const Bytes der = BuildResponse(spec);
    // The CertID: a SEQUENCE that opens with the SHA-1 AlgorithmIdentifier.
    const Bytes certID = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
    // certHash is choice [3]: A3 16, then an OCTET STRING 04 14 with 20 filler bytes, 24 bytes in
    // all. The value is irrelevant, as only the kind of identifier decides.
    const Bytes certHash = Der(0xA3, DerOctetString(Bytes(20, 0xAB)));
    std::size_t pos = 0;
    const Bytes changed = Replace(der, pos, der.size(), certID, certHash);
    // If the prefix had not been found, the response would be unchanged and the refusal below
    // would be testing nothing.
    ASSERT_NE(changed, der);
    CResponse r;
    // The edit also breaks the signature, but the import does not look at it, so this code comes
    // from the missing CertID alone.
    EXPECT_HRESULT(CRYPT_E_NOT_FOUND, ImportInto(r, changed));
    EXPECT_HRESULT(OLE_E_BLANK, r.get_Status());
}

}  // namespace
}  // namespace qvtest::response
