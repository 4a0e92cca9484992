// CResponse forwards to its implementation object; the accessors read the
// decoded response directly.
#include <quorvex/CResponse.h>

#include <quorvex/base/error.h>

#include "foundation/trace.h"
#include "response/OCSPResponse_Impl.h"

#include <cstring>

namespace Velkaro::PKI::OCSP::Client {

// ---- Construction and copy ------------------------------------------------------

CResponse::CResponse() : m_impl(new Impl) {}

// The copy decodes the other object's bytes anew instead of copying members, because singles and
// byCertID point into their own object's basicResponse. Signature verdicts and the responder found
// so far are therefore not carried over, and the policy is loaded afresh.
CResponse::CResponse(const CResponse& other) : m_impl(new Impl)
{
    try {
        // Copying an empty object gives an empty object rather than the
        // decoder's complaint about zero bytes.
        if (other.m_impl->IsLoaded())
            m_impl->Decode(other.m_impl->encoded.pbData(), other.m_impl->encoded.cbData());
        // Must follow Decode, whose Reset sets the flag back to false.
        m_impl->receivedOnline = other.m_impl->receivedOnline;
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the
        // implementation has to be freed here.
        delete m_impl;
        throw;
    }
}

CResponse& CResponse::operator=(const CResponse& other)
{
    if (this == &other)
        return *this;
    if (other.m_impl->IsLoaded()) {
        // Decode resets first, so the source's bytes must not be this
        // object's own.
        const CBlob bytes = other.m_impl->encoded;
        // If this throws, the object is left empty: the response it held before the assignment is
        // gone. The policy it was created with stays in either case.
        m_impl->Decode(bytes.pbData(), bytes.cbData());
    } else {
        m_impl->Reset();
    }
    m_impl->receivedOnline = other.m_impl->receivedOnline;
    return *this;
}

CResponse::~CResponse() { delete m_impl; }

// ---- Import and export ------------------------------------------------------------

void CResponse::Import(const unsigned char* data, DWORD length, const CRequest* request)
{
    VKTRACE(2, L"Importing response...\n");
    m_impl->Decode(data, length);
    // Runs only once Decode has succeeded, so a mismatch is thrown with the new response still
    // loaded. Without a request no nonce is compared.
    if (request)
        m_impl->CheckNonce(NonceOf(*request));
    VKTRACE(2, L"Importing response... OK.\n");
}

void CResponse::Export(unsigned char* buffer, DWORD* length) const
{
    m_impl->CheckLoaded();
    if (!length)
        ThrowHResult(E_INVALIDARG);
    // The caller's capacity is read before *length is overwritten with the size needed, which is
    // reported even on failure. With a 1000-byte buffer and a 1500-byte response, *length becomes
    // 1500, kMoreData is thrown and nothing is copied; a null buffer just asks for the size.
    const DWORD size = *length;
    const DWORD n = m_impl->encoded.cbData();
    *length = n;
    if (!buffer)
        return;
    if (n > size)
        ThrowHResult(kMoreData);
    std::memcpy(buffer, m_impl->encoded.pbData(), n);
}

// ---- The response ---------------------------------------------------------------

ResponseStatus CResponse::get_Status() const
{
    // Needs a loaded response only, since an unsuccessful one has a status to report too.
    m_impl->CheckLoaded();
    return m_impl->responseStatus;
}

const char* CResponse::get_SignatureAlgorithmOID() const
{
    m_impl->CheckSuccessful();
    return m_impl->basicResponse.get_signatureAlgorithm().get_algorithm();
}

ALG_ID CResponse::get_SignatureAlgorithm() const
{
    m_impl->CheckSuccessful();
    const PCCRYPT_OID_INFO info = CryptFindOIDInfo(
        CRYPT_OID_INFO_OID_KEY, m_impl->basicResponse.get_signatureAlgorithm().get_algorithm(),
        CRYPT_SIGN_ALG_OID_GROUP_ID);
    // Zero stands for an OID that the platform has no signature algorithm entry for.
    return info ? info->Algid : 0;
}

const CDllList<PCCERT_CONTEXT>* CResponse::get_Certificates() const
{
    m_impl->CheckSuccessful();
    // The list belongs to this object, and the next import or assignment empties it.
    return &m_impl->certificates.list();
}

CDateTime CResponse::get_ProducedAt() const
{
    m_impl->CheckSuccessful();
    return m_impl->basicResponse.get_producedAt();
}

CResponderID::Type CResponse::get_responderIDType() const
{
    m_impl->CheckSuccessful();
    return m_impl->basicResponse.get_responderID().get_type();
}

const CBlob& CResponse::get_responderID() const
{
    m_impl->CheckSuccessful();
    return m_impl->responderID;
}

const ASN1::CExtensions& CResponse::get_AdditionalExtensions() const
{
    m_impl->CheckSuccessful();
    return m_impl->additionalExtensions;
}

// ---- Single responses -----------------------------------------------------------

DWORD CResponse::get_SRNumber() const
{
    m_impl->CheckSuccessful();
    return static_cast<DWORD>(m_impl->singles.size());
}

CCertID CResponse::get_SRCertID(DWORD index) const
{
    // No null check is needed on the CertID: ProcessSingleResponses refuses a response in which
    // one is missing.
    return *m_impl->GetSingleResponse(index).get_reqCert().get_certID();
}

CCertStatus::Type CResponse::get_SRStatus(DWORD index) const
{
    return m_impl->GetSingleResponse(index).get_certStatus().get_type();
}

const CDateTime* CResponse::get_SRRevTime(DWORD index) const
{
    return m_impl->GetSingleResponse(index).get_certStatus().get_revocationTime();
}

const ASN1::CrlReason* CResponse::get_SRRevReason(DWORD index) const
{
    return m_impl->GetSingleResponse(index).get_certStatus().get_revocationReason();
}

CDateTime CResponse::get_SRThisUpdate(DWORD index) const
{
    return m_impl->GetSingleResponse(index).get_thisUpdate();
}

const CDateTime* CResponse::get_SRNextUpdate(DWORD index) const
{
    // Null when the single response has no nextUpdate. One that is present is later than
    // thisUpdate, or the import would have failed.
    return m_impl->GetSingleResponse(index).get_nextUpdate();
}

const CDateTime* CResponse::get_SRArchiveCutoff(DWORD index) const
{
    // FindSR throws for an index out of range, so null means a valid single response without this
    // extension.
    const CExtArchiveCutoff* cutoff = m_impl->FindSR(m_impl->srArchiveCutoffs, index);
    return cutoff ? &cutoff->get_archiveCutoff() : nullptr;
}

const CExtHistoricalRequest* CResponse::get_SRHistoricalRequest(DWORD index) const
{
    return m_impl->FindSR(m_impl->srHistoricalRequests, index);
}

const CExtCrlID* CResponse::get_SRCRLReference(DWORD index) const
{
    return m_impl->FindSR(m_impl->srCRLReferences, index);
}

const ASN1::CExtensions* CResponse::get_SRAdditionalExtensions(DWORD index) const
{
    // Import makes an entry only when it meets an extension it does not handle itself, so the
    // result is null rather than an empty list.
    return m_impl->FindSR(m_impl->srAdditionalExtensions, index);
}

DWORD CResponse::get_SRIndexByCertID(CCertID certID) const
{
    m_impl->CheckSuccessful();
    return m_impl->IndexByCertID(certID);
}

DWORD CResponse::get_SRIndexByCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer) const
{
    m_impl->CheckSuccessful();
    if (!cert)
        ThrowHResult(E_INVALIDARG);

    // Holds a reference of its own, because the chain that supplies the issuer is released at the
    // end of the else block.
    CCertContextPtr issuerRef;
    if (issuer) {
        issuerRef = DuplicateContext(issuer);
    } else {
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT raw = nullptr;
        if (!CertGetCertificateChain(HCCE_CURRENT_USER, cert, nullptr, nullptr, &para,
                                     CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE, nullptr, &raw))
            ThrowHResult(HResultFromLastError());
        const Crypt::UniqueChainContext chain(raw);
        const CERT_SIMPLE_CHAIN* simple = chain->cChain ? chain->rgpChain[0] : nullptr;
        // Element 0 is the certificate and element 1 its issuer. Only a bad signature on element 0
        // rules the issuer out; other trust errors, such as expiry, do not matter for naming it. A
        // lone element must be self-signed and is then its own issuer; anything else ends in
        // CRYPT_E_SIGNER_NOT_FOUND.
        if (simple && simple->cElement >= 2 &&
            !(simple->rgpElement[0]->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_SIGNATURE_VALID))
            issuerRef = DuplicateContext(simple->rgpElement[1]->pCertContext);
        else if (simple && simple->cElement == 1 &&
                 (simple->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED))
            issuerRef = DuplicateContext(cert);
        else
            ThrowHResult(CRYPT_E_SIGNER_NOT_FOUND);
    }

    const ASN1::CBytes certDer(cert->pbCertEncoded, cert->cbCertEncoded);
    const ASN1::CBytes issuerDer(issuerRef->pbCertEncoded, issuerRef->cbCertEncoded);
    for (DWORD i = 0; i < m_impl->singles.size(); ++i) {
        // Each single response may name its own hash algorithm, so the CertID is computed again
        // for each with the algorithm found there. That also makes up for SameCertID not comparing
        // algorithms.
        const CCertID& asked = *m_impl->singles[i]->get_reqCert().get_certID();
        CCertID mine;
        try {
            mine = CCertID(ASN1::CAlgorithmIdentifierEx(asked.get_hashAlgorithm().get_algorithm()), certDer,
                           issuerDer);
        } catch (const CAtlException& e) {
            // A hash we cannot compute cannot name this certificate; the
            // other single responses may still.
            if (e.m_hr == NTE_BAD_ALGID)
                continue;
            throw;
        }
        if (SameCertID(mine, asked))
            return i;
    }
    // Also the answer when every single response was passed over for its hash algorithm.
    return kNoSingleResponse;
}

}  // namespace Velkaro::PKI::OCSP::Client
