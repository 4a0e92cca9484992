// The module's own result codes (facility 0x211), by name: what Send,
// Import, the response checks and the verifying handler throw or return
// besides the platform's codes. Compare with these rather than with the
// numbers; GetErrorText gives each its English and Russian text.
//
//     try { request.Send(true); }
//     catch (const Velkaro::CAtlException& e) {
//         if (e.m_hr == Velkaro::PKI::OCSP::kCertificateRevoked) ...
//     }
#pragma once

#include <quorvex/base/wintypes.h>

namespace Velkaro::PKI::OCSP {

// "HTTP error occurred during sending request": the responder answered with
// an HTTP status other than 200 (CRequest::get_HTTPStatus tells which).
inline constexpr HRESULT kHttpErrorOccurred = MakeHResult(0xC2110100);
// "Specified authentication type prohibited by group policy".
inline constexpr HRESULT kAuthTypeProhibited = MakeHResult(0xC2110101);
// "Specified proxy authentication type prohibited by group policy".
inline constexpr HRESULT kProxyAuthTypeProhibited = MakeHResult(0xC2110102);
// "Specified OCSP responder prohibited by group policy".
inline constexpr HRESULT kResponderProhibited = MakeHResult(0xC2110103);
// "Encountered extension (AcceptableTypes or Nonce) prohibited by group policy".
inline constexpr HRESULT kExtensionProhibited = MakeHResult(0xC2110104);
// "Signed OCSP requests prohibited by group policy".
inline constexpr HRESULT kSignedRequestsProhibited = MakeHResult(0xC2110110);
// "Unsigned OCSP requests prohibited by group policy".
inline constexpr HRESULT kUnsignedRequestsProhibited = MakeHResult(0xC2110111);
// The values of the request's and the response's nonces are not equal.
inline constexpr HRESULT kNonceMismatch = MakeHResult(0xC2110120);
// "The URL of OCSP service is not specified": no responder to send to.
inline constexpr HRESULT kNoResponderUrl = MakeHResult(0xC2110121);
// "OCSP-response is expired by ProducedAt or by NextUpdate".
inline constexpr HRESULT kResponseExpired = MakeHResult(0xC2110122);
// "ThisUpdate value of single response is expired" (also: it lies in the
// future beyond the clock-skew allowance).
inline constexpr HRESULT kThisUpdateExpired = MakeHResult(0xC2110123);
// "NextUpdate value of single response is less than ThisUpdate".
inline constexpr HRESULT kNextUpdateBeforeThisUpdate = MakeHResult(0xC2110124);
// "OCSP-response does not contain requested certificate status".
inline constexpr HRESULT kNoRequestedStatus = MakeHResult(0xC2110125);
// "Certificate is revoked".
inline constexpr HRESULT kCertificateRevoked = MakeHResult(0xC2110126);
// "Certificate status is unknown".
inline constexpr HRESULT kCertificateUnknown = MakeHResult(0xC2110127);
// "OCSP-response is unsuccessfull": the responder's status is not successful.
inline constexpr HRESULT kResponseUnsuccessful = MakeHResult(0xC2110128);

// Every code above, in order.
inline constexpr HRESULT kModuleResultCodes[] = {
    kHttpErrorOccurred,        kAuthTypeProhibited,      kProxyAuthTypeProhibited, kResponderProhibited,
    kExtensionProhibited,      kSignedRequestsProhibited, kUnsignedRequestsProhibited, kNonceMismatch,
    kNoResponderUrl,           kResponseExpired,         kThisUpdateExpired,       kNextUpdateBeforeThisUpdate,
    kNoRequestedStatus,        kCertificateRevoked,      kCertificateUnknown,      kResponseUnsuccessful,
};

}  // namespace Velkaro::PKI::OCSP
