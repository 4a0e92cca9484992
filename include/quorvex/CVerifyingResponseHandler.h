// CVerifyingResponseHandler: accepts a response only when it is fully
// verified against the request that produced it: the signature, the
// responder's certificate (chain, authority, revocation), and for every
// single request a matching single response that is authorized, unexpired
// and good.
//
//     CVerifyingResponseHandler handler(request, stores, storeCount);
//     int verdict = handler.OnResponse(response);   // 0: accepted
//
// Verdicts returned (0 accepts):
//   0xC2110128  the response status is not successful
//   0xC2110125  no single response answers one of the single requests
//   0xC2110127  a certificate's status is unknown
//   0xC2110122  with a verification time: a nextUpdate at or before it
//   0xC2110123  with a verification time: a thisUpdate older than the
//               policy's "ThisUpdateAccuracy" allows, or more than the
//               clock-skew allowance (five minutes) after it
//   and every verdict of CResponse::Verify, VerifyCertificate and VerifySR.
// Thrown: 0xC2110126 when a certificate is revoked (so that Send stops at
// once), OLE_E_BLANK for an empty response object, and whatever the
// verification calls throw (CRYPT_E_NOT_FOUND when no responder certificate
// is found).
#pragma once

#include <quorvex/IResponseHandler.h>
#include <quorvex/msg/datetime.h>
#include <quorvex/platform/crypt.h>

// What this header declares is the library's interface: exported from the
// shared library, which hides everything else.
#pragma GCC visibility push(default)

namespace Velkaro::PKI::OCSP::Client {

class CRequest;

class CVerifyingResponseHandler : public IResponseHandler {
public:
    // The request and the store array are borrowed: they must outlive the
    // handler's use. `stores` (may be null) are searched and chained through
    // for the responder's certificate.
    CVerifyingResponseHandler(CRequest& request, HCERTSTORE* stores, DWORD storeCount) noexcept
        : m_request(request), m_stores(stores), m_storeCount(storeCount)
    {
    }

    // The time the response is judged at. Null, the default, leaves the
    // response's times to CResponse::VerifySR (which judges the nextUpdate
    // of a response received online only, so that an archived response can
    // still be verified) and builds the responder's chain at the current
    // time. A time given (the current one, or a past one for a response
    // kept since) is copied and also judges, for every single response
    // asked about that is not an answer to a historical request, its
    // nextUpdate (expired when at or before that time, without allowance)
    // and its thisUpdate's age by the response policy; any thisUpdate more
    // than the clock-skew allowance after that time is refused as not made
    // yet. The responder's chain is then built at that time.
    void put_VerificationTime(const CDateTime* time) noexcept
    {
        m_hasVerificationTime = time != nullptr;
        m_verificationTime = time ? *time : CDateTime();
    }
    // Null when none is set.
    const CDateTime* get_VerificationTime() const noexcept
    {
        return m_hasVerificationTime ? &m_verificationTime : nullptr;
    }

    int OnResponse(const CResponse& response) override;

private:
    CRequest& m_request;
    HCERTSTORE* m_stores;
    DWORD m_storeCount;
    CDateTime m_verificationTime;
    bool m_hasVerificationTime = false;
};

}  // namespace Velkaro::PKI::OCSP::Client
#pragma GCC visibility pop
