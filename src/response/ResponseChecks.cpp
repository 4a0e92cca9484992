// The verdicts on the response itself: its signature and critical
// extensions, each single response (the responder's authority for it,
// expiry, critical single extensions), and the nonce.
#include <quorvex/CResponse.h>

#include <quorvex/base/error.h>

#include "foundation/trace.h"
#include "msg/accepted_extensions.h"
#include "policy/GroupPolicies.h"
#include "response/OCSPResponse_Impl.h"

#include <string>
#include <string_view>

namespace Velkaro::PKI::OCSP::Client {

// Compares the certificate's SHA-1 as hexadecimal text with the list's entries. An empty list
// answers at once, without asking for the hash.
bool CResponse::Impl::InList(const CGPStrings& list, PCCERT_CONTEXT cert)
{
    if (list.strings.empty())
        return false;
    DWORD size = 0;
    // The first call only learns the size; the second fetches the bytes.
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, nullptr, &size))
        ThrowHResult(HResultFromLastError());
    CBlob hash(size);
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash.pbData(), &size))
        ThrowHResult(HResultFromLastError());
    hash.resize_to(size);
    const std::string text = hash.writeToHexString(0);
    return list.Contains(std::u16string(text.begin(), text.end()));
}

int CResponse::Verify(PCCERT_CONTEXT cert, char* acceptedExtensions) const
{
    m_impl->CheckSuccessful();
    if (!cert) {
        // Without stores from the caller, the search covers the carried certificates and the
        // current user's system stores. A certificate found earlier is used again.
        if (!m_impl->ocspCertificate && !get_OCSPCertificate(nullptr, 0))
            ThrowHResult(CRYPT_E_NOT_FOUND);
        cert = m_impl->ocspCertificate.get();
    }
    if (!m_impl->SignatureVerifies(cert))
        return NTE_BAD_SIGNATURE;
    return CheckCriticalExtensions(m_impl->basicResponse.get_responseExtensions(), acceptedExtensions);
}

// `authorized` has three cases: null relies on the verdicts VerifyCertificate left in
// srAuthorized, true skips the authority check, and false leaves only the policy list to grant
// authority.
int CResponse::VerifySR(DWORD index, char* acceptedExtensions, bool* authorized) const
{
    const CSingleResponse& sr = m_impl->GetSingleResponse(index);

    if (!authorized || !*authorized) {
        // An empty srAuthorized means there are no verdicts to read, so the call is refused as out
        // of order.
        if (!authorized && m_impl->srAuthorized.empty())
            ThrowHResult(XACT_E_WRONGSTATE);
        bool byPolicy = false;
        if (m_impl->ocspCertificate) {
            byPolicy = m_impl->IsAuthorizedByPolicy(m_impl->ocspCertificate.get());
            if (byPolicy)
                VKTRACE(2, L"Certificate of OCSP service is authorized to sign status of any certificate by GP.\n");
            else
                VKTRACE(2,
                        L"Certificate of OCSP service is not authorized to sign status of any certificate by GP.\n");
        }
        const bool byResponder = !authorized && index < m_impl->srAuthorized.size() &&
                                 m_impl->srAuthorized[index] != 0;
        if (!byPolicy && !byResponder)
            return CERT_E_WRONG_USAGE;
    }

    // Expiry is judged only for responses received online and not for historical requests. A
    // nextUpdate equal to the current time already counts as expired; a missing one passes.
    if (m_impl->receivedOnline && !m_impl->srHistoricalRequests.count(index)) {
        if (const CDateTime* next = sr.get_nextUpdate(); next && *next <= CDateTime::Now())
            return kResponseExpired;
    }
    return CheckCriticalExtensions(sr.get_singleExtensions(), acceptedExtensions);
}

bool CResponse::VerifyNonce(const unsigned char* nonce, DWORD length) const
{
    m_impl->CheckSuccessful();
    if (!nonce && length != 0)
        ThrowHResult(E_INVALIDARG);
    // The given bytes go through CBigInteger before the comparison, so the stored nonce has to be
    // kept in that same form.
    const ASN1::CBigInteger given(nonce, length);
    return static_cast<const CBlob&>(given) == m_impl->nonce;
}

bool CResponse::get_HasNonce() const
{
    m_impl->CheckSuccessful();
    return !m_impl->nonce.empty();
}

}  // namespace Velkaro::PKI::OCSP::Client
