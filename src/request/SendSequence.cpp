// Carrying a request to its responders: the choice of the responder, one
// exchange with the checks that belong to an online answer, and the walk
// over the certificate's responders that keeps the furthest failure.
#include "request/OCSPRequest_Impl.h"
#include <quorvex/ResultCodes.h>

#include <quorvex/base/error.h>

#include "base/address_credentials.h"
#include "base/utf.h"
#include "foundation/trace.h"
#include "platform/http/client.h"
#include "platform/http/fetch.h"
#include "response/OCSPResponse_Impl.h"
#include "response/ResponseTimes.h"

#include <chrono>
#include <cstring>
#include <optional>

namespace Velkaro::PKI::OCSP::Client {

namespace {


const wchar_t kUserAgent[] = L"Velkaro quorvex.dll";
const wchar_t kRequestHeader[] = L"Content-type: application/ocsp-request";

// Most responders of a certificate's own that one send tries. Real
// certificates name one or two; a certificate naming thousands must not
// make the check contact thousands of hosts.
inline constexpr std::size_t kMaxCertificateResponders = 8;

// One responder to try: its address, and whether a certificate named it.
struct Candidate {
    std::wstring uri;
    bool fromCertificate = false;
};

// The OCSP address locations of cert's Authority Information Access, in
// their order and at most kMaxCertificateResponders of them, then the
// policy's default. Locations of another kind (a DNS name, say) cannot be
// posted to and are passed over.
std::vector<Candidate> CandidatesOf(PCCERT_CONTEXT cert, const std::wstring& defaultUrl)
{
    std::vector<Candidate> out;
    if (const CERT_EXTENSION* aia =
            CertFindExtension(kOidAuthorityInfoAccess, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension)) {
        const ASN1::CAuthorityInfoAccessSyntax access(ASN1::CBytes(aia->Value.pbData, aia->Value.cbData));
        for (const ASN1::CAccessDescription& d : access) {
            if (std::strcmp(d.get_accessMethod(), kOidAccessMethodOcsp) != 0 ||
                d.get_accessLocation().get_type() != ASN1::CGeneralName::Type::uniformResourceIdentifier)
                continue;
            if (out.size() == kMaxCertificateResponders) {
                VKTRACE(2, L"The certificate names more than %u OCSP responders; the others are not tried\n",
                        static_cast<unsigned>(kMaxCertificateResponders));
                break;
            }
            out.push_back(Candidate{std::wstring(d.get_accessLocation().get_URI()), true});
        }
    }
    if (!defaultUrl.empty())
        out.push_back(Candidate{defaultUrl, false});
    return out;
}

// The route of every fetch this send makes on its thread: the one in force
// (a caller's) with the send's own deadline, the earlier of the two.
Http::FetchRoute RouteOfSend(DWORD timeoutMs)
{
    Http::FetchRoute route;
    if (const Http::FetchRoute* outer = Http::CurrentFetchRoute())
        route = *outer;
    if (timeoutMs != 0) {
        const auto own = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!route.deadline || own < *route.deadline)
            route.deadline = own;
    }
    return route;
}

bool DeadlinePassed() noexcept
{
    const Http::FetchRoute* route = Http::CurrentFetchRoute();
    return route && route->deadline && std::chrono::steady_clock::now() >= *route->deadline;
}

// A response object takes another: the bytes decoded anew, the online flag
// copied.
void TakeResponse(CResponse& target, const CResponse& source)
{
    const CResponse::Impl& from = Detail::CResponseAccess::impl(source);
    CResponse::Impl& to = Detail::CResponseAccess::impl(target);
    // A copy of the bytes, so decoding into `target` cannot disturb its own input if both are the
    // same object.
    const CBlob bytes = from.encoded;
    to.Decode(bytes.pbData(), bytes.cbData());
    to.receivedOnline = from.receivedOnline;
}

// The route of every fetch made while one responder is asked and its
// answer judged (the CRLs of the TLS peer's and the responder's chains):
// the proxy this exchange takes, so that one proxy decision holds for the
// whole check, under the deadline of any route around it.
Http::FetchRoute RouteOfExchange(CHttpSettings& http)
{
    Http::FetchRoute route = FetchRouteOf(http);
    if (const Http::FetchRoute* outer = Http::CurrentFetchRoute())
        route.deadline = outer->deadline;
    return route;
}

}  // namespace

CResponse& CRequest::Send(bool verify)
{
    return m_impl->Send(verify);
}

CResponse& CRequest::Impl::Send(bool verify)
{
    VKTRACE(2, L"Sending request...\n");
    CheckPolicies(false);
    if (encoded.empty())
        MakeRequest(nullptr, IncludeChainNoRoot, nullptr);
    // One deadline for the whole send: every exchange, and every fetch the
    // judgement of a response makes (the CRLs of the responder's chain).
    const Http::FetchRouteScope sendRoute(RouteOfSend(timeoutMs));
    sendDeadline = Http::CurrentFetchRoute()->deadline;

    if (ocspAddressSet || certIDs.size() > 1 || !firstCertificate) {
        const Http::FetchRouteScope route(RouteOfExchange(http));
        SendOCSPRequest();
        if (verify)
            ThrowIfStatus(verifyingHandler.OnResponse(*response));
        VKTRACE(2, L"Sending request... OK.\n");
        return *response;
    }

    const std::vector<Candidate> candidates = CandidatesOf(firstCertificate.get(), policy->defaultOCSPURL.value);
    // The failure that got furthest, with the level it reached; of equal
    // levels the earlier one stays. A handler's verdict counts at the level
    // its exchange reached, as a thrown error does.
    struct {
        DWORD level = 0;
        HRESULT error = S_OK;
        int verdict = 0;
    } furthest;
    CResponse best;
    bool haveBest = false;
    bool accepted = false;
    for (const Candidate& candidate : candidates) {
        http.responderAddress = candidate.uri;
        http.addressFromCertificate = candidate.fromCertificate;
        // The address is parsed again for the trace only when it is shown.
        if (TraceMayShow(2))
            VKTRACE(2, L"Sending request to \"%ls\"...\n",
                    WithoutUserInfo(http.responderAddress).c_str());
        const Http::FetchRouteScope route(RouteOfExchange(http));
        HRESULT err = S_OK;
        bool failed = false;
        try {
            SendOCSPRequest();
        } catch (const CAtlException& e) {
            VKTRACE(2, L"Error occurred: 0x%X. Level: %d\n", static_cast<unsigned>(e.m_hr), static_cast<int>(level));
            err = e.m_hr;
            // A non-negative code with no response to judge counts as a
            // failure of the exchange.
            failed = err < 0 || !response;
            if (failed && err >= 0)
                err = E_FAIL;
        } catch (...) {
            VKTRACE(2, L"Unknown error occurred. Level: %d\n", static_cast<int>(level));
            err = E_FAIL;
            failed = true;
        }
        int verdict = 0;
        if (!failed) {
            verdict = verify ? verifyingHandler.OnResponse(*response) : 0;
            if (verdict == 0 && responseHandler)
                verdict = responseHandler->OnResponse(*response);
            if (verdict == 0) {
                TakeResponse(best, *response);
                haveBest = true;
                accepted = true;
                break;
            }
        }
        if (level > furthest.level) {
            furthest = {level, failed ? err : S_OK, failed ? 0 : verdict};
            if (response && Detail::CResponseAccess::impl(*response).IsLoaded()) {
                TakeResponse(best, *response);
                haveBest = true;
            }
        }
        // Past the deadline every further exchange would fail at once.
        if (DeadlinePassed()) {
            VKTRACE(2, L"The time for the send is up; no further responder is tried\n");
            break;
        }
    }
    if (!accepted) {
        if (furthest.error < 0)
            ThrowHResult(furthest.error);
        if (furthest.verdict != 0)
            ThrowIfStatus(furthest.verdict);
        if (!haveBest)
            ThrowHResult(kNoResponderUrl);
    }
    if (!response)
        response = std::make_unique<CResponse>();
    TakeResponse(*response, best);
    VKTRACE(2, L"Sending request... OK.\n");
    return *response;
}

void CRequest::Impl::SendOCSPRequest()
{
    level = 1;
    CheckPolicies(true);
    level = 2;
    if (http.responderAddress.empty())
        ThrowHResult(kNoResponderUrl);
    // A discovered proxy's login is judged by the same rules as a named
    // proxy's (the policy check above saw no proxy address for it).
    const ProxyLoginRule proxyRule = [this](const std::wstring& proxy, enumAuthTypes type) {
        return policy->CheckHttp(http.responderAddress, http.authType, proxy, type);
    };
    const CBlob body = SendRequest(http, kUserAgent, kRequestHeader, encoded, proxyRule);
    level = 3;
    if (http.httpStatus != 200) {
        VKTRACE(2, L"HTTP STATUS: %d\n", static_cast<int>(http.httpStatus));
        ThrowHResult(kHttpErrorOccurred);
    }
    response = std::make_unique<CResponse>();
    level = 4;
    CResponse::Impl& r = Detail::CResponseAccess::impl(*response);
    r.Decode(body.pbData(), body.cbData());
    if (r.IsSuccessful() && !(nonce.empty() && r.nonce.empty()) && nonce != r.nonce)
        ThrowHResult(kNonceMismatch);
    r.receivedOnline = true;
    level = 5;
    if (!r.IsSuccessful())
        return;

    level = 6;
    if (nonce.empty() && r.nonce.empty() && policy->responseAccuracy.value > 0) {
        // In 64 bits: a window of 4,294,968 seconds or more does not fit a
        // 32-bit count of milliseconds.
        const CDateTimeSpan span =
            CDateTimeSpan::FromTicks(static_cast<std::int64_t>(policy->responseAccuracy.value) * 10'000'000);
        const CDateTime now = CDateTime::Now();
        const CDateTime producedAt = response->get_ProducedAt();
        if (producedAt < now - span || producedAt > now + span)
            ThrowHResult(kResponseExpired);
    }

    level = 7;
    const CDateTime now = CDateTime::Now();
    for (DWORD i = 0; i < certIDs.size(); ++i) {
        const DWORD index = response->get_SRIndexByCertID(get_SRCertID(i));
        if (index == kNoSingleResponse)
            continue;
        const CDateTime thisUpdate = response->get_SRThisUpdate(index);
        // No honest responder states a status it has not yet known
        // (RFC 6960 4.2.2.1): beyond the clocks' skew it is unreliable.
        if (thisUpdate > now + ClockSkewAllowance()) {
            VKTRACE(2, L"The thisUpdate of single response %u lies in the future, more than %d seconds ahead\n",
                    static_cast<unsigned>(index), static_cast<int>(kClockSkewAllowanceSeconds));
            ThrowHResult(kThisUpdateExpired);
        }
        if (response->get_SRHistoricalRequest(index) != nullptr)
            continue;
        const std::optional<CDateTime> oldest =
            OldestThisUpdate(policy->thisUpdateAccuracy.value.c_str(), policy->thisUpdateAccuracyUnits.value, now);
        if (oldest && thisUpdate < *oldest)
            ThrowHResult(kThisUpdateExpired);
    }
}

}  // namespace Velkaro::PKI::OCSP::Client
