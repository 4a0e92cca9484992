// The built-in handler: a response is accepted only when its signature, its
// responder's certificate and, for every single request, a matching single
// response that is authorized, unexpired and good all pass.
#include <quorvex/CVerifyingResponseHandler.h>

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/base/error.h>

#include "platform/http/fetch.h"
#include "response/OCSPResponse_Impl.h"

#include <optional>

namespace Velkaro::PKI::OCSP::Client {

int CVerifyingResponseHandler::OnResponse(const CResponse& response)
{
    if (response.get_Status() != ResponseStatus::successful)
        return kResponseUnsuccessful;
    // Judged after the send (a caller's handler for a response from a held
    // address), the CRL fetches of the responder's chain still belong to
    // the send's check and end by its deadline.
    std::optional<Http::FetchRouteScope> route;
    if (!Http::CurrentFetchRoute()) {
        if (const auto& deadline = Detail::CRequestAccess::impl(m_request).sendDeadline) {
            Http::FetchRoute own;
            own.deadline = deadline;
            route.emplace(std::move(own));
        }
    }
    // The responder's certificate is looked for with this handler's stores
    // first: Verify alone would search without them, and a response that
    // does not carry its signer's certificate could never pass.
    response.get_OCSPCertificate(m_stores, m_storeCount);
    if (const int r = response.Verify(nullptr, nullptr))
        return r;
    if (const int r = response.VerifyCertificate(nullptr, false, m_stores, m_storeCount))
        return r;
    const DWORD count = m_request.get_SRNumber();
    for (DWORD i = 0; i < count; ++i) {
        const DWORD index = response.get_SRIndexByCertID(m_request.get_SRCertID(i));
        if (index == kNoSingleResponse)
            return kNoRequestedStatus;
        if (const int r = response.VerifySR(index, nullptr, nullptr))
            return r;
        switch (response.get_SRStatus(index)) {
        case CCertStatus::good:
            break;
        case CCertStatus::revoked:
            ThrowHResult(kCertificateRevoked);
        case CCertStatus::unknown:
            return kCertificateUnknown;
        default:
            break;
        }
    }
    return S_OK;
}

}  // namespace Velkaro::PKI::OCSP::Client
