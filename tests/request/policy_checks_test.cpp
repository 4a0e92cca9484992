// The policy rules as a request meets them: the content rules on its flags
// and signed state, the HTTP rules on its transport settings.
#include "request_support.h"
#include <quorvex/ResultCodes.h>

#include <functional>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;
using namespace qvtest::request;

// Writes a row's registry policy lines to the machine hive, builds a request under them, lets the
// row change it and then calls CheckPolicies, comparing the thrown HRESULT and the trace lines
// with the row. The hive has to be filled before the request is constructed, because construction
// is when the policy is loaded. Content rows run with http false, transport rows with http true.
// The last test skips the table: there the address and authentication type come from the policy
// itself.
const char* const kCheckPolicies = "Velkaro::PKI::OCSP::Client::CRequest::Impl::CheckPolicies";

// In policy, a bracketed entry such as "[AllowedOCSPs]" opens the list that the lines after it
// fill. A null setup leaves the request with its defaults.
struct Case {
    const char* name;
    std::vector<std::string> policy;
    std::function<void(CRequest&)> setup;
    // Unsigned, since codes such as 0xC2110104 have the top bit set and would be negative as an
    // HRESULT; RunCases casts before comparing.
    std::uint32_t code;  // 0: passes
};

void RunCases(const std::vector<Case>& cases, bool http)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyHives hives;
        hives.SetMachine(c.policy);
        CRequest request;
        // Calling an empty std::function would throw std::bad_function_call, so rows with nullptr
        // skip this step.
        if (c.setup)
            c.setup(request);
        // Capture begins after construction and setup, so the text searched below comes from the
        // check alone.
        TraceCapture trace;
        const HRESULT hr = qvtest::ThrownHResult([&] { ImplOf(request).CheckPolicies(http); });
        EXPECT_EQ(static_cast<std::uint32_t>(hr), c.code);
        const char* start = http ? "Checking HTTP policies..." : "Checking policies...";
        const char* done = http ? "Checking HTTP policies... OK." : "Checking policies... OK.";
        EXPECT_TRUE(trace.Has(kCheckPolicies, "OCSPRequest_Impl.cpp", start)) << trace.text();
        // The start line is expected of every row, the OK line exactly when the code is 0; a
        // failing check that still wrote OK would break this comparison.
        EXPECT_EQ(trace.Has(kCheckPolicies, "OCSPRequest_Impl.cpp", done), c.code == 0) << trace.text();
    }
}

// A non-empty algorithm is enough for the rules to count the request as signed; no key or
// signature is involved.
void Signed(CRequest& r)
{
    ImplOf(r).signatureAlgorithm = "1.2.840.10045.4.3.2";
}

TEST(RequestPolicyChecks, ContentRules)
{
    // Without policy the nonce is on and acceptable responses are off. So DisableNonce alone
    // refuses an untouched request, and RequireAcceptResp refuses it until UseAcceptRespByDefault
    // switches the default. Nonce and acceptable-responses rules share one code; signed and
    // unsigned requests have their own.
    const std::vector<Case> cases = {
        {"no policy", {}, nullptr, 0},
        {"nonce on by default, nonce disabled", {"\"DisableNonce\"=dword:00000001"}, nullptr, 0xC2110104},
        {"the caller turned the nonce off", {"\"DisableNonce\"=dword:00000001"},
         [](CRequest& r) { r.put_UseNonce(false); }, 0},
        {"nonce required, none", {"\"RequireNonce\"=dword:00000001"}, [](CRequest& r) { r.put_UseNonce(false); },
         0xC2110104},
        {"unsigned disabled", {"\"DisableUnsignedRequests\"=dword:00000001"}, nullptr, 0xC2110111},
        {"unsigned disabled, request signed", {"\"DisableUnsignedRequests\"=dword:00000001"}, Signed, 0},
        {"signed disabled", {"\"DisableSignedRequests\"=dword:00000001"}, Signed, 0xC2110110},
        {"acceptable responses disabled", {"\"DisableAcceptResp\"=dword:00000001"},
         [](CRequest& r) { r.put_UseAcceptableResponses(true); }, 0xC2110104},
        {"acceptable responses required, default off", {"\"RequireAcceptResp\"=dword:00000001"}, nullptr,
         0xC2110104},
        {"acceptable responses required and on by default",
         {"\"RequireAcceptResp\"=dword:00000001", "\"UseAcceptRespByDefault\"=dword:00000001"}, nullptr, 0},
        // The first rule that breaks decides.
        {"nonce before signing", {"\"DisableNonce\"=dword:00000001", "\"DisableUnsignedRequests\"=dword:00000001"},
         nullptr, 0xC2110104},
        {"unsigned before acceptable responses",
         {"\"DisableUnsignedRequests\"=dword:00000001", "\"RequireAcceptResp\"=dword:00000001"}, nullptr,
         0xC2110111},
    };
    RunCases(cases, false);
}

std::function<void(CRequest&)> Addresses(const wchar_t* responder, enumAuthTypes auth, const wchar_t* proxy = L"",
                                         enumAuthTypes proxyAuth = AuthAnonym)
{
    // The closure copies the pointers, not the text, so the strings must outlive it; the literals
    // passed in this file do.
    return [=](CRequest& r) {
        r.put_OCSPAddress(responder);
        r.put_OCSPAuthType(auth);
        r.put_ProxyAddress(proxy);
        r.put_ProxyAuthType(proxyAuth);
    };
}

TEST(RequestPolicyChecks, HttpRules)
{
    const std::vector<std::string> allowed = {"\"AllowedOCSPsSetted\"=dword:00000001", "[AllowedOCSPs]",
                                              "\"a\"=\"http://ocsp.test/\""};
    const std::vector<Case> cases = {
        {"no policy", {}, Addresses(L"http://anything.test/", AuthAnonym), 0},
        {"allowed, exact", allowed, Addresses(L"http://ocsp.test/", AuthAnonym), 0},
        {"allowed, trailing slash missing", allowed, Addresses(L"http://ocsp.test", AuthAnonym), 0xC2110103},
        {"allowed, scheme in capitals", allowed, Addresses(L"HTTP://ocsp.test/", AuthAnonym), 0xC2110103},
        {"allowed and denied",
         {"\"AllowedOCSPsSetted\"=dword:00000001", "\"DeniedOCSPsSetted\"=dword:00000001", "[AllowedOCSPs]",
          "\"a\"=\"http://ocsp.test/\"", "[DeniedOCSPs]", "\"d\"=\"http://ocsp.test/\""},
         Addresses(L"http://ocsp.test/", AuthAnonym), 0xC2110103},
        {"allowed proxies, no proxy", {"\"AllowedProxiesSetted\"=dword:00000001"},
         Addresses(L"http://ocsp.test/", AuthAnonym), 0xC2110103},
        {"allowed proxies with an empty entry", {"\"AllowedProxiesSetted\"=dword:00000001", "[AllowedProxies]", "\"e\"=\"\""},
         Addresses(L"http://ocsp.test/", AuthAnonym), 0},
        {"https anonymous denied", {"\"AuthSSLDenyAnonym\"=dword:00000001"},
         Addresses(L"https://ocsp.test/", AuthAnonym), 0xC2110101},
        {"HTTPS in capitals is no https address", {"\"AuthSSLDenyAnonym\"=dword:00000001"},
         Addresses(L"HTTPS://ocsp.test/", AuthAnonym), 0},
        {"http basic denied", {"\"AuthDenyBasic\"=dword:00000001"}, Addresses(L"http://ocsp.test/", AuthBasic),
         0xC2110101},
        {"http basic denied, digest used", {"\"AuthDenyBasic\"=dword:00000001"},
         Addresses(L"http://ocsp.test/", AuthDigest), 0},
        {"https proxy negotiate denied", {"\"ProxyAuthSSLDenyNegotiate\"=dword:00000001"},
         Addresses(L"http://ocsp.test/", AuthAnonym, L"https://proxy.test:8443", AuthNegotiate), 0xC2110102},
        {"http proxy digest denied", {"\"ProxyAuthDenyDigest\"=dword:00000001"},
         Addresses(L"http://ocsp.test/", AuthAnonym, L"http://proxy.test:3128", AuthDigest), 0xC2110102},
        {"responder rules before proxy rules",
         {"\"AuthDenyNTLM\"=dword:00000001", "\"ProxyAuthDenyNTLM\"=dword:00000001"},
         Addresses(L"http://ocsp.test/", AuthNTLM, L"http://proxy.test:3128", AuthNTLM), 0xC2110101},
    };
    RunCases(cases, true);
}

TEST(RequestPolicyChecks, TheDefaultAddressAndTypesFromPolicyAreJudgedToo)
{
    PolicyHives hives;
    // The https default address selects AuthSSLTypeDefault, whose 0x10 is Negotiate, the one type
    // denied here. The request is therefore refused although its caller set nothing.
    hives.SetMachine({"\"DefaultOCSPURL\"=\"https://default.test/\"", "\"AuthSSLTypeDefault\"=dword:00000010",
                      "\"AuthSSLDenyNegotiate\"=dword:00000001"});
    CRequest request;
    EXPECT_HRESULT(PKI::OCSP::kAuthTypeProhibited, ImplOf(request).CheckPolicies(true));
    request.put_OCSPAuthType(AuthBasic);
    // No macro is needed: an exception escaping here fails the test.
    ImplOf(request).CheckPolicies(true);
}

}  // namespace
