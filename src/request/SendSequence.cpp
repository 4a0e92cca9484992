// Carrying a request to its responders: the choice of the responder, one
// exchange with the checks that belong to an online answer, and the walk
// over the certificate's responders that keeps the furthest failure.
#include "request/OCSPRequest_Impl.h"

#include <quorvex/base/error.h>

#include "base/address_credentials.h"
#include "base/utf.h"
#include "foundation/trace.h"
#include "platform/http/client.h"
#include "platform/http/fetch.h"
#include "response/OCSPResponse_Impl.h"

#include <cstring>
#include <optional>

namespace Velkaro::PKI::OCSP::Client {

namespace {

inline constexpr HRESULT kHttpStatusNotOk = MakeHResult(0xC2110100);
inline constexpr HRESULT kNoResponder = MakeHResult(0xC2110121);

const wchar_t kUserAgent[] = L"Velkaro quorvex.dll";
const wchar_t kRequestHeader[] = L"Content-type: application/ocsp-request";

// One responder to try: the access method and, for a URI location, the URI.
struct Candidate {
    std::string method;
    std::optional<std::wstring> uri;
};

std::vector<Candidate> CandidatesOf(PCCERT_CONTEXT cert, const std::wstring& defaultUrl)
{
    std::vector<Candidate> out;
    if (const CERT_EXTENSION* aia =
            CertFindExtension(kOidAuthorityInfoAccess, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension)) {
        const ASN1::CAuthorityInfoAccessSyntax access(ASN1::CBytes(aia->Value.pbData, aia->Value.cbData));
        for (const ASN1::CAccessDescription& d : access) {
            Candidate c{d.get_accessMethod(), std::nullopt};
            if (d.get_accessLocation().get_type() == ASN1::CGeneralName::Type::uniformResourceIdentifier)
                c.uri = std::wstring(d.get_accessLocation().get_URI());
            out.push_back(std::move(c));
        }
    }
    if (!defaultUrl.empty())
        out.push_back(Candidate{kOidAccessMethodOcsp, defaultUrl});
    return out;
}

// A response object takes another: the bytes decoded anew, the online flag
// copied.
void TakeResponse(CResponse& target, const CResponse& source)
{
    const CResponse::Impl& from = Detail::CResponseAccess::impl(source);
    CResponse::Impl& to = Detail::CResponseAccess::impl(target);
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

    if (ocspAddressSet || certIDs.size() > 1 || !firstCertificate) {
        const Http::FetchRouteScope route(RouteOfExchange(http));
        SendOCSPRequest();
        if (verify)
            ThrowIfStatus(verifyingHandler.OnResponse(*response));
        VKTRACE(2, L"Sending request... OK.\n");
        return *response;
    }

    const std::vector<Candidate> candidates = CandidatesOf(firstCertificate.get(), policy->defaultOCSPURL.value);
    CResponse best;
    DWORD bestLevel = 0;
    HRESULT lastError = S_OK;
    int verdict = 0;
    bool haveBest = false;
    for (const Candidate& candidate : candidates) {
        // Only OCSP locations that are addresses can be posted to; a
        // location of another kind (a DNS name, say) is passed over.
        if (candidate.method != kOidAccessMethodOcsp || !candidate.uri)
            continue;
        http.responderAddress = *candidate.uri;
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
        if (!failed) {
            verdict = verify ? verifyingHandler.OnResponse(*response) : 0;
            if (verdict == 0 && responseHandler)
                verdict = responseHandler->OnResponse(*response);
            if (verdict == 0) {
                lastError = err;
                TakeResponse(best, *response);
                haveBest = true;
                break;
            }
        }
        if (level > bestLevel) {
            bestLevel = level;
            lastError = err;
            if (response) {
                if (Detail::CResponseAccess::impl(*response).IsLoaded()) {
                    TakeResponse(best, *response);
                    haveBest = true;
                }
            }
        }
    }
    if (lastError < 0)
        ThrowHResult(lastError);
    if (verdict != 0)
        ThrowIfStatus(verdict);
    if (!haveBest)
        ThrowHResult(kNoResponder);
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
        ThrowHResult(kNoResponder);
    // A discovered proxy's login is judged by the same rules as a named
    // proxy's (the policy check above saw no proxy address for it).
    const ProxyLoginRule proxyRule = [this](const std::wstring& proxy, enumAuthTypes type) {
        return policy->CheckHttp(http.responderAddress, http.authType, proxy, type);
    };
    const CBlob body = SendRequest(http, kUserAgent, kRequestHeader, encoded, proxyRule);
    level = 3;
    if (http.httpStatus != 200) {
        VKTRACE(2, L"HTTP STATUS: %d\n", static_cast<int>(http.httpStatus));
        ThrowHResult(kHttpStatusNotOk);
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
        // The product is taken as a 32-bit unsigned number, as the window
        // has always been computed.
        const DWORD window = static_cast<DWORD>(policy->responseAccuracy.value * 1000u);
        const CDateTimeSpan span(0, window);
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
        if (response->get_SRHistoricalRequest(index) != nullptr)
            continue;
        const CDateTime limit = DateAddW(policy->thisUpdateAccuracy.value.c_str(),
                                         -static_cast<LONG>(policy->thisUpdateAccuracyUnits.value), now);
        if (response->get_SRThisUpdate(index) < limit)
            ThrowHResult(kThisUpdateExpired);
    }
}

}  // namespace Velkaro::PKI::OCSP::Client
