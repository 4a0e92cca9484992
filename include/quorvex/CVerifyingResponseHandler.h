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
//   and every verdict of CResponse::Verify, VerifyCertificate and VerifySR.
// Thrown: 0xC2110126 when a certificate is revoked (so that Send stops at
// once), OLE_E_BLANK for an empty response object, and whatever the
// verification calls throw (CRYPT_E_NOT_FOUND when no responder certificate
// is found).
#pragma once

#include <quorvex/IResponseHandler.h>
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
    CVerifyingResponseHandler(CRequest& request, HCERTSTORE* stores, unsigned long storeCount) noexcept
        : m_request(request), m_stores(stores), m_storeCount(storeCount)
    {
    }

    int OnResponse(const CResponse& response) override;

private:
    CRequest& m_request;
    HCERTSTORE* m_stores;
    unsigned long m_storeCount;
};

}  // namespace Velkaro::PKI::OCSP::Client
#pragma GCC visibility pop
