// The built-in handler: a response is accepted only when its signature, its
// responder's certificate and, for every single request, a matching single
// response that is authorized, unexpired and good all pass.
#include <quorvex/CVerifyingResponseHandler.h>

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/base/error.h>

#include "foundation/trace.h"
#include "platform/http/fetch.h"
#include "response/OCSPResponse_Impl.h"
#include "response/ResponseTimes.h"

#include <optional>

namespace Velkaro::PKI::OCSP::Client {

namespace {

// The responder's chain is built at the handler's time while it judges,
// and at the current time again for whoever verifies the object next.
class ChainTimeForJudgement {
public:
    ChainTimeForJudgement(const CResponse::Impl& response, const FILETIME* time) noexcept : m_response(response)
    {
        m_response.chainTime = time;
    }
    ~ChainTimeForJudgement() { m_response.chainTime = nullptr; }
    ChainTimeForJudgement(const ChainTimeForJudgement&) = delete;
    ChainTimeForJudgement& operator=(const ChainTimeForJudgement&) = delete;

private:
    const CResponse::Impl& m_response;
};

// The times of single response `index` judged at `at`. An answer to a
// historical request speaks of the past by design: only a thisUpdate not
// made yet refuses it.
int JudgeTimes(const CResponse& response, DWORD index, const CDateTime& at)
{
    const CResponse::Impl& d = Detail::CResponseAccess::impl(response);
    const CDateTime thisUpdate = response.get_SRThisUpdate(index);
    if (thisUpdate > at + ClockSkewAllowance()) {
        VKTRACE(2, L"thisUpdate of single response %u lies in the future: more than %lld seconds after the "
                   L"verification time.\n",
                static_cast<unsigned>(index), static_cast<long long>(kClockSkewAllowanceSeconds));
        return kThisUpdateExpired;
    }
    if (response.get_SRHistoricalRequest(index) != nullptr)
        return S_OK;
    if (const CDateTime* next = response.get_SRNextUpdate(index); next && *next <= at) {
        VKTRACE(2, L"nextUpdate of single response %u is not after the verification time.\n",
                static_cast<unsigned>(index));
        return kResponseExpired;
    }
    const std::optional<CDateTime> oldest =
        OldestThisUpdate(d.policy->thisUpdateAccuracy.value.c_str(), d.policy->thisUpdateAccuracyUnits.value, at);
    if (oldest && thisUpdate < *oldest) {
        VKTRACE(2, L"thisUpdate of single response %u is older than the policy allows at the verification time.\n",
                static_cast<unsigned>(index));
        return kThisUpdateExpired;
    }
    return S_OK;
}

}  // namespace

int CVerifyingResponseHandler::OnResponse(const CResponse& response)
{
    if (response.get_Status() != ResponseStatus::successful)
        return kResponseUnsuccessful;
    // Judged after the send (a caller's handler for a response from a held
    // address), the CRL fetches of the responder's chain still belong to
    // the send's check and end by its deadline.
    std::optional<Http::FetchRouteScope> route;
    if (!Http::CurrentFetchRoute()) {
        if (const auto& deadline = SendDeadlineOf(m_request)) {
            Http::FetchRoute own;
            own.deadline = deadline;
            route.emplace(std::move(own));
        }
    }
    const FILETIME at = m_verificationTime.getFileTime();
    const ChainTimeForJudgement chainTime(Detail::CResponseAccess::impl(response),
                                          m_hasVerificationTime ? &at : nullptr);
    // The responder's certificate is looked for with this handler's stores
    // first: Verify alone would search without them, and a response that
    // does not carry its signer's certificate could never pass.
    response.get_OCSPCertificate(m_stores, m_storeCount);
    if (const int r = response.Verify(nullptr, nullptr))
        return r;
    if (const int r = response.VerifyCertificate(nullptr, false, m_stores, m_storeCount))
        return r;
    // The responder's own validity is judged at producedAt and now by the
    // responder policy; relied on at another time, it must hold then too.
    if (m_hasVerificationTime) {
        const PCCERT_CONTEXT responder = response.get_OCSPCertificate(m_stores, m_storeCount);
        if (responder && CertVerifyTimeValidity(&at, responder->pCertInfo) != 0) {
            VKTRACE(2, L"Certificate of OCSP service is not valid at the verification time.\n");
            return CERT_E_EXPIRED;
        }
    }
    const DWORD count = m_request.get_SRNumber();
    for (DWORD i = 0; i < count; ++i) {
        const DWORD index = response.get_SRIndexByCertID(m_request.get_SRCertID(i));
        if (index == kNoSingleResponse)
            return kNoRequestedStatus;
        if (const int r = response.VerifySR(index, nullptr, nullptr))
            return r;
        if (m_hasVerificationTime)
            if (const int r = JudgeTimes(response, index, m_verificationTime))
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
