// The request object: defaults from policy, copy, assignment and reset, the
// signed state, index checks, the per-single-request extensions, the
// additional extensions and the transport settings.
#include "request_support.h"
#include <quorvex/ResultCodes.h>

#include <quorvex/msg/ocsp.h>
#include <quorvex/msg/ocsp_ext.h>

#include <functional>
#include <memory>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;
using namespace qvtest::request;

// Drives a request through its setters and getters and looks into its Impl for state such as the
// cached encoding, the nonce and the flags for explicitly set addresses. ExportBytes fills the
// cache; content setters drop it and transport setters leave it, so comparing exported bytes shows
// which kind of change took place. Policy is read when a request is constructed, copied or
// assigned, so each test writes its hives before that step. FilledRequest supplies a populated
// request, MarkSigned freezes one, and ContentCalls lists the operations that must respect the
// frozen state and the index range.
constexpr HRESULT kWrongState = XACT_E_WRONGSTATE;
constexpr HRESULT kBadIndex = CRYPT_E_INVALID_INDEX;
constexpr const char* kSignedAlgorithm = "1.2.840.113549.1.1.11";

// Stands for a request that Sign has frozen: what makes a request signed is
// a non-empty signature algorithm.
void MarkSigned(CRequest& request)
{
    ImplOf(request).signatureAlgorithm = kSignedAlgorithm;
}

// The bytes are the whole extension value, DER tag and length included: {0x04, 0x02, 0x01, 0x02}
// is an OCTET STRING holding 01 02. Passing them raw lets tests build malformed nonces too.
ASN1::CExtension NonceExtension(std::vector<BYTE> octetString)
{
    return ASN1::CExtension("1.3.6.1.5.5.7.48.1.2", false, octetString);
}

ASN1::CExtension Private(const char* oid, bool critical = false)
{
    // A DER NULL, enough for tests that look at the OID, the critical flag or the number of
    // extensions.
    static const BYTE value[] = {0x05, 0x00};
    return ASN1::CExtension(oid, critical, value);
}

// ---- Defaults -------------------------------------------------------------

TEST(RequestDefaults, WithoutPolicy)
{
    CRequest request;
    // A new request already has one single request with an empty CertID, so index 0 is valid at
    // once and 1 is the first bad index.
    EXPECT_EQ(request.get_SRNumber(), 1u);
    const CCertID id = request.get_SRCertID(0);
    EXPECT_TRUE(id.empty());
    EXPECT_TRUE(id.get_issuerNameHash().empty());
    EXPECT_STREQ(id.get_hashAlgorithm().get_algorithm(), "");
    EXPECT_HRESULT(kBadIndex, request.get_SRCertID(1));
    EXPECT_TRUE(request.get_UseNonce());
    EXPECT_FALSE(request.get_UseAcceptableResponses());
    EXPECT_STREQ(request.get_OCSPAddress(), L"");
    EXPECT_STREQ(request.get_ProxyAddress(), L"");
    EXPECT_EQ(request.get_OCSPAuthType(), AuthAnonym);
    EXPECT_EQ(request.get_ProxyAuthType(), AuthAnonym);
    EXPECT_EQ(request.get_HTTPStatus(), 0u);
    EXPECT_EQ(request.get_ClientCertificate(), nullptr);
    EXPECT_TRUE(request.get_AdditionalExtensions()->empty());
    const auto& d = ImplOf(request);
    EXPECT_FALSE(d.ocspAddressSet);
    EXPECT_FALSE(d.http.proxyAddressSet);
    // Construction encodes nothing and makes no nonce or random provider; these appear when an
    // export needs them.
    EXPECT_TRUE(d.encoded.empty());
    EXPECT_TRUE(d.nonce.empty());
    EXPECT_FALSE(d.randomProvider);
    EXPECT_EQ(&d.request, &request);
}

TEST(RequestDefaults, FromPolicy)
{
    struct Case {
        const char* name;
        std::vector<std::string> machine, user;
        bool nonce, acceptable;
        const wchar_t* address;
        enumAuthTypes auth;
        const wchar_t* proxy;
        enumAuthTypes proxyAuth;
    };
    // Four different values, so a type taken from the wrong setting shows: 8 is Digest, 1 Basic, 2
    // NTLM and 0x10 Negotiate. An https responder must end with Basic, an http one with Digest.
    const std::vector<std::string> authTypes = {
        "\"AuthTypeDefault\"=dword:00000008", "\"AuthSSLTypeDefault\"=dword:00000001",
        "\"ProxyAuthTypeDefault\"=dword:00000002", "\"ProxyAuthSSLTypeDefault\"=dword:00000010"};
    auto with = [&](std::vector<std::string> lines) {
        lines.insert(lines.end(), authTypes.begin(), authTypes.end());
        return lines;
    };
    // Precedence works value by value. In the second row the machine's nonce setting of 1 beats
    // the user's 0, yet the user's acceptable-responses setting still counts because the machine
    // hive has none, and its value 2 reads as true. Where no address is configured, the
    // authentication type stays anonymous.
    const Case cases[] = {
        {"flags from the machine",
         {"\"UseNonceByDefault\"=dword:00000000", "\"UseAcceptRespByDefault\"=dword:00000001"}, {},
         false, true, L"", AuthAnonym, L"", AuthAnonym},
        {"machine wins over user",
         {"\"UseNonceByDefault\"=dword:00000001"}, {"\"UseNonceByDefault\"=dword:00000000",
                                                     "\"UseAcceptRespByDefault\"=dword:00000002"},
         true, true, L"", AuthAnonym, L"", AuthAnonym},
        {"https addresses take the SSL types",
         with({"\"DefaultOCSPURL\"=\"https://ocsp.test/\"", "\"DefaultProxy\"=\"https://proxy.test:8443\""}), {},
         true, false, L"https://ocsp.test/", AuthBasic, L"https://proxy.test:8443", AuthNegotiate},
        {"http addresses take the others",
         with({"\"DefaultOCSPURL\"=\"http://ocsp.test/\"", "\"DefaultProxy\"=\"http://proxy.test:3128\""}), {},
         true, false, L"http://ocsp.test/", AuthDigest, L"http://proxy.test:3128", AuthNTLM},
        {"the scheme is compared case-sensitively",
         with({"\"DefaultOCSPURL\"=\"HTTPS://ocsp.test/\"", "\"DefaultProxy\"=\"Https://proxy.test\""}), {},
         true, false, L"HTTPS://ocsp.test/", AuthDigest, L"Https://proxy.test", AuthNTLM},
        {"addresses from the user hive",
         {}, {"\"DefaultOCSPURL\"=\"http://user.test/ocsp\""},
         true, false, L"http://user.test/ocsp", AuthAnonym, L"", AuthAnonym},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyHives hives;
        // Both hives must be in place before the request below is constructed; later edits would
        // not reach its defaults.
        hives.SetMachine(c.machine);
        hives.SetUser(c.user);
        CRequest request;
        EXPECT_EQ(request.get_UseNonce(), c.nonce);
        EXPECT_EQ(request.get_UseAcceptableResponses(), c.acceptable);
        EXPECT_STREQ(request.get_OCSPAddress(), c.address);
        EXPECT_EQ(request.get_OCSPAuthType(), c.auth);
        EXPECT_STREQ(request.get_ProxyAddress(), c.proxy);
        EXPECT_EQ(request.get_ProxyAuthType(), c.proxyAuth);
        // Addresses from policy are starting values, not explicit choices.
        EXPECT_FALSE(ImplOf(request).ocspAddressSet);
        EXPECT_FALSE(ImplOf(request).http.proxyAddressSet);
    }
}

TEST(RequestDefaults, UnreadablePolicyStopsConstruction)
{
    qvtest::request::TraceCapture trace;
    PolicyHives hives;
    // Read without regard to type, these four bytes would be a plausible little-endian 8. The type
    // mismatch must surface as an error, not as a value or a silent default.
    hives.SetMachine({"\"NonceLength\"=hex:08,00,00,00"});  // REG_BINARY, not REG_DWORD
    EXPECT_HRESULT(HResultFromWin32(ERROR_INVALID_DATA), CRequest request);
    EXPECT_TRUE(trace.Has("Velkaro::PKI::OCSP::Client::CRequest::Impl::LoadGroupPolicy", "OCSPRequest_Impl.cpp",
                          "Loading GP..."))
        << trace.text();
    // A machine hive that cannot be parsed must not look like no policy.
    qvtest::WriteFile(hives.machinePath(), std::string("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\x\n"));
    // The key line lacks its closing bracket. Just the failure is checked, not a particular code,
    // and the hive is replaced after a failed load, so the next construction has to read the file
    // again.
    EXPECT_NE(qvtest::ThrownHResult([] { CRequest request; }), S_OK);
}

// ---- Copy, assignment, reset ------------------------------------------------

// A request with something in every content field.
std::unique_ptr<CRequest> FilledRequest()
{
    auto issuer = PkiCert("intermediate-ca.der");
    auto leaf = PkiCert("leaf-rsa.der");
    auto request = std::make_unique<CRequest>(leaf.get(), issuer.get());
    request->put_UseAcceptableResponses(true);
    request->AddSingleRequest();
    request->put_SRCertIDFromCert(PkiCert("leaf-ec.der").get(), issuer.get(), 1, nullptr);
    // The entries are spread over the two single requests: service locator and additional list at
    // 0, CRL locator and historical request at 1. A copy that mixed up the indexes would then
    // differ in ExpectSameContent.
    request->put_SRServiceLocatorFromCertAIA(leaf.get(), 0);
    request->put_SRCRLLocatorFromCertCDP(leaf.get(), 1);
    CExtHistoricalRequest historical;
    request->put_SRHistoricalRequest(&historical, 1);
    ASN1::CExtensions extensions;
    extensions.push_back(Private("1.3.6.1.4.1.55555.3"));
    request->put_SRAdditionalExtensions(&extensions, 0);
    request->put_AdditionalExtensions(&extensions);
    request->put_OCSPAddress(L"http://responder.test/");
    request->put_OCSPPassword(L"secret");
    // A null proxy address is accepted and leaves an empty string, but still counts as an explicit
    // choice, so proxyAddressSet becomes true. The cast picks one of the overloads for wide and
    // UTF-16 strings.
    request->put_ProxyAddress(static_cast<const wchar_t*>(nullptr));
    // Exporting comes last, so the request is handed out with its encoding and nonce cached; a
    // content setter after this would drop them.
    qvtest::request::ExportBytes(*request);
    return request;
}

// Optional entries are compared by presence; their contents are covered by the encoded bytes at
// the end. The parameters are not const because exporting may fill the cache.
void ExpectSameContent(CRequest& a, CRequest& b)
{
    // An assertion, since the loop uses the count of a to index b. It leaves this helper, not the
    // calling test.
    ASSERT_EQ(a.get_SRNumber(), b.get_SRNumber());
    for (DWORD i = 0; i < a.get_SRNumber(); ++i) {
        EXPECT_TRUE(a.get_SRCertID(i) == b.get_SRCertID(i));
        EXPECT_EQ(a.get_SRHistoricalRequest(i) != nullptr, b.get_SRHistoricalRequest(i) != nullptr);
        EXPECT_EQ(a.get_SRServiceLocator(i) != nullptr, b.get_SRServiceLocator(i) != nullptr);
        EXPECT_EQ(a.get_SRCRLLocator(i) != nullptr, b.get_SRCRLLocator(i) != nullptr);
        EXPECT_EQ(a.get_SRAdditionalExtensions(i) != nullptr, b.get_SRAdditionalExtensions(i) != nullptr);
    }
    EXPECT_EQ(a.get_AdditionalExtensions()->size(), b.get_AdditionalExtensions()->size());
    EXPECT_EQ(a.get_UseNonce(), b.get_UseNonce());
    EXPECT_EQ(a.get_UseAcceptableResponses(), b.get_UseAcceptableResponses());
    EXPECT_STREQ(a.get_OCSPAddress(), b.get_OCSPAddress());
    EXPECT_STREQ(a.get_OCSPPassword(), b.get_OCSPPassword());
    EXPECT_EQ(ImplOf(a).ocspAddressSet, ImplOf(b).ocspAddressSet);
    EXPECT_EQ(ImplOf(a).http.proxyAddressSet, ImplOf(b).http.proxyAddressSet);
    EXPECT_EQ(ImplOf(a).signatureAlgorithm, ImplOf(b).signatureAlgorithm);
    // The cached encoding travels with its nonce.
    EXPECT_EQ(ExportBytes(a), ExportBytes(b));
}

// The source is exported under one policy and copied under another, which separates what a copy
// takes over (content, flags, cached encoding) from what it loads afresh (the policy) or makes for
// itself (the random provider).
TEST(RequestCopy, CopiesContentAndReadsPolicyAnew)
{
    PolicyHives hives;
    auto source = FilledRequest();
    source->put_UseNonce(true);
    const auto before = ExportBytes(*source);
    // Checked first, so that the comparison of the copied certificate further down has something
    // to compare.
    ASSERT_TRUE(ImplOf(*source).firstCertificate);

    // The policy changes between making the source and copying it.
    hives.SetMachine({"\"UseNonceByDefault\"=dword:00000000", "\"NonceLength\"=dword:00000010"});
    auto copy = std::make_unique<CRequest>(*source);
    ExpectSameContent(*source, *copy);
    auto& c = ImplOf(*copy);
    EXPECT_EQ(&c.request, copy.get());
    EXPECT_EQ(c.policy->nonceLength.value, 16u);  // read anew
    EXPECT_TRUE(copy->get_UseNonce());            // the copied choice, not the new default
    EXPECT_FALSE(c.randomProvider);              // not shared
    ASSERT_TRUE(c.firstCertificate);
    EXPECT_EQ(c.firstCertificate->cbCertEncoded, ImplOf(*source).firstCertificate->cbCertEncoded);

    // The copy outlives its source and goes on by itself.
    source.reset();
    // With the source destroyed, equal bytes show that the copy owns its encoding and nonce and
    // borrows nothing from the source.
    EXPECT_EQ(ExportBytes(*copy), before);
    // Switching the nonce off and on again drops the cached encoding and nonce. The next export
    // must therefore make a new nonce, under the copy's policy and with a random provider of its
    // own.
    copy->put_UseNonce(false);
    copy->put_UseNonce(true);
    const auto fresh = ExportBytes(*copy);
    EXPECT_NE(fresh, before);
    EXPECT_TRUE(c.randomProvider);
    EXPECT_EQ(c.nonce.cbData(), 18u);  // 04 10 and 16 bytes, the copy's own policy
}

TEST(RequestCopy, CopyKeepsTheSignedState)
{
    auto source = FilledRequest();
    MarkSigned(*source);
    CRequest copy(*source);
    EXPECT_EQ(ImplOf(copy).signatureAlgorithm, kSignedAlgorithm);
    // The value is flipped, so this is a real change that the copied signed state has to refuse.
    EXPECT_HRESULT(kWrongState, copy.put_UseNonce(!copy.get_UseNonce()));
}

TEST(RequestAssignment, TakesTheSourceAndKeepsItsOwnBinding)
{
    auto source = FilledRequest();
    CRequest target;
    // The target grows to three single requests while the source has two; leftovers from the
    // target would show in the count.
    target.AddSingleRequest();
    target.AddSingleRequest();
    target.put_ProxyAddress(L"http://old.proxy:3128");
    MarkSigned(target);
    // Taken before the assignment and used after it, so the assignment has to fill this Impl in
    // place; replacing it would leave the reference dangling.
    auto& t = ImplOf(target);
    t.level = 5;

    target = *source;
    ExpectSameContent(*source, target);
    EXPECT_EQ(&t.request, &target);
    // The level belongs to the target itself and is not part of what an assignment takes over.
    EXPECT_EQ(t.level, 5u);
    // Assignment from an unsigned request ends the signed state.
    EXPECT_TRUE(t.signatureAlgorithm.empty());
    // Would throw kWrongState if the target still counted as signed.
    target.put_UseNonce(!target.get_UseNonce());

    // The two go on independently.
    source.reset();
    // A second flip restores the copied choice. Both flips drop the cached encoding, so the export
    // below has to encode from the target's own fields after the source is gone.
    target.put_UseNonce(!target.get_UseNonce());
    EXPECT_FALSE(ExportBytes(target).empty());
}

// The request's own nonce and acceptable-responses choices travel with an
// assignment; the policy defaults apply to new requests only. Each choice is
// set against the policy in force, so a dropped one shows.
TEST(RequestAssignment, KeepsTheSourcesNonceAndAcceptableResponsesChoices)
{
    struct Case {
        const char* policy[2];
        bool useNonce, useAcceptable;
    };
    // The rows mirror each other: each choice is tested once as on against a default of off and
    // once as off against a default of on. A flag stuck at either value fails one of them.
    const Case cases[] = {
        {{"\"UseNonceByDefault\"=dword:00000001", "\"UseAcceptRespByDefault\"=dword:00000000"}, false, true},
        {{"\"UseNonceByDefault\"=dword:00000000", "\"UseAcceptRespByDefault\"=dword:00000001"}, true, false},
    };
    const auto issuer = PkiCert("intermediate-ca.der");
    const auto leaf = PkiCert("leaf-rsa.der");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy[0]);
        PolicyHives hives;
        hives.SetMachine({c.policy[0], c.policy[1]});
        CRequest source(leaf.get(), issuer.get());
        source.put_UseNonce(c.useNonce);
        source.put_UseAcceptableResponses(c.useAcceptable);
        CRequest target(leaf.get(), issuer.get());
        // Confirms the premise: before the assignment the target holds the opposite value, so
        // agreement afterwards can come from the assignment alone.
        ASSERT_NE(target.get_UseNonce(), c.useNonce);
        target = source;
        EXPECT_EQ(target.get_UseNonce(), c.useNonce);
        EXPECT_EQ(target.get_UseAcceptableResponses(), c.useAcceptable);
        // Made anew by the target, not taken from a copied encoding.
        target.put_SRCertIDFromCert(leaf.get(), issuer.get(), 0, nullptr);
        CRequestMessage message;
        message.decode(ExportBytes(target));
        const auto* extensions = message.get_requestExtensions();
        // The list pointer can be null when a message has no extensions, hence the test before the
        // lookup.
        const bool nonce = extensions && extensions->find("1.3.6.1.5.5.7.48.1.2");
        const bool acceptable = extensions && extensions->find("1.3.6.1.5.5.7.48.1.4");
        EXPECT_EQ(nonce, c.useNonce);
        EXPECT_EQ(acceptable, c.useAcceptable);
    }
}

TEST(RequestAssignment, SelfAssignmentKeepsEverything)
{
    auto request = FilledRequest();
    const auto before = ExportBytes(*request);
    const DWORD count = request->get_SRNumber();
    // A second name for the same object, so both sides of the assignment are one request. An
    // assignment that cleared its target before reading the source would lose the content here.
    CRequest& same = *request;
    *request = same;
    EXPECT_EQ(request->get_SRNumber(), count);
    EXPECT_EQ(ExportBytes(*request), before);
}

// The target is built under the old list and assigned under the new one. The assignment brings the
// old address along but reloads the policy, so an address that passed before must now be refused.
TEST(RequestAssignment, JudgesByThePolicyInForceWhenAssigned)
{
    PolicyHives hives;
    hives.SetMachine({"\"AllowedOCSPsSetted\"=dword:00000001", "[AllowedOCSPs]", "\"1\"=\"http://old.test/\""});
    CRequest target;
    target.put_OCSPAddress(L"http://old.test/");
    // Shows that the old address is acceptable under the first list; a throw here would fail the
    // test.
    ImplOf(target).CheckPolicies(true);

    hives.SetMachine({"\"AllowedOCSPsSetted\"=dword:00000001", "[AllowedOCSPs]", "\"1\"=\"http://new.test/\""});
    CRequest source;
    source.put_OCSPAddress(L"http://old.test/");
    target = source;
    // The list is the new one alone: the old entry does not survive.
    EXPECT_HRESULT(PKI::OCSP::kResponderProhibited, ImplOf(target).CheckPolicies(true));
    target.put_OCSPAddress(L"http://new.test/");
    // The new entry works as well, so the reload replaced the list and did not just empty it.
    ImplOf(target).CheckPolicies(true);
}

TEST(RequestReset, DropsContentAndKeepsTransport)
{
    auto request = FilledRequest();
    auto& d = ImplOf(*request);
    MarkSigned(*request);
    d.http.httpStatus = 200;
    d.level = 7;
    // Reset goes further back than construction: it leaves no single request at all, where a new
    // request has one, and switches both flags off without consulting the policy.
    d.Reset();
    EXPECT_EQ(request->get_SRNumber(), 0u);
    EXPECT_FALSE(request->get_UseNonce());
    EXPECT_FALSE(request->get_UseAcceptableResponses());
    EXPECT_TRUE(d.encoded.empty());
    EXPECT_TRUE(d.nonce.empty());
    EXPECT_TRUE(d.additionalExtensions.empty());
    EXPECT_TRUE(d.srHistoricalRequests.empty() && d.srServiceLocators.empty() && d.srCRLLocators.empty() &&
                d.srAdditionalExtensions.empty());
    EXPECT_FALSE(d.firstCertificate);
    EXPECT_TRUE(d.signatureAlgorithm.empty());
    // The status of the last exchange is cleared, although the level, the addresses and the
    // password stay.
    EXPECT_EQ(request->get_HTTPStatus(), 0u);
    EXPECT_EQ(d.level, 7u);
    EXPECT_STREQ(request->get_OCSPAddress(), L"http://responder.test/");
    EXPECT_STREQ(request->get_OCSPPassword(), L"secret");
    EXPECT_TRUE(d.ocspAddressSet);
}

// ---- Signed state and indexes ---------------------------------------------------

using Call = std::function<void(CRequest&)>;

// The name goes into SCOPED_TRACE, so a failure in a loop over many calls tells which one broke.
struct NamedCall {
    const char* name;
    Call call;
};

// Every content operation, each aimed at single request `index`.
std::vector<NamedCall> ContentCalls(DWORD index)
{
    // Static, because the returned closures outlive this function. They capture the index and
    // reach these objects directly, so the pointers they pass stay valid when the calls run later.
    static const auto leaf = PkiCert("leaf-rsa.der");
    static const auto issuer = PkiCert("intermediate-ca.der");
    static const CExtHistoricalRequest historical;
    static const ASN1::CExtensions extensions;
    return {
        {"put_SRCertID", [=](CRequest& r) { r.put_SRCertID(CCertID(), index); }},
        {"put_SRCertIDFromCert",
         [=](CRequest& r) { r.put_SRCertIDFromCert(leaf.get(), issuer.get(), index, nullptr); }},
        {"put_SRHistoricalRequest", [=](CRequest& r) { r.put_SRHistoricalRequest(&historical, index); }},
        {"put_SRHistoricalRequest(null)", [=](CRequest& r) { r.put_SRHistoricalRequest(nullptr, index); }},
        {"put_SRServiceLocator", [=](CRequest& r) { r.put_SRServiceLocator(nullptr, index); }},
        {"put_SRCRLLocator", [=](CRequest& r) { r.put_SRCRLLocator(nullptr, index); }},
        {"put_SRAdditionalExtensions", [=](CRequest& r) { r.put_SRAdditionalExtensions(&extensions, index); }},
        {"put_SRServiceLocatorFromCertAIA", [=](CRequest& r) { r.put_SRServiceLocatorFromCertAIA(leaf.get(), index); }},
        {"put_SRCRLLocatorFromCertCDP", [=](CRequest& r) { r.put_SRCRLLocatorFromCertCDP(leaf.get(), index); }},
    };
}

TEST(RequestSignedState, ContentIsFrozenTransportIsNot)
{
    auto request = FilledRequest();
    const auto encoded = ExportBytes(*request);
    MarkSigned(*request);
    // Index 0 exists in the filled request, so these calls would succeed if the signed state did
    // not stop them.
    auto calls = ContentCalls(0);
    // Index 99 as well: the signed state is checked before the index.
    for (auto& c : ContentCalls(99))
        calls.push_back(c);
    // Even a call that would change nothing is refused, so the state must be checked before any
    // comparison with the current value.
    calls.push_back({"put_UseNonce(same)", [](CRequest& r) { r.put_UseNonce(r.get_UseNonce()); }});
    calls.push_back({"put_UseNonce(other)", [](CRequest& r) { r.put_UseNonce(!r.get_UseNonce()); }});
    calls.push_back({"put_UseAcceptableResponses", [](CRequest& r) { r.put_UseAcceptableResponses(false); }});
    calls.push_back({"AddSingleRequest", [](CRequest& r) { r.AddSingleRequest(); }});
    calls.push_back({"put_AdditionalExtensions", [](CRequest& r) { r.put_AdditionalExtensions(nullptr); }});
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_HRESULT(kWrongState, c.call(*request));
    }
    // The refused calls must have no side effect. Had one of them dropped the cache before
    // throwing, a new encoding with a new nonce would differ from these bytes.
    EXPECT_EQ(ExportBytes(*request), encoded);
    EXPECT_EQ(request->get_SRNumber(), 2u);

    // Getters and the transport settings still work.
    EXPECT_FALSE(request->get_SRCertID(0).empty());
    EXPECT_NE(request->get_SRServiceLocator(0), nullptr);
    request->put_OCSPAddress(L"http://other.test/");
    request->put_ProxyAddress(L"http://proxy.test:3128");
    request->put_OCSPAuthType(AuthBasic);
    request->put_OCSPUserName(u"user");
    // Taking the responder address from a certificate changes transport, not content, so it is
    // allowed on a signed request; true reports that an address was found.
    EXPECT_TRUE(request->put_OCSPAddressFromCertAIA(PkiCert("leaf-rsa.der").get(), 0));
    EXPECT_EQ(ExportBytes(*request), encoded);
}

TEST(RequestIndexes, AnIndexAtTheEndIsRejectedEverywhere)
{
    CRequest request;
    request.AddSingleRequest();
    // With two single requests the end is 2, the smallest index out of range, which catches a
    // check that compares with "greater than" in place of "greater or equal".
    const DWORD end = request.get_SRNumber();
    // The list includes calls that pass null to remove an entry; these too must reject the index
    // and not quietly do nothing.
    auto calls = ContentCalls(end);
    calls.push_back({"get_SRCertID", [=](CRequest& r) { r.get_SRCertID(end); }});
    calls.push_back({"get_SRHistoricalRequest", [=](CRequest& r) { r.get_SRHistoricalRequest(end); }});
    calls.push_back({"get_SRServiceLocator", [=](CRequest& r) { r.get_SRServiceLocator(end); }});
    calls.push_back({"get_SRCRLLocator", [=](CRequest& r) { r.get_SRCRLLocator(end); }});
    calls.push_back({"get_SRAdditionalExtensions", [=](CRequest& r) { r.get_SRAdditionalExtensions(end); }});
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_HRESULT(kBadIndex, c.call(request));
    }
    // A setter given the end index must not append a single request to make room for it.
    EXPECT_EQ(request.get_SRNumber(), end);
}

// ---- Per-single-request extensions ---------------------------------------------

TEST(RequestSingleExtensions, StoredByIndexAsCopies)
{
    CRequest request;
    request.AddSingleRequest();
    CExtHistoricalRequest historical;
    const CDateTime when = CDateTime::FromFields(2020, 1, 2);
    historical.put_crlTime(&when);
    // Stored at 1, not 0, so that a value landing in the wrong slot is noticed by the check on
    // index 0 below.
    request.put_SRHistoricalRequest(&historical, 1);

    const CExtHistoricalRequest* stored = request.get_SRHistoricalRequest(1);
    // An assertion, because the following lines dereference the pointer.
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, &historical);
    EXPECT_EQ(*stored->get_crlTime(), when);
    EXPECT_EQ(request.get_SRHistoricalRequest(0), nullptr);

    // The pointer stays valid while other entries and fields change.
    request.put_SRHistoricalRequest(&historical, 0);
    // Growing the list to three also makes index 2 valid for the next call. Entries must not move
    // when others are added, or the stored pointer would dangle.
    request.AddSingleRequest();
    request.put_SRCRLLocator(nullptr, 2);
    request.put_UseNonce(false);
    EXPECT_EQ(request.get_SRHistoricalRequest(1), stored);
    EXPECT_EQ(*stored->get_crlTime(), when);
    // A new single request has no entries of its own.
    EXPECT_EQ(request.get_SRHistoricalRequest(2), nullptr);

    // Storing the stored object again (the getter's own pointer) is fine.
    request.put_SRHistoricalRequest(stored, 1);
    EXPECT_EQ(*request.get_SRHistoricalRequest(1)->get_crlTime(), when);

    request.put_SRHistoricalRequest(nullptr, 1);
    EXPECT_EQ(request.get_SRHistoricalRequest(1), nullptr);
    // Removing an entry that is not there changes nothing but the cache.
    request.put_SRCRLLocator(nullptr, 1);
    EXPECT_EQ(request.get_SRCRLLocator(1), nullptr);
}

TEST(RequestSingleExtensions, AdditionalListsAreCopied)
{
    CRequest request;
    ASN1::CExtensions extensions;
    extensions.push_back(Private("1.3.6.1.4.1.55555.4", true));
    request.put_SRAdditionalExtensions(&extensions, 0);
    // Added to the caller's list after it was handed over; the stored list must keep its size of
    // 1.
    extensions.push_back(Private("1.3.6.1.4.1.55555.5"));
    ASSERT_NE(request.get_SRAdditionalExtensions(0), nullptr);
    EXPECT_EQ(request.get_SRAdditionalExtensions(0)->size(), 1u);
    EXPECT_TRUE(request.get_SRAdditionalExtensions(0)->front().get_critical());
}

// ---- Additional extensions --------------------------------------------------------

TEST(RequestAdditionalExtensions, NonceWhileNonceIsOnIsADuplicate)
{
    CRequest request;
    ASSERT_TRUE(request.get_UseNonce());
    auto& d = ImplOf(request);
    request.put_SRCertIDFromCert(PkiCert("leaf-rsa.der").get(), PkiCert("intermediate-ca.der").get(), 0, nullptr);
    // Fills the encoding and the nonce first. Without this export the checks below that both were
    // dropped would pass on a request that had none.
    ExportBytes(request);
    ASN1::CExtensions given;
    given.push_back(Private("1.3.6.1.4.1.55555.6"));
    given.push_back(NonceExtension({0x04, 0x02, 0x01, 0x02}));
    qvtest::request::TraceCapture trace;
    EXPECT_HRESULT(HResultFromWin32(ERROR_OBJECT_ALREADY_EXISTS), request.put_AdditionalExtensions(&given));
    EXPECT_TRUE(trace.Has("Velkaro::PKI::OCSP::Client::CRequest::put_AdditionalExtensions", "OCSPRequest.cpp",
                          "Duplicated extension: Nonce"))
        << trace.text();
    // What the setter did before it failed: caches dropped, the list taken.
    EXPECT_TRUE(d.encoded.empty());
    EXPECT_TRUE(d.nonce.empty());
    // The failed call keeps both given extensions, the nonce among them, and the request's own
    // nonce stays switched on.
    EXPECT_EQ(request.get_AdditionalExtensions()->size(), 2u);
    EXPECT_TRUE(request.get_UseNonce());
}

TEST(RequestAdditionalExtensions, NonceTakenWhenNonceIsOff)
{
    CRequest request;
    request.put_SRCertIDFromCert(PkiCert("leaf-rsa.der").get(), PkiCert("intermediate-ca.der").get(), 0, nullptr);
    request.put_UseNonce(false);
    ASN1::CExtensions given;
    given.push_back(Private("1.3.6.1.4.1.55555.7"));
    // Placed between two other extensions, to show that it is lifted out of the list and that the
    // rest keep their order.
    given.push_back(NonceExtension({0x04, 0x03, 0xAA, 0xBB, 0xCC}));
    given.push_back(Private("1.3.6.1.5.5.7.48.1.4"));  // acceptable responses: kept as given
    request.put_AdditionalExtensions(&given);
    // Taking a nonce from the list switches the nonce on, although the caller had turned it off.
    EXPECT_TRUE(request.get_UseNonce());
    const auto* kept = request.get_AdditionalExtensions();
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_STREQ(kept->front().get_extnID(), "1.3.6.1.4.1.55555.7");
    EXPECT_STREQ(kept->back().get_extnID(), "1.3.6.1.5.5.7.48.1.4");

    // The given nonce is used unchanged, after the caller's extensions.
    CRequestMessage decoded;
    decoded.decode(ExportBytes(request));
    const auto* extensions = decoded.get_requestExtensions();
    ASSERT_NE(extensions, nullptr);
    // Two kept extensions plus the nonce, which is written last. The acceptable-responses entry
    // comes from the given list; the request's own flag is off.
    ASSERT_EQ(extensions->size(), 3u);
    const auto& nonce = extensions->back();
    EXPECT_STREQ(nonce.get_extnID(), "1.3.6.1.5.5.7.48.1.2");
    const std::vector<BYTE> value(nonce.get_extnValue().begin(), nonce.get_extnValue().end());
    EXPECT_EQ(value, (std::vector<BYTE>{0x04, 0x03, 0xAA, 0xBB, 0xCC}));
}

TEST(RequestAdditionalExtensions, FailuresLeaveOnlyWhatWasDone)
{
    struct Case {
        const char* name;
        std::vector<std::vector<BYTE>> nonces;  // nonce values in the list
        HRESULT hr;
        bool nonceOn;          // useNonce afterwards
        // Each list starts with one private extension. A nonce that fails to decode stays beside
        // it, giving 2; with two nonces both are removed before the duplicate is reported, giving
        // 1.
        size_t keptExtensions; // additional extensions afterwards
        std::vector<BYTE> nonce;
    };
    const Case cases[] = {
        // Not an OCTET STRING: the decoder's error, nothing taken.
        {"malformed nonce", {{0x05, 0x00}}, CRYPT_E_ASN1_BADTAG, false, 2, {}},
        {"trailing bytes", {{0x04, 0x01, 0x00, 0x00}}, CRYPT_E_ASN1_CORRUPT, false, 2, {}},
        // The first nonce is taken (and every nonce removed), the second one
        // is a duplicate.
        {"two nonces", {{0x04, 0x01, 0x11}, {0x04, 0x01, 0x22}}, HResultFromWin32(ERROR_OBJECT_ALREADY_EXISTS),
         true, 1, {0x04, 0x01, 0x11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRequest request;
        // With the nonce on, the first one in the list would already be a duplicate and its value
        // would not decide the outcome.
        request.put_UseNonce(false);
        ASN1::CExtensions given;
        given.push_back(Private("1.3.6.1.4.1.55555.8"));
        for (const auto& n : c.nonces)
            given.push_back(NonceExtension(n));
        const HRESULT hr = qvtest::ThrownHResult([&] { request.put_AdditionalExtensions(&given); });
        EXPECT_EQ(static_cast<uint32_t>(hr), static_cast<uint32_t>(c.hr));
        EXPECT_EQ(request.get_UseNonce(), c.nonceOn);
        EXPECT_EQ(request.get_AdditionalExtensions()->size(), c.keptExtensions);
        // The nonce is kept with its tag and length, as given. After a decoding error it stays
        // empty, so a bad value leaves no trace here.
        EXPECT_EQ(ImplOf(request).nonce.bytes(), c.nonce);
        EXPECT_TRUE(ImplOf(request).encoded.empty());
    }
}

TEST(RequestAdditionalExtensions, OwnListAndNull)
{
    CRequest request;
    ASN1::CExtensions given;
    given.push_back(Private("1.3.6.1.4.1.55555.10"));
    given.push_back(Private("1.3.6.1.4.1.55555.11", true));
    request.put_AdditionalExtensions(&given);
    const ASN1::CExtensions* own = request.get_AdditionalExtensions();
    // Source and destination are the same list; a setter that cleared its list before copying
    // would lose both extensions.
    request.put_AdditionalExtensions(own);
    // The getter hands out the address of a list that is changed in place, so a pointer obtained
    // earlier stays usable across calls, including the null one below.
    EXPECT_EQ(request.get_AdditionalExtensions(), own);
    EXPECT_EQ(own->size(), 2u);
    request.put_AdditionalExtensions(nullptr);
    EXPECT_TRUE(own->empty());
}

// ---- Transport settings ------------------------------------------------------------

TEST(RequestTransport, SettersStoreCopiesAndLeaveTheEncodingAlone)
{
    PolicyHives hives;
    // Would give Basic to an https address known at construction. The request below has no address
    // then, so it starts anonymous and must stay so when an https address is set later.
    hives.SetMachine({"\"AuthSSLTypeDefault\"=dword:00000001"});
    auto request = FilledRequest();
    const auto encoded = ExportBytes(*request);
    // The cached blob itself is kept for comparison, so a setter that dropped it is caught before
    // another export could fill it again.
    const auto before = ImplOf(*request).encoded;

    std::wstring address = L"https://explicit.test/ocsp";
    request->put_OCSPAddress(address.c_str());
    // Changes the caller's buffer after the call; the stored address must not follow.
    address[0] = L'X';
    EXPECT_STREQ(request->get_OCSPAddress(), L"https://explicit.test/ocsp");
    EXPECT_TRUE(ImplOf(*request).ocspAddressSet);
    // The authentication type is chosen from the address only once, at
    // construction.
    EXPECT_EQ(request->get_OCSPAuthType(), AuthAnonym);

    // The UTF-16 overloads must end in the same wide string as the others; the accented letter
    // shows that characters beyond ASCII survive the conversion.
    request->put_OCSPAddress(u"http://utf16.test/\u00e9");
    EXPECT_STREQ(request->get_OCSPAddress(), L"http://utf16.test/\u00e9");
    request->put_OCSPUserName(L"alice");
    request->put_OCSPPassword(u"p\u00e4ss");
    request->put_ProxyUserName(u"bob");
    request->put_ProxyPassword(L"hunter2");
    request->put_OCSPAuthType(AuthNegotiate);
    request->put_ProxyAuthType(AuthDigest);
    const auto client = PkiCert("leaf-ec.der");
    // The certificate is kept as the pointer given, unlike the strings, so the caller's handle has
    // to live as long as the request uses it.
    request->put_ClientCertificate(client.get());
    EXPECT_STREQ(request->get_OCSPUserName(), L"alice");
    EXPECT_STREQ(request->get_OCSPPassword(), L"p\u00e4ss");
    EXPECT_STREQ(request->get_ProxyUserName(), L"bob");
    EXPECT_STREQ(request->get_ProxyPassword(), L"hunter2");
    EXPECT_EQ(request->get_OCSPAuthType(), AuthNegotiate);
    EXPECT_EQ(request->get_ProxyAuthType(), AuthDigest);
    EXPECT_EQ(request->get_ClientCertificate(), client.get());  // the caller's pointer

    request->put_ProxyAddress(L"http://proxy.test:3128");
    EXPECT_STREQ(request->get_ProxyAddress(), L"http://proxy.test:3128");
    // Null is valid for the proxy and clears the address, but the choice still counts as made by
    // the caller. The other strings, tested below, refuse null.
    request->put_ProxyAddress(static_cast<const char16_t*>(nullptr));
    EXPECT_STREQ(request->get_ProxyAddress(), L"");
    EXPECT_TRUE(ImplOf(*request).http.proxyAddressSet);

    EXPECT_TRUE(ImplOf(*request).encoded == before);
    EXPECT_EQ(ExportBytes(*request), encoded);

    // Required strings must be given.
    EXPECT_HRESULT(E_INVALIDARG, request->put_OCSPAddress(static_cast<const wchar_t*>(nullptr)));
    EXPECT_HRESULT(E_INVALIDARG, request->put_OCSPUserName(static_cast<const char16_t*>(nullptr)));
    EXPECT_HRESULT(E_INVALIDARG, request->put_ProxyPassword(static_cast<const wchar_t*>(nullptr)));
    // A refused null leaves the earlier address in place, so the argument is checked before
    // anything is overwritten.
    EXPECT_STREQ(request->get_OCSPAddress(), L"http://utf16.test/\u00e9");

    // A getter's pointer may be handed back.
    request->put_OCSPAddress(request->get_OCSPAddress());
    EXPECT_STREQ(request->get_OCSPAddress(), L"http://utf16.test/\u00e9");
    request->put_OCSPPassword(request->get_OCSPPassword());
    EXPECT_STREQ(request->get_OCSPPassword(), L"p\u00e4ss");
}

TEST(RequestTransport, ResponseHandlerIsBorrowed)
{
    CRequest request;
    // Just some non-null address to compare with; calling through it would be undefined behaviour,
    // as no handler lives there.
    auto* handler = reinterpret_cast<IResponseHandler*>(&request);  // never called here
    request.put_ResponseHandler(handler);
    EXPECT_EQ(ImplOf(request).responseHandler, handler);
    CRequest copy(request);
    // A copy takes the same pointer, so a real handler has to outlive each request that holds it.
    // Passing null detaches it again.
    EXPECT_EQ(ImplOf(copy).responseHandler, handler);
    request.put_ResponseHandler(nullptr);
    EXPECT_EQ(ImplOf(request).responseHandler, nullptr);
}

}  // namespace
