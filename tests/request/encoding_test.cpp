// Making and exporting the DER: the cached encoding and its nonce, what
// drops them, the nonce's form, the size protocol of Export, and the
// failures of an incomplete request.
#include "request_support.h"

#include <quorvex/msg/ocsp.h>
#include <quorvex/msg/ocsp_ext.h>

#include <cstdio>
#include <functional>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;
using namespace qvtest::request;

// Exports requests and looks at both the bytes and the state behind them. Export makes the
// encoding if none is cached, keeps it together with its nonce, and hands out the same bytes until
// a change of content drops both. The tests therefore follow a fixed order of setting, exporting
// and changing, and read the cache through ImplOf. A request that cannot be encoded fails while it
// is being made, leaves no encoding behind and is traced under the two names here.
const char* const kMakeRequest = "Velkaro::PKI::OCSP::Client::CRequest::Impl::MakeRequest";
const char* const kImplFile = "OCSPRequest_Impl.cpp";

// Certificates shared by the tests, loaded when a Pki is constructed. Passing the issuer along
// with a leaf spares these requests the issuer search.
struct Pki {
    CCertContextPtr issuer = PkiCert("intermediate-ca.der");
    CCertContextPtr rsa = PkiCert("leaf-rsa.der");
    CCertContextPtr ec = PkiCert("leaf-ec.der");
};

// The nonce extension's value in an exported request (empty when none).
std::vector<BYTE> NonceOf(const std::vector<unsigned char>& der)
{
    CRequestMessage message;
    message.decode(der);
    // The extension list pointer is null when the request carries no extensions. The value
    // returned includes the OCTET STRING header, so an 8-octet nonce comes back as 10 bytes.
    if (const auto* extensions = message.get_requestExtensions())
        if (const auto* nonce = extensions->find("1.3.6.1.5.5.7.48.1.2"))
            return {nonce->get_extnValue().begin(), nonce->get_extnValue().end()};
    return {};
}

TEST(RequestEncoding, ANewRequestHasNoCertIdToEncode)
{
    TraceCapture trace;
    CRequest request;
    DWORD size = 0;
    // Even a pure size query has to make the encoding to know its length, so the missing CertID
    // shows up here.
    EXPECT_HRESULT(CRYPT_E_NOT_FOUND, request.Export(nullptr, &size));
    EXPECT_TRUE(trace.Has(kMakeRequest, kImplFile, "CertID is not specified for request[0]")) << trace.text();
    EXPECT_TRUE(ImplOf(request).encoded.empty());

    // The second of two single requests lacks its CertID.
    Pki pki;
    request.put_SRCertIDFromCert(pki.rsa.get(), pki.issuer.get(), 0, nullptr);
    request.AddSingleRequest();
    request.put_UseAcceptableResponses(true);  // drops the (empty) cache
    EXPECT_HRESULT(CRYPT_E_NOT_FOUND, request.Export(nullptr, &size));
    // The index in the message tells this failure from the first one, which the same trace still
    // holds.
    EXPECT_TRUE(trace.Has(kMakeRequest, kImplFile, "CertID is not specified for request[1]")) << trace.text();
}

TEST(RequestEncoding, TraceLinesOfMakingARequest)
{
    Pki pki;
    CRequest request(pki.rsa.get(), pki.issuer.get());
    // Made after the request, so it records the export and not the construction.
    TraceCapture trace;
    ExportBytes(request);
    const std::string text = trace.text();
    // Position from which the next message is searched. Moving it past each hit makes the loop
    // check the order and not just the presence of the lines.
    size_t at = 0;
    for (const char* message : {"Making request...", "Filling SRs...", "Filling extensions...", "Encoding request...",
                                "Making request... OK."}) {
        SCOPED_TRACE(message);
        EXPECT_TRUE(trace.Has(kMakeRequest, kImplFile, message)) << text;
        // The prefix and the line break pin down the complete message. Without the line break
        // "Making request..." would also match the start of "Making request... OK."
        const auto next = text.find(std::string(") : ") + message + "\n", at);
        ASSERT_NE(next, std::string::npos) << "out of order";
        at = next + 1;
    }
    // A cached encoding is handed out without making anything.
    const auto before = text.size();
    ExportBytes(request);
    EXPECT_EQ(trace.text().size(), before);
}

TEST(RequestEncoding, TheNonceLivesAsLongAsTheEncoding)
{
    Pki pki;
    CRequest request(pki.rsa.get(), pki.issuer.get());
    const auto first = ExportBytes(request);
    // Equal bytes prove that the cache was used: a second encoding would carry a new random nonce.
    EXPECT_EQ(ExportBytes(request), first);

    // Setting the value it already has keeps the encoding.
    request.put_UseNonce(true);
    request.put_UseAcceptableResponses(false);
    EXPECT_FALSE(ImplOf(request).encoded.empty());
    EXPECT_EQ(ExportBytes(request), first);

    // A real change of the flag drops the encoding, and switching it back does not bring the old
    // one back: the next export draws a new nonce of the same length.
    request.put_UseNonce(false);
    EXPECT_TRUE(NonceOf(ExportBytes(request)).empty());
    request.put_UseNonce(true);
    const auto second = ExportBytes(request);
    EXPECT_NE(NonceOf(second), NonceOf(first));
    EXPECT_EQ(NonceOf(second).size(), NonceOf(first).size());
}

TEST(RequestEncoding, NonceLengthFromPolicy)
{
    Pki pki;
    struct Case {
        const char* policy;  // null: no value
        size_t random;
    };
    // The policy digits are hexadecimal, so 20 means 32 octets and 80 means 128. The values 1 and
    // 128 are the two ends of the accepted range.
    const Case cases[] = {{nullptr, 8}, {"\"NonceLength\"=dword:00000008", 8}, {"\"NonceLength\"=dword:00000020", 32},
                          {"\"NonceLength\"=dword:00000001", 1}, {"\"NonceLength\"=dword:00000080", 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy ? c.policy : "default");
        PolicyHives hives;
        if (c.policy)
            hives.SetMachine({c.policy});
        CRequest request(pki.rsa.get(), pki.issuer.get());
        const auto nonce = NonceOf(ExportBytes(request));
        // 04, the length (long form from 128 octets) and the random octets.
        const std::vector<BYTE> header =
            c.random < 0x80 ? std::vector<BYTE>{0x04, static_cast<BYTE>(c.random)}
                            : std::vector<BYTE>{0x04, 0x81, static_cast<BYTE>(c.random)};
        // Fatal, since the next line reads header.size() bytes from the start of the nonce. For 32
        // octets the header is 04 20 and the total 34; for 128 it is 04 81 80 and the total 131.
        ASSERT_EQ(nonce.size(), c.random + header.size());
        EXPECT_EQ(std::vector<BYTE>(nonce.begin(), nonce.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
        // The request keeps the nonce in the same form as it is sent, header included.
        EXPECT_EQ(ImplOf(request).nonce.bytes(), nonce);
    }
}

// A nonce without content protects nothing, and a policy value taken as it
// stands made 256 MiB requests (and reached the DER writer's 4 GiB bound).
TEST(RequestEncoding, NonceLengthsThatMakeNoSoundRequestAreRefused)
{
    Pki pki;
    // 0 and 129 lie just outside the range on either side; the other two are far beyond it, up to
    // the largest DWORD.
    for (const DWORD length : {0u, 129u, 0x10000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        char line[40];
        // Eight zero-padded hex digits, so the line takes 28 characters and a terminator, well
        // within the 40 available.
        std::snprintf(line, sizeof line, "\"NonceLength\"=dword:%08x", static_cast<unsigned>(length));
        PolicyHives hives;
        hives.SetMachine({line});
        TraceCapture trace;
        // Construction succeeds with the bad policy value in place; the length is judged when the
        // request is encoded.
        CRequest request(pki.rsa.get(), pki.issuer.get());
        EXPECT_HRESULT(NTE_BAD_LEN, ExportBytes(request));
        EXPECT_TRUE(ImplOf(request).encoded.empty());
        EXPECT_TRUE(trace.Has(kMakeRequest, kImplFile,
                              "NonceLength " + std::to_string(length) + " is out of range (1..128)"))
            << trace.text();
        // Without a nonce the length is not used.
        request.put_UseNonce(false);
        EXPECT_TRUE(NonceOf(ExportBytes(request)).empty());
    }
}

// What Export writes, a reader of the message (Import, a responder) must
// take: an extension that would be written twice is refused when the
// request is made, with the duplicate's name traced. Nothing is taken over
// silently: the caller's own value and the one the request makes may differ.
TEST(RequestEncoding, AnExtensionThatWouldBeWrittenTwiceIsRefused)
{
    Pki pki;
    // An empty DER SEQUENCE, used as the value of the listed extensions; the cases turn on the
    // OIDs, not on the content.
    const std::vector<BYTE> empty{0x30, 0x00};
    // Builds a non-critical extension per OID, in the order given and with repeats kept, which is
    // what the duplicate cases need.
    auto list = [&](std::initializer_list<const char*> oids) {
        ASN1::CExtensions out;
        for (const char* oid : oids)
            out.push_back(ASN1::CExtension(oid, false, empty));
        return out;
    };
    struct Case {
        const char* name;
        std::function<void(CRequest&)> conflict;  // makes the duplicate
        std::function<void(CRequest&)> alone;     // the same without the second one
        // What the message calls the duplicate: a name for extensions that the request can also
        // make itself, the dotted OID for others.
        const char* traced;
    };
    const Case cases[] = {
        {"acceptable responses in the list and from the flag",
         [&](CRequest& r) {
             const auto l = list({"1.3.6.1.5.5.7.48.1.4"});
             r.put_AdditionalExtensions(&l);
             r.put_UseAcceptableResponses(true);
         },
         [&](CRequest& r) {
             const auto l = list({"1.3.6.1.5.5.7.48.1.4"});
             r.put_AdditionalExtensions(&l);
             r.put_UseAcceptableResponses(false);
         },
         "AcceptableResponses"},
        {"one OID twice in the request's list",
         [&](CRequest& r) {
             // The two equal OIDs are not neighbours, so comparing adjacent entries would not be
             // enough to find them.
             const auto l = list({"1.2.3.4", "1.2.3.5", "1.2.3.4"});
             r.put_AdditionalExtensions(&l);
         },
         [&](CRequest& r) {
             const auto l = list({"1.2.3.4", "1.2.3.5"});
             r.put_AdditionalExtensions(&l);
         },
         "1.2.3.4"},
        {"CRL locator in a single request's list and from the certificate",
         [&](CRequest& r) {
             const auto l = list({"1.2.643.2.2.47.2"});
             r.put_SRAdditionalExtensions(&l, 0);
             // This leaf has distribution points, so the call really adds a CRL locator next to
             // the one in the list.
             r.put_SRCRLLocatorFromCertCDP(pki.rsa.get(), 0);
         },
         [&](CRequest& r) { r.put_SRCRLLocatorFromCertCDP(pki.rsa.get(), 0); }, "CRL Locator"},
        {"one OID twice in a single request's list",
         [&](CRequest& r) {
             const auto l = list({"1.2.3.6", "1.2.3.6"});
             r.put_SRAdditionalExtensions(&l, 0);
         },
         [&](CRequest& r) {
             const auto l = list({"1.2.3.6"});
             r.put_SRAdditionalExtensions(&l, 0);
         },
         "1.2.3.6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            TraceCapture trace;
            CRequest request(pki.rsa.get(), pki.issuer.get());
            c.conflict(request);
            EXPECT_HRESULT(HResultFromWin32(ERROR_OBJECT_ALREADY_EXISTS), ExportBytes(request));
            EXPECT_TRUE(ImplOf(request).encoded.empty());
            EXPECT_TRUE(trace.Has(kMakeRequest, kImplFile, std::string("Duplicated extension: ") + c.traced))
                << trace.text();
        }
        // The counterpart, on a fresh request without the second extension, must export and
        // decode. That ties the refusal above to the duplicate and not to the extension as such.
        CRequest request(pki.rsa.get(), pki.issuer.get());
        c.alone(request);
        const auto der = ExportBytes(request);
        CRequestMessage message;
        EXPECT_HRESULT(S_OK, message.decode(der));
    }
}

TEST(RequestEncoding, ExportSizeProtocol)
{
    Pki pki;
    CRequest request(pki.rsa.get(), pki.issuer.get());
    DWORD size = 0;
    // With a null buffer the call succeeds and reports the length needed.
    request.Export(nullptr, &size);
    ASSERT_GT(size, 0u);
    const DWORD needed = size;

    // Four bytes more than needed, filled with a pattern, so that writing too early or too far
    // would show.
    std::vector<BYTE> buffer(needed + 4, 0xEE);
    size = needed - 1;
    EXPECT_HRESULT(HResultFromWin32(ERROR_MORE_DATA), request.Export(buffer.data(), &size));
    // A buffer that is too small still gets the required size back, so the caller can allocate and
    // call again.
    EXPECT_EQ(size, needed);
    EXPECT_EQ(buffer[0], 0xEE);  // nothing written

    size = needed + 4;
    request.Export(buffer.data(), &size);
    // On success the size changes from the capacity offered to the length written.
    EXPECT_EQ(size, needed);
    EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + needed), ImplOf(request).encoded.bytes());
    EXPECT_EQ(buffer[needed], 0xEE);

    EXPECT_HRESULT(E_INVALIDARG, request.Export(buffer.data(), nullptr));
}

TEST(RequestEncoding, ANewSingleRequestWaitsForItsCertId)
{
    Pki pki;
    CRequest request(pki.rsa.get(), pki.issuer.get());
    const auto one = ExportBytes(request);
    request.AddSingleRequest();
    // Adding a single request keeps the cache, so this export returns the old one-entry message.
    // Encoding again at this point would fail, because request 1 has no CertID yet.
    EXPECT_EQ(ExportBytes(request), one);
    // Setting the CertID drops the cache, and the next export holds both entries.
    request.put_SRCertIDFromCert(pki.ec.get(), pki.issuer.get(), 1, nullptr);
    CRequestMessage message;
    message.decode(ExportBytes(request));
    EXPECT_EQ(message.get_requestList().size(), 2u);
}

TEST(RequestEncoding, EveryContentChangeDropsTheCache)
{
    Pki pki;
    const CExtHistoricalRequest historical;
    const ASN1::CExtensions extensions;
    struct Case {
        const char* name;
        std::function<void(CRequest&)> change;
    };
    // Many of these calls pass null, an empty list or the value already present, and still drop
    // the cache. The two flags differ: they keep it when the value stays the same, so their rows
    // pass a new one.
    const Case cases[] = {
        {"put_UseNonce", [](CRequest& r) { r.put_UseNonce(false); }},
        {"put_UseAcceptableResponses", [](CRequest& r) { r.put_UseAcceptableResponses(true); }},
        {"put_SRCertID", [](CRequest& r) { r.put_SRCertID(r.get_SRCertID(0), 0); }},
        {"put_SRCertIDFromCert", [&](CRequest& r) { r.put_SRCertIDFromCert(pki.rsa.get(), pki.issuer.get(), 0, nullptr); }},
        {"put_SRCertIDFromCert failing",
         [&](CRequest& r) {
             // The cache is dropped before the failure is known, so callers cannot count on the
             // old encoding after an exception.
             EXPECT_HRESULT(CRYPT_E_SIGNER_NOT_FOUND, r.put_SRCertIDFromCert(PkiCert("leaf-lone.der").get(), nullptr, 0, nullptr));
         }},
        {"put_AdditionalExtensions", [](CRequest& r) { r.put_AdditionalExtensions(nullptr); }},
        {"put_SRHistoricalRequest", [&](CRequest& r) { r.put_SRHistoricalRequest(&historical, 0); }},
        {"put_SRServiceLocator", [](CRequest& r) { r.put_SRServiceLocator(nullptr, 0); }},
        {"put_SRCRLLocator", [](CRequest& r) { r.put_SRCRLLocator(nullptr, 0); }},
        {"put_SRAdditionalExtensions", [&](CRequest& r) { r.put_SRAdditionalExtensions(&extensions, 0); }},
        {"put_SRServiceLocatorFromCertAIA", [&](CRequest& r) { r.put_SRServiceLocatorFromCertAIA(pki.rsa.get(), 0); }},
        {"put_SRCRLLocatorFromCertCDP failing",
         [&](CRequest& r) {
             // The EC leaf gives the missing-extension error, which makes it the input for the
             // failing variant.
             EXPECT_HRESULT(HResultFromWin32(ERROR_FILE_NOT_FOUND), r.put_SRCRLLocatorFromCertCDP(pki.ec.get(), 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRequest request(pki.rsa.get(), pki.issuer.get());
        // Fills both caches; on a new request the emptiness checks below would pass without any
        // change.
        ExportBytes(request);
        c.change(request);
        EXPECT_TRUE(ImplOf(request).encoded.empty());
        EXPECT_TRUE(ImplOf(request).nonce.empty());
    }
    // Transport settings and the AIA address are not part of the encoding.
    CRequest request(pki.rsa.get(), pki.issuer.get());
    ExportBytes(request);
    request.put_OCSPAddress(L"http://x.test/");
    request.put_OCSPAddressFromCertAIA(pki.rsa.get(), 0);
    request.put_ProxyAddress(L"http://p.test:1");
    // One check covers the three calls above: nothing exports in between, so a drop by any of them
    // would still be visible.
    EXPECT_FALSE(ImplOf(request).encoded.empty());
}

TEST(RequestEncoding, ExportMakesNoPolicyCheck)
{
    PolicyHives hives;
    // Both restrictions are in force before the request is made, yet the unsigned request with its
    // nonce is exported. Code that relies on Export alone does not get these policies applied.
    hives.SetMachine({"\"DisableNonce\"=dword:00000001", "\"DisableUnsignedRequests\"=dword:00000001"});
    Pki pki;
    CRequest request(pki.rsa.get(), pki.issuer.get());
    EXPECT_FALSE(NonceOf(ExportBytes(request)).empty());
}

}  // namespace
